/*
 * Checks how CMyBoard draws each kind of SDrawing: an operation is applied to a fresh board and
 * the pixels read back are compared with text pictures, exact counts or sets of coordinates.
 * Region turns the board's top-left corner into rows of '.', '#' and '?'; Op, Points, Box, LineOp
 * and Shaped build black operations with pen 1 unless told otherwise. Besides the pixels, the
 * SArea returned by Apply must hold every changed pixel, and operations reaching the ends of the
 * Int16 range must draw only their part on the board.
 */
#include "whiteboard/board.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cv::pw {
namespace {

// The move test shows red in bits 16 to 23 of a pixel, so kBlack is pixel 0 and kRed is 0xFF0000.
constexpr SRgb kBlack{0, 0, 0};
constexpr SRgb kRed{255, 0, 0};

// The pixels of a small region as text: '#' for the colour, '.' for the background,
// '?' for anything else; rows separated by '|'.
std::string Region(const CMyBoard& b, int w, int h, Uint32 ink = 0) {
  std::string s;
  for (int y = 0; y < h; ++y) {
    if (y) s += '|';
    for (int x = 0; x < w; ++x) {
      const Uint32 p = b.Pixel(x, y);
      // The background is tested first, so '.' is shown even when ink equals kBackground.
      s += p == kBackground ? '.' : p == ink ? '#' : '?';
    }
  }
  return s;
}

int CountNot(const CMyBoard& b, Uint32 colour) {
  int n = 0;
  // Counts over the whole board, not just a region.
  for (Uint32 p : b.Pixels()) n += p != colour;
  return n;
}

SDrawing Op(Uint16 type) {
  SDrawing d;
  d.type = type;
  d.colour = kBlack;
  return d;
}
SDrawing Points(Uint16 type, std::vector<SPoint> pts, Uint8 pen = 1) {
  SDrawing d = Op(type);
  d.points = std::move(pts);
  d.penSize = pen;
  return d;
}
// Coordinates are narrowed to Int16; the clipping test passes the range ends -32768 and 32767.
SDrawing Box(Uint16 type, int l, int t, int r, int b, bool filled, Uint8 pen = 1) {
  SDrawing d = Op(type);
  d.left = Int16(l);
  d.top = Int16(t);
  d.right = Int16(r);
  d.bottom = Int16(b);
  d.filled = filled;
  d.penSize = pen;
  return d;
}
SDrawing LineOp(int x1, int y1, int x2, int y2, Uint8 pen) {
  SDrawing d = Op(kLine);
  d.x1 = Int16(x1);
  d.y1 = Int16(y1);
  d.x2 = Int16(x2);
  d.y2 = Int16(y2);
  d.penSize = pen;
  return d;
}
// The cases show shape indices 12 to 17 drawing and 18 drawing nothing.
SDrawing Shaped(int shape, std::vector<SPoint> pts) {
  SDrawing d = Points(kShapedBrush, std::move(pts));
  d.shape = Uint8(shape);
  return d;
}

struct SPixelCase {
  const char* name;
  SDrawing op;
  int w, h;
  std::string expected;
};

TEST(BoardPixels, EachToolDrawsItsPixels) {
  // For example, the pen-1 line from (2,2) to (6,4) has slope 0.5: x=3 gives y=2.5, rounded to 3,
  // and x=5 gives 3.5, rounded to 4, which yields rows "..#", "...##" and ".....##". Pen 2 covers
  // one pixel up and left of the line, and pen 3 is centred on its point.
  const SPixelCase cases[] = {
      {"line pen 1 rounds half up", LineOp(2, 2, 6, 4, 1), 8, 5, "........|........|..#.....|...##...|.....##."},
      {"line backwards", LineOp(6, 1, 1, 1, 1), 8, 2, "........|.######."},
      {"line pen 2 hangs up-left", LineOp(2, 2, 4, 2, 2), 6, 4, "......|.####.|.####.|......"},
      {"brush single point pen 3", Points(kBrush, {{3, 3}}, 3), 6, 6, "......|......|..###.|..###.|..###.|......"},
      {"brush through three points", Points(kBrush, {{0, 0}, {3, 0}, {3, 2}}), 5, 3, "####.|...#.|...#."},
      {"rectangle outline both corners", Box(kRect, 1, 1, 5, 4, false), 7, 6,
       ".......|.#####.|.#...#.|.#...#.|.#####.|......."},
      {"rectangle outline pen 2", Box(kRect, 0, 0, 5, 5, false, 2), 6, 6, "######|######|##..##|##..##|######|######"},
      {"rectangle corners given backwards", Box(kRect, 3, 2, 1, 1, true), 5, 3, ".....|.###.|.###."},
      {"oval filled 5x5", Box(kOval, 0, 0, 4, 4, true), 5, 5, ".###.|#####|#####|#####|.###."},
      {"oval outline 7x7", Box(kOval, 0, 0, 6, 6, false), 7, 7,
       "..###..|.#...#.|#.....#|#.....#|#.....#|.#...#.|..###.."},
      {"polygon filled triangle",
       [] {
         // Filled, the triangle includes its edges along the top row and the left column.
         SDrawing d = Points(kPolygon, {{0, 0}, {6, 0}, {0, 6}});
         d.filled = true;
         return d;
       }(),
       7, 6, "#####..|####...|###....|##.....|#......|......."},
      {"polygon outline is an open line", Points(kPolygon, {{0, 0}, {2, 0}, {2, 2}}), 4, 3, "###.|..#.|..#."},
      {"shaped square h3", Shaped(12, {{3, 3}}), 8, 8,
       "#######.|#######.|#######.|#######.|#######.|#######.|#######.|........"},
      {"shaped circle h3", Shaped(13, {{3, 3}}), 7, 7, "..###..|.#####.|#######|#######|#######|.#####.|..###.."},
      {"shaped horizontal h3 pen 2", Shaped(17, {{5, 2}}), 10, 3, "..........|.########.|.########."},
      {"shaped vertical h3 pen 2", Shaped(16, {{1, 3}}), 3, 8, "##.|##.|##.|##.|##.|##.|##.|..."},
      {"shaped diagonal h3 pen 2", Shaped(15, {{3, 3}}), 7, 7,
       "##.....|###....|.###...|..###..|...###.|....###|.....##"},
      {"shape out of range draws nothing", Shaped(18, {{3, 3}}), 4, 4, "....|....|....|...."},
      {"text I in the board font",
       [] {
         // The glyph "I" is laid out starting at column 1 and row 2 inside its box.
         SDrawing d = Box(kText, 0, 0, 20, 20, false);
         d.text = Bytes(reinterpret_cast<const Uint8*>("I"), 1);
         return d;
       }(),
       6, 10, "......|......|.###..|..#...|..#...|..#...|..#...|..#...|.###..|......"},
      {"text clipped to its rectangle",
       [] {
         // The right and bottom of the box are inclusive: columns 0..2 and rows 0..4 of the glyph
         // remain.
         SDrawing d = Box(kText, 0, 0, 2, 4, false);
         d.text = Bytes(reinterpret_cast<const Uint8*>("I"), 1);
         return d;
       }(),
       6, 7, "......|......|.##...|..#...|..#...|......|......"},
  };
  for (const auto& c : cases) {
    CMyBoard b;
    // The returned area is half-open: left and top inclusive, right and bottom exclusive, as the
    // check below shows.
    const SArea changed = b.Apply(c.op);
    EXPECT_EQ(Region(b, c.w, c.h), c.expected) << c.name;
    // Nothing outside the region, and every change inside the reported area.
    int outside = 0;
    for (int y = 0; y < kBoardSize; ++y)
      for (int x = 0; x < kBoardSize; ++x) {
        if (b.Pixel(x, y) == kBackground) continue;
        outside += x >= c.w || y >= c.h;
        EXPECT_TRUE(x >= changed.left && x < changed.right && y >= changed.top && y < changed.bottom) << c.name;
      }
    EXPECT_EQ(outside, 0) << c.name;
  }
}

TEST(BoardPixels, FilledRectangleIncludesBothCorners) {
  CMyBoard b;
  b.Apply(Box(kRect, 10, 10, 20, 20, true));
  // 10..20 inclusive is 11 pixels a side, so 121 pixels.
  EXPECT_EQ(CountNot(b, kBackground), 121);
  EXPECT_NE(b.Pixel(10, 10), kBackground);
  EXPECT_NE(b.Pixel(20, 20), kBackground);
  EXPECT_EQ(b.Pixel(21, 20), kBackground);
}

TEST(BoardPixels, EraserIsASixteenPixelPenInTheBackground) {
  CMyBoard b;
  // Filling with 0 first lets the erased pixels, which become kBackground, be counted.
  b.Clear(0);
  b.Apply(Points(kEraser, {{20, 20}}));
  // 16 x 16 = 256; around (20,20) it covers 12..27, so the pen reaches 8 up and left and 7 down
  // and right.
  EXPECT_EQ(CountNot(b, 0), 256);
  EXPECT_EQ(b.Pixel(12, 12), kBackground);
  EXPECT_EQ(b.Pixel(27, 27), kBackground);
  EXPECT_EQ(b.Pixel(28, 27), 0u);
  EXPECT_EQ(b.Pixel(11, 20), 0u);
}

TEST(BoardPixels, MoveAreaLeavesTheRestOfTheSourceInTheBackground) {
  CMyBoard b;
  b.Apply(Box(kRect, 0, 0, 49, 49, true));
  SDrawing move = Op(kMoveArea);
  // Source [0,50) on both axes moves to (25,25), so the destination is [25,75).
  move.left = 0, move.top = 0, move.right = 50, move.bottom = 50, move.x1 = 25, move.y1 = 25;
  const SArea changed = b.Apply(move);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const bool inCopy = x >= 25 && x < 75 && y >= 25 && y < 75;
      ASSERT_EQ(b.Pixel(x, y) != kBackground, inCopy) << x << "," << y;
    }
  // The reported area is the union of source and destination.
  EXPECT_EQ(changed, (SArea{0, 0, 75, 75}));
}

