// The server's "Prefs" file: whatever decodes encodes again to an image that decodes
// to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/random.h"
#include "server/prefs.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  URandom random(1);
  SServerPrefs prefs = DefaultServerPrefs(random);
  if (!DecodeServerPrefs(ByteView(data, size), random, prefs)) return 0;
  if (prefs.port == 0 || prefs.serverId == 0) std::abort();
  const Bytes image = EncodeServerPrefs(prefs);
  SServerPrefs again = DefaultServerPrefs(random);
  if (!DecodeServerPrefs(ByteView(image.data(), image.size()), random, again) || !(again == prefs)) std::abort();
  return 0;
}
