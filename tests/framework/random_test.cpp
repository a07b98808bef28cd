#include "framework/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "framework/types.h"

using namespace cv;

TEST(Random, SequenceIsTheFixedLinearCongruence) {
  // state := state * 1103515245 + 12345 mod 2^32, worked out by hand from state 1.
  URandom r(1);
  for (Int32 want : {1103527590, -1770082073, 662824084, -999580867}) EXPECT_EQ(r.Next(), want);
  EXPECT_EQ(r.State(), -999580867);
}

TEST(Random, DrawScalesTheStateIntoTheRange) {
  // min + (state + 2^31 - 1) / (2^32 - 1) * (max + 1 - min), truncated toward zero.
  URandom a(42);
  for (Int32 want : {-1, -2, -2, 0, -2, -4, -2, 0}) EXPECT_EQ(a.Draw(-5, 5), want);
  // The two extreme states: the one that gives -2^31 would land below min, the one that
  // gives 2^31 - 1 lands just under max + 1.
  URandom lowest(2088216195), highest(-1916945634);
  EXPECT_EQ(lowest.Draw(-5, 5), -5);
  EXPECT_EQ(lowest.State(), std::numeric_limits<Int32>::min());
  EXPECT_EQ(highest.Draw(-5, 5), 5);
  EXPECT_EQ(highest.State(), std::numeric_limits<Int32>::max());
}

TEST(Random, ZeroStateIsSeededBeforeDrawing) {
  URandom r(0);
  r.Next();
  EXPECT_NE(r.State(), 12345);
}

TEST(Crc32, MsbFirstWithoutReflection) {
  // CRC-32/MPEG-2 check value for "123456789" with initial 0xFFFFFFFF.
  EXPECT_EQ(Crc32("123456789", 9, 0xFFFFFFFFu), 0x0376E6E7u);
  EXPECT_EQ(Crc32("", 0, 0x1234u), 0x1234u);
}

TEST(DateStamp, UnixRoundTripAndBounds) {
  SDateStamp s = StampFromUnix(1798761600);  // 2027-01-01 00:00:00 UTC
  EXPECT_EQ(s.year, 2027);
  EXPECT_EQ(s.seconds, 0u);
  s = StampFromUnix(1798761599);
  EXPECT_EQ(s.year, 2026);
  EXPECT_EQ(s.seconds, 365u * 86400 - 1);
  Int64 back = 0;
  ASSERT_TRUE(StampToUnix(s, back));
  EXPECT_EQ(back, 1798761599);
  EXPECT_FALSE(StampToUnix(SDateStamp{2026, 0, 365u * 86400}, back));
  EXPECT_TRUE(StampToUnix(SDateStamp{2024, 0, 365u * 86400}, back));  // leap year
}

TEST(Random, ExtremeStateStaysInsideTheRange) {
  // The state that maps to the lowest draw: Next() from this seed yields INT32_MIN.
  const Int32 seed = Int32((0x80000000u - 12345u) * 0xEEB9EB65u);  // inverse of the multiplier mod 2^32
  URandom r(seed);
  EXPECT_EQ(r.Draw(INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_EQ(r.State(), INT32_MIN);
}