TEST(BoardPixels, MoveAreaCopiesThePictureNotTheResult) {
  // Overlapping move to the right: every source pixel is read before it is overwritten.
  CMyBoard b;
  for (int x = 0; x < 10; ++x)
    b.Apply([&] {
      // Pixel x gets red value x, so each pixel's original position shows after the move.
      SDrawing d = Box(kRect, x, 0, x, 0, true);
      d.colour = SRgb{Uint8(x), 0, 0};
      return d;
    }());
  SDrawing move = Op(kMoveArea);
  // Moved 3 to the right over itself; pixel x must end up with the value that was at x-3 before
  // the move, not one already copied.
  move.left = 0, move.top = 0, move.right = 10, move.bottom = 1, move.x1 = 3, move.y1 = 0;
  b.Apply(move);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(b.Pixel(x, 0), kBackground);
  for (int x = 3; x < 13; ++x) EXPECT_EQ(b.Pixel(x, 0), Uint32(x - 3) << 16);
}

TEST(BoardPixels, FloodFillStopsAtOtherColours) {
  CMyBoard b;
  b.Apply(Box(kRect, 0, 0, 6, 6, false));
  SDrawing fill = Op(kFill);
  fill.colour = kRed;
  fill.x1 = 3, fill.y1 = 3;
  const SArea changed = b.Apply(fill);
  // '?' is the black outline, neither red nor background; the red inside shows as '#'.
  EXPECT_EQ(Region(b, 8, 8, PixelOf(kRed)), "???????.|?#####?.|?#####?.|?#####?.|?#####?.|?#####?.|???????.|........");
  // Only the 5 x 5 inside, [1,6) on both axes, changed.
  EXPECT_EQ(changed, (SArea{1, 1, 6, 6}));
  // Filling the background outside reaches the whole rest of the board.
  fill.x1 = 100, fill.y1 = 100;
  b.Apply(fill);
  // Everything but the 7 x 7 outline's 49 - 25 = 24 pixels is now red.
  EXPECT_EQ(CountNot(b, PixelOf(kRed)), 24);
  // Outside the board nothing happens.
  fill.x1 = -1;
  // A start point off the board changes nothing and returns an empty area.
  EXPECT_TRUE(b.Apply(fill).Empty());
}

