// Tracker listings from both ends: the client's reader takes a tracker's answer in
// pieces of any size, and the tracker's greeting check takes what a client sends.
// Whatever the reader keeps must be records that encode again within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/errors.h"
#include "protocol/tracker.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 128;
  ++data;
  --size;

  // The tracker's side: the client's greeting.
  try {
    (void)IsTrackerGreeting(ByteView(data, size));
  } catch (const SError&) {
    if (size >= kTrackerGreetingSize) std::abort();
  }

  CTrackerListReader reader;
  std::size_t pos = 0;
  bool failed = false;
  try {
    while (pos < size) {
      const std::size_t n = step < size - pos ? step : size - pos;
      const std::size_t took = reader.Feed(ByteView(data + pos, n));
      if (took > n) std::abort();
      pos += took;
      if (took < n && !reader.Complete()) std::abort();
      if (reader.Complete()) break;
    }
    reader.Closed();
  } catch (const SError&) {
    failed = true;
  }
  if (failed && reader.Complete()) std::abort();
  if (reader.Servers().size() > 0xFFFF + std::size_t(kTrackerMaxListingBytes / kTrackerRecordMinSize)) std::abort();
  for (const STrackerServer& s : reader.Servers()) {
    if (s.name.size() > 255 || s.description.size() > 255) std::abort();
    (void)EncodeTrackerRecord(s);
  }

  // One batch on its own.
  Uint16 total = 0;
  std::vector<STrackerServer> batch;
  if (ParseTrackerBatch(ByteView(data, size), total, batch)) {
    const Bytes again = EncodeTrackerListing(batch);
    if (again.empty()) std::abort();
  } else if (!batch.empty()) {
    std::abort();
  }
  return 0;
}
