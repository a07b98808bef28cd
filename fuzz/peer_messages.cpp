// Whiteboard peer connections: handshakes and frames in pieces of any size, then every
// body through the size check and its decoder in both directions. A drawing that
// decodes encodes again to the same drawing and is drawn on a board without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/errors.h"
#include "whiteboard/board.h"
#include "whiteboard/peer_protocol.h"

using namespace cv;
using namespace cv::pw;

namespace {

// A body that decodes must encode to one that decodes the same.
template <class T>
void RoundTrip(ByteView body, bool (*decode)(ByteView, T&), Bytes (*encode)(const T&)) {
  T value;
  if (!decode(body, value)) return;
  const Bytes again = encode(value);
  T back;
  if (!decode(ByteView(again.data(), again.size()), back) || !(back == value)) std::abort();
}

void Decode(const SPeerMessage& m, CMyBoard& board) {
  const ByteView body = m.body;
  (void)CheckBody(m.type, body, true);
  (void)CheckBody(m.type, body, false);
  if (IsDrawingType(m.type)) {
    SDrawing d;
    if (!DecodeDrawing(m.type, body, d)) return;
    if (d.points.size() > kMaxPoints) std::abort();
    const Bytes again = EncodeDrawing(d);
    SDrawing back;
    if (!DecodeDrawing(m.type, ByteView(again.data(), again.size()), back) || !(back == d)) std::abort();
    (void)board.Apply(d);
    return;
  }
  Bytes text;
  Uint32 a = 0, b = 0;
  STransferTicket ticket;
  switch (m.type) {
    case kChat:
      if (DecodeChatText(body, text) && text.size() > kMaxChatText) std::abort();
      (void)DecodeChatLine(body, text);
      break;
    case kUserName:
      (void)DecodeUserName(body, text);
      break;
    case kUserPrivileges:
      (void)DecodeUserPrivileges(body, a, b);
      break;
    case kOwnPrivileges:
      (void)DecodeOwnPrivileges(body, a);
      break;
    case kRedirect:
      RoundTrip<SRedirect>(body, DecodeRedirect, EncodeRedirect);
      break;
    case kPasteRequest:
      RoundTrip<SPasteRequest>(body, DecodePasteRequest, EncodePasteRequest);
      break;
    case kPasteTicket:
      (void)DecodePasteTicket(body, ticket, a);
      break;
    case kTransferTicket:
      (void)DecodeTransferTicket(body, ticket);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size and whether a handshake comes first.
  const std::size_t step = 1 + (data[0] >> 1);
  const bool handshake = data[0] & 1;
  ++data;
  --size;

  static CMyBoard* board = new CMyBoard();  // one board for all inputs: drawing is the slow part
  CMyPeerReader reader(handshake);
  std::size_t pos = 0;
  std::size_t piece = step;
  while (pos < size) {
    const std::size_t n = piece < size - pos ? piece : size - pos;
    std::size_t at = 0;
    while (at < n) {
      const auto r = reader.Feed(data + pos + at, n - at);
      if (r.used == 0 && r.item == CMyPeerReader::EItem::none) std::abort();
      if (r.used > n - at) std::abort();
      at += r.used;
      if (r.item == CMyPeerReader::EItem::message) {
        if (r.message.body.size() > kMaxBody) std::abort();
        Decode(r.message, *board);
      }
      if (r.item == CMyPeerReader::EItem::handshake && r.handshake == EHandshake::bad) return 0;
    }
    pos += n;
    piece = piece * 7 % 61 + 1;
  }
  if (reader.BodyCapacity() > kMaxBody) std::abort();
  return 0;
}
