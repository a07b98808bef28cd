// The whiteboard's "Paintwave Prefs": whatever decodes encodes again (as version 7) to
// bytes that decode to the same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "whiteboard/prefs.h"

using namespace cv;
using namespace cv::pw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SMyPrefs prefs;
  if (!DecodePrefs(ByteView(data, size), prefs)) {
    if (!(prefs == SMyPrefs{})) std::abort();
    return 0;
  }
  const Bytes image = EncodePrefs(prefs);
  SMyPrefs again;
  if (!DecodePrefs(ByteView(image.data(), image.size()), again) || !(again == prefs)) std::abort();
  return 0;
}
