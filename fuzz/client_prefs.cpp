// The client's "Corvane Prefs" record: whatever decodes encodes again to a record that
// decodes to the same settings, and the address texts in it give sound name records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/prefs.h"
#include "framework/random.h"

using namespace cv;
using namespace cv::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SMyClientPrefs prefs;
  if (!DecodeClientPrefs(ByteView(data, size), prefs)) return 0;
  if (prefs.userName.size() > 31 || prefs.tracker.empty()) std::abort();
  URandom random(7);
  const Bytes image = EncodeClientPrefs(prefs, random);
  SMyClientPrefs again;
  if (!DecodeClientPrefs(ByteView(image.data(), image.size()), again) || !(again == prefs)) std::abort();
  (void)TrackerAddress(prefs);
  (void)FirewallAddress(prefs);
  return 0;
}
