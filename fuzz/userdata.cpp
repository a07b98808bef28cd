// Account records ("UserData") as read from disk: a record either decodes into texts
// within their areas, which encode back to an image that decodes the same, or raises
// a clean error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/errors.h"
#include "server/accounts.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SUserData user;
  try {
    user = DecodeUserData(ByteView(data, size));
  } catch (const SError&) {
    return 0;
  }
  if (user.name.size() > 64 || user.field111.size() > 64 || user.login.size() > 32 || user.password.size() > 32)
    std::abort();
  const Bytes image = EncodeUserData(user);
  if (!(DecodeUserData(ByteView(image.data(), image.size())) == user)) std::abort();
  (void)IsSafeAccountLogin(user.login);
  (void)LoginLookupName(user.login);
  (void)SanitizeUserName(user.name);
  return 0;
}
