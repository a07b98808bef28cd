// The 16-byte header that opens a transfer connection, collected from pieces of any
// size: it completes after exactly 16 bytes and agrees with the whole-record parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/errors.h"
#include "protocol/transfer.h"

using namespace cv;

// Feeds the transfer header reader pieces of 1 to 17 bytes, with the size picked by the first
// input byte. It then checks that the reader takes every byte of a piece unless it has just
// completed, and that it completes exactly when 16 bytes were available. Its result must match
// ParseTransferHeader run on the whole input, and an encoded header must parse back to the same
// reference and size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The remainder by 17 keeps the piece size between 1 and 17, so one step can be larger than the
  // whole header.
  const std::size_t step = 1 + data[0] % 17;
  ++data;
  --size;

  CTransferHeaderReader reader;
  std::size_t pos = 0;
  while (pos < size && !reader.Complete()) {
    const std::size_t n = step < size - pos ? step : size - pos;
    const std::size_t took = reader.Feed(ByteView(data + pos, n));
    // A reader may stop short of a piece only at the point where it completes.
    if (took > n || (took < n && !reader.Complete())) std::abort();
    pos += took;
  }
  if (reader.Complete() != (size >= kTransferHeaderSize)) std::abort();
  if (!reader.Complete()) {
    if (reader.Header()) std::abort();
    return 0;
  }
  // The reader must take nothing past the header, even when a piece reached beyond it.
  if (pos != kTransferHeaderSize) std::abort();
  // The whole-record parser is given every byte, including any that follow the header.
  const auto whole = ParseTransferHeader(ByteView(data, size));
  const auto pieced = reader.Header();
  if (whole.has_value() != pieced.has_value()) std::abort();
  if (whole) {
    if (whole->reference != pieced->reference || whole->dataSize != pieced->dataSize) std::abort();
    const auto bytes = EncodeTransferHeader(*whole);
    const auto again = ParseTransferHeader(ByteView(bytes.data(), bytes.size()));
    if (!again || again->dataSize != whole->dataSize || again->reference != whole->reference) std::abort();
  }
  return 0;
}