TEST(BoardPixels, EraseAndStartPicture) {
  CMyBoard b;
  // The board is read up to pixel 399 below, so this fills all of it.
  b.Apply(Box(kRect, 0, 0, 399, 399, true));
  b.Apply(Op(kEraseBoard));
  EXPECT_EQ(CountNot(b, kBackground), 0);
  // A 2 x 2 start picture is scaled into the whole board.
  b.SetStartPicture({1, 2, 3, 4}, 2, 2);
  b.Apply(Op(kStartPicture));
  EXPECT_EQ(b.Pixel(0, 0), 1u);
  EXPECT_EQ(b.Pixel(199, 199), 1u);
  EXPECT_EQ(b.Pixel(200, 0), 2u);
  EXPECT_EQ(b.Pixel(0, 200), 3u);
  EXPECT_EQ(b.Pixel(399, 399), 4u);
}

TEST(BoardPixels, HostileCoordinatesAreClipped) {
  // Operations reaching to the ends of the coordinate range draw exactly their part
  // inside the board and nothing else (the time they take is in bench_whiteboard_draw).
  SDrawing zigzag = Points(kBrush, {}, 255);
  // 400 segments at row 100 with pen 255, swinging between the two ends of the x range.
  for (int i = 0; i < 400; ++i) zigzag.points.push_back(SPoint{Int16(i % 2 ? -32768 : 32767), 100});
  SDrawing poly = Points(kPolygon, {{-32768, -32768}, {32767, 0}, {-32768, 32767}});
  poly.filled = true;
  SDrawing move = Op(kMoveArea);
  // The destination at x 32767 takes everything off the board.
  move.left = -32768, move.top = -32768, move.right = 32767, move.bottom = 32767, move.x1 = 32767, move.y1 = -32768;
  SDrawing text = Box(kText, -32768, -32768, 32767, 32767, false);
  text.fontSize = 255;
  text.style = 0x0F;
  text.text = Bytes(255, Uint8('W'));
  struct SCase {
    const char* name;
    SDrawing op;
    bool (*ink)(int x, int y);  // the pixels that must end up black
  } cases[] = {
      // pen 255 centred on row 100: rows -27..227
      {"brush back and forth along row 100", zigzag, [](int, int y) { return y <= 227; }},
      {"line far right of the board", LineOp(32767, -32768, 32767, 32767, 255), [](int, int) { return false; }},
      {"oval outline around the range", Box(kOval, -32768, -32768, 32767, 32767, false, 255),
       [](int, int) { return false; }},
      {"rect outline around the range", Box(kRect, -32768, -32768, 32767, 32767, false, 255),
       [](int, int) { return false; }},
      {"filled rect over the range", Box(kRect, -32768, -32768, 32767, 32767, true), [](int, int) { return true; }},
      {"filled oval over the range", Box(kOval, -32768, -32768, 32767, 32767, true), [](int, int) { return true; }},
      {"filled polygon over the range", poly, [](int, int) { return true; }},
      // the square drawn first is moved off the board and leaves background behind
      {"move of the whole range off the board", move, [](int, int) { return false; }},
      {"text starting far off the board", text, [](int, int) { return false; }},
  };
  for (const SCase& c : cases) {
    CMyBoard b;
    // Each case first draws a black 10 x 10 square at the origin, which must remain except after
    // the move, which carries it off.
    b.Apply(Box(kRect, 0, 0, 9, 9, true));
    b.Apply(c.op);
    int wrong = 0;
    for (int y = 0; y < kBoardSize; ++y)
      for (int x = 0; x < kBoardSize; ++x) {
        const bool before = x < 10 && y < 10 && c.op.type != kMoveArea;
        // Black (0) where the case inks or the square remains, background elsewhere; any other
        // value counts as wrong.
        const Uint32 want = c.ink(x, y) || before ? 0u : kBackground;
        wrong += b.Pixel(x, y) != want;
      }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

TEST(Spray, DotsFollowTheSharedGeneratorFromTheSeed) {
  // Worked out by hand: point i (from 1) starts the generator at i * 300 + seed, each dot
  // takes dx then dy in -r..r, and only dots inside the circle centred half a pixel right
  // of and below the point are drawn; dots off the board are dropped ((-2, -1) in the
  // first case, (400, 201) in the second).
  struct SCase {
    Uint32 seed;
    int r, flow;
    std::vector<SPoint> pts;
    std::set<std::pair<int, int>> dots;
  } cases[] = {
      {7,
       3,
       6,
       {{100, 100}, {10, 20}, {0, 0}},
       {{0, 1},
        {0, 3},
        {1, 2},
        {2, 2},
        {8, 21},
        {9, 21},
        {10, 22},
        {11, 21},
        {12, 19},
        {12, 22},
        {98, 100},
        {99, 102},
        {100, 100},
        {100, 102},
        {103, 101}}},
      {0xFFFFFFFF, 1, 4, {{399, 200}}, {{399, 200}}},
  };
  for (const auto& c : cases) {
    CMyBoard board;
    SDrawing d = Points(kSpray, c.pts);
    // The second case uses the largest Uint32 seed and a point on the board's right edge, where
    // one dot falls off.
    d.seed = c.seed;
    d.radius = Uint8(c.r);
    d.flow = Uint8(c.flow);
    board.Apply(d);
    // A set of every non-background pixel, so the order in which dots are drawn and any overlap
    // between them do not matter.
    std::set<std::pair<int, int>> got;
    for (int y = 0; y < kBoardSize; ++y)
      for (int x = 0; x < kBoardSize; ++x)
        if (board.Pixel(x, y) != kBackground) got.insert({x, y});
    EXPECT_EQ(got, c.dots) << "seed " << c.seed;
  }
}

TEST(Spray, OnePointStaysInsideItsCircle) {
  CMyBoard b;
  SDrawing d = Points(kSpray, {{100, 100}});
  d.seed = 0, d.radius = 10, d.flow = 10;
  b.Apply(d);
  const int n = CountNot(b, kBackground);
  EXPECT_GE(n, 1);
  // With flow 10 and one point, between 1 and 10 dots are expected; dots outside the circle are
  // not drawn, and dots can coincide.
  EXPECT_LE(n, 10);
  for (int y = 0; y < kBoardSize; ++y)
    for (int x = 0; x < kBoardSize; ++x)
      if (b.Pixel(x, y) != kBackground) {
        // Centre (100.5, 100.5) and radius 10, so a squared distance of at most 100.
        EXPECT_LE((x - 100.5) * (x - 100.5) + (y - 100.5) * (y - 100.5), 100.0);
      }
  // Radius 0 has no circle to draw in.
  CMyBoard z;
  d.radius = 0;
  // Radius 0 draws nothing and returns an empty area.
  EXPECT_TRUE(z.Apply(d).Empty());
}

}  // namespace
}  // namespace cv::pw
