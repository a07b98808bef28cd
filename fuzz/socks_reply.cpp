// SOCKS5 client exchange: any answer from a proxy, cut into pieces of any size, ends in
// done, failed or waiting for more; it never takes more than it asked for, and a
// finished exchange takes nothing further.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/src/socks.h"

using namespace cv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, whether a login is offered and whether the
  // target is an address or a name.
  const std::size_t step = 1 + (data[0] & 0x3F);
  const bool login = (data[0] & 0x40) != 0;
  const bool byAddress = (data[0] & 0x80) != 0;
  ++data;
  --size;

  SSocksProxy proxy;
  proxy.host = "proxy";
  proxy.login = login;
  proxy.user = "user";
  proxy.password = "password";
  CSocksExchange x(proxy, byAddress ? "10.1.2.3" : "target.example", 5500);
  (void)x.TakeOutput();
  std::size_t at = 0;
  while (at < size && x.Wanted() > 0) {
    const std::size_t wanted = x.Wanted();
    const std::size_t piece = step < size - at ? step : size - at;
    const std::size_t used = x.Feed(data + at, piece);
    // Never more than given; all of it when no more was given than asked for (a reader
    // that reads only what is wanted leaves nothing unconsumed).
    if (used > piece || used == 0 || (piece <= wanted && used != piece)) std::abort();
    at += used;
    (void)x.TakeOutput();
  }
  if (x.Done() || x.Failed()) {
    if (x.Wanted() != 0 || x.Feed(data, size) != 0) std::abort();
    if (x.Failed() && x.Error().errClass != errClassNetwork) std::abort();
  }
  return 0;
}
