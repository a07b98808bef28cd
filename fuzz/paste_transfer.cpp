// A whiteboard paste transfer connection as the host reads it: the transfer handshake,
// one ticket frame, then the picture's raw bytes. The reader must stop exactly at the
// end of the ticket's frame, whatever the piece sizes, so that no picture byte is
// taken for protocol; the paste request and ticket decoders see the bytes as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "whiteboard/peer_protocol.h"

using namespace cv;
using namespace cv::pw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 32;
  ++data;
  --size;

  SPasteRequest request;
  if (DecodePasteRequest(ByteView(data, size), request)) {
    if (request.entries.size() > (size - kPasteRequestFixed) / 4) std::abort();
  }
  STransferTicket ticket;
  Uint32 tag = 0;
  (void)DecodePasteTicket(ByteView(data, size), ticket, tag);

  CMyPeerReader reader(true);
  std::size_t pos = 0;
  bool handshaken = false;
  while (pos < size) {
    const std::size_t n = step < size - pos ? step : size - pos;
    const auto r = reader.Feed(data + pos, n);
    if (r.used > n || (r.used == 0 && r.item == CMyPeerReader::EItem::none)) std::abort();
    pos += r.used;
    if (r.item == CMyPeerReader::EItem::handshake) {
      if (r.handshake != EHandshake::transfer) return 0;
      handshaken = true;
    } else if (r.item == CMyPeerReader::EItem::message) {
      if (!handshaken) std::abort();
      if (pos != kHandshakeSize + kHeaderSize + r.message.body.size()) std::abort();
      if (r.message.type == kTransferTicket) (void)DecodeTransferTicket(r.message.body, ticket);
      return 0;  // the rest is picture data
    }
  }
  return 0;
}
