// Registration datagrams as a tracker receives them, and the tracker address texts a
// client reads from its settings. A datagram that parses must survive its own encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/tracker.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reg = ParseTrackerRegistration(ByteView(data, size));
  if (reg) {
    if (size < kTrackerRegistrationMinSize) std::abort();
    if (reg->name.size() > 255 || reg->description.size() > 255 || reg->password.size() > 255) std::abort();
    const Bytes again = EncodeTrackerRegistration(*reg);
    const auto back = ParseTrackerRegistration(ByteView(again.data(), again.size()));
    if (!back || !(*back == *reg)) std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = ParseTrackerAddress(text, kTrackerListingPort)) {
    if (address->host.empty() || address->host.size() > 255 || address->port == 0) std::abort();
    (void)TrackerAddressText(*address);
  }
  (void)TrackerNameRecord(text, kTrackerRegistrationPort);
  return 0;
}
