// Writes the seed corpora in fuzz/corpus/<target>/ from our own encoders, so that every
// fuzzer starts from inputs the programs really exchange or store:
//   fuzz_seeds FUZZ_CORPUS_FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/prefs.h"
#include "framework/random.h"
#include "framework/resources.h"
#include "protocol/catalogue.h"
#include "protocol/fields.h"
#include "protocol/framing.h"
#include "protocol/tracker.h"
#include "protocol/transfer.h"
#include "server/accounts.h"
#include "server/prefs.h"
#include "whiteboard/peer_protocol.h"
#include "whiteboard/prefs.h"

using namespace cv;

namespace {

// The corpus folder from the command line; set before any Write.
std::string root;

// Each target gets its own subfolder; a failing mkdir is ignored, but any open, write or close
// failure prints the name and exits with status 1.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = root + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

// Copies the text's bytes with no terminator.
Bytes Of(std::string_view s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }
template <std::size_t N>
Bytes Of(const std::array<Uint8, N>& a) {
  return Bytes(a.begin(), a.end());
}
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

void Tracker() {
  std::vector<STrackerServer> servers;
  for (int i = 0; i < 5; ++i)
    servers.push_back({{127, 0, 0, Uint8(i + 1)},
                       Uint16(5500 + i),
                       Uint16(i * 3),
                       "Server " + std::to_string(i),
                       i % 2 ? "A place to talk" : ""});
  // Each tracker_listing seed puts one byte (63, 3 or 0) ahead of the greeting and listing.
  Write("tracker_listing", "one_batch", Bytes(1, 63) + Of(EncodeTrackerGreeting()) + EncodeTrackerListing(servers));
  Write("tracker_listing", "small_batches",
        Bytes(1, 3) + Of(EncodeTrackerGreeting()) + EncodeTrackerListing(servers, 40));
  Write("tracker_listing", "empty", Bytes(1, 0) + Of(EncodeTrackerGreeting()) + EncodeTrackerListing({}));

  STrackerRegistration reg{5500, 12, 0x01020304, "Corvane test", "For fuzzing", "secret"};
  Write("tracker_registration", "full", EncodeTrackerRegistration(reg));
  Write("tracker_registration", "no_password", EncodeTrackerRegistration({5500, 0, 7, "x", "", ""}));
  Write("tracker_registration", "address", Of("tracker.example:5498"));
}

void Transfer() {
  STransferHeader h;
  h.reference = MakeTransferReference(0x1234, 7, false);
  h.dataSize = 123456;
  Write("transfer_header", "upload", Bytes(1, 16) + Of(EncodeTransferHeader(h)));
  h.reference = MakeTransferReference(0x4321, 8, true);
  h.dataSize = 0;
  Write("transfer_header", "download_pieces", Bytes(1, 2) + Of(EncodeTransferHeader(h)));
}

void Accounts() {
  SUserData u;
  u.name = "Administrator";
  u.login = "admin";
  u.password = ComplementText("secret");
  // All ones shifted left by 24 clears the low 24 bits and sets bits 24 to 63.
  u.access = SPrivilegeSet::FromU64(~Uint64(0) << 24);
  Write("userdata", "admin", EncodeUserData(u));
  Write("userdata", "empty", EncodeUserData(SUserData{}));
}

void Prefs() {
  // One generator with a fixed seed serves both the server and client encodings.
  URandom random(11);
  SServerPrefs s = DefaultServerPrefs(random);
  s.serverName = "Fuzz";
  s.serverDescription = "Seed";
  Write("server_prefs", "default", EncodeServerPrefs(s));

  client::SMyClientPrefs c;
  c.firewall = "127.0.0.1:1080";
  Write("client_prefs", "default", EncodeClientPrefs(c, random));

  pw::SMyPrefs p;
  p.firewall = Of("127.0.0.1:1080");
  Write("whiteboard_prefs", "default", pw::EncodePrefs(p));
}

void Resources() {
  TRezFile f = URez::NewInMemory();
  SAlertTemplate alert;
  alert.kind = SAlertTemplate::kindStop;
  alert.title = "Alert";
  alert.message = "Could not open %#s.";
  // Two buttons, within the three that the resources fuzzer accepts.
  alert.buttons = {"OK", "Cancel"};
  URez::AddItem(f, rezAlert, {128, 0, alert.Flatten()}, false);
  URez::AddItem(f, rezString, {200, 0, Of("Connected.")}, false);
  // An empty string item, so zero-size items are covered.
  URez::AddItem(f, rezString, {201, 0, Of("")}, false);
  URez::AddItem(f, rezIcon, {414, 0, Of("\x89PNG")}, false);
  Write("resources", "small", URez::Image(f));
  URez::Dispose(f);
  f = URez::NewInMemory();
  Write("resources", "empty", URez::Image(f));
  URez::Dispose(f);
}

void Whiteboard() {
  using namespace cv::pw;
  Bytes session = EncodeHandshake(EHandshake::session);
  // Every frame here is built from an encoded body by EncodeFrame.
  auto frame = [](Uint32 sender, Uint16 type, const Bytes& body) { return EncodeFrame(sender, type, View(body)); };
  SDrawing line;
  line.type = kLine;
  line.x1 = 10, line.y1 = 10, line.x2 = 200, line.y2 = 120;
  SDrawing brush;
  brush.type = kBrush;
  brush.points = {{1, 1}, {40, 30}, {80, 10}};
  SDrawing spray = brush;
  spray.type = kSpray;
  spray.seed = 99;
  SDrawing rect;
  rect.type = kOval;
  rect.left = -5, rect.top = 3, rect.right = 90, rect.bottom = 70, rect.filled = true;
  SDrawing text;
  text.type = kText;
  text.left = 20, text.top = 20, text.right = 120, text.bottom = 40;
  text.fontName = Of("Courier");
  text.text = Of("Hello");
  SDrawing fill;
  fill.type = kFill;
  fill.x1 = 50, fill.y1 = 50;
  SDrawing move;
  move.type = kMoveArea;
  move.left = 0, move.top = 0, move.right = 30, move.bottom = 30, move.x1 = 60, move.y1 = 60;

  Bytes guest = session + frame(0, kUserName, EncodeUserName(Of("guest"))) + frame(0, kChat, EncodeChat(Of("hi")));
  for (const SDrawing* d : {&line, &brush, &spray, &rect, &text, &fill, &move})
    guest += frame(0, d->type, EncodeDrawing(*d));
  SPasteRequest paste{1, 32, 32, 32, 4096, 0, 0, {1, 2}};
  guest += frame(0, kPasteRequest, EncodePasteRequest(paste));
  // The peer_messages fuzzer reads 0x41 as piece size 1 + (0x41 >> 1) = 33 and, from the low bit
  // 1, a handshake first, which matches the session handshake at the front.
  Write("peer_messages", "guest_session", Bytes(1, 0x41) + guest);

  Bytes host = frame(kHostId, kOwnPrivileges, EncodeOwnPrivileges(kDefaultGuestPrivileges)) +
               frame(kHostId, kUserPrivileges, EncodeUserPrivileges(3, kAllPrivileges)) +
               frame(kHostId, kChat, EncodeChat(FormatChatLine(Of("host"), Of("welcome")))) +
               frame(kHostId, kRedirect, EncodeRedirect({Of("other"), {}, Of("127.0.0.1")})) +
               frame(kHostId, kPasteTicket, EncodePasteTicket({5, 6, 7}, 1));
  // 0x10 gives piece size 1 + 8 = 9 with the low bit 0, so no handshake is expected, and these
  // frames start with none.
  Write("peer_messages", "host_frames", Bytes(1, 0x10) + host);

  Bytes transfer = EncodeHandshake(EHandshake::transfer) + frame(0, kTransferTicket, EncodeTransferTicket({5, 6, 7}));
  // paste_transfer reads 5 as piece size 1 + 5 % 32 = 6; the 64 bytes after the ticket frame stand
  // for picture data the reader must not consume.
  Write("paste_transfer", "ticket_then_picture", Bytes(1, 5) + transfer + Bytes(64, 0xAB));
  // First byte 0 gives piece size 1.
  Write("paste_transfer", "paste_request", Bytes(1, 0) + EncodePasteRequest(paste));
}

void ClientStream() {
  auto transaction = [](Uint16 type, Uint32 id, bool reply, UFieldData f) {
    const Bytes data = f.TakeBlock();
    STransactionHeader h;
    h.type = type;
    h.id = id;
    h.isReply = reply;
    // Total and data sizes are equal, so each transaction is a single part.
    h.totalSize = h.dataSize = Uint32(data.size());
    return EncodeTransaction(h, View(data));
  };
  auto text = [](Uint16 id, std::string_view t) {
    UFieldData f;
    f.AddText(id, t);
    return f;
  };
  Bytes pushes = transaction(trn::ChatMessage, 0, false, text(fld::Data, "\rguest:  hello")) +
                 transaction(trn::ServerMessage, 0, false, text(fld::Data, "Welcome")) +
                 transaction(trn::NewMessage, 0, false, text(fld::Data, "News of the day"));
  // No leading byte: the client_stream fuzzer sends its input right after the handshake answer.
  Write("client_stream", "pushes", pushes);
  Bytes replies;
  // Four Login replies with ids 1 to 4.
  for (Uint32 id = 1; id <= 4; ++id) replies += transaction(trn::Login, id, true, UFieldData());
  Write("client_stream", "replies", replies + pushes);
  Write("client_stream", "agreement", transaction(trn::ShowAgreement, 0, false, text(fld::Data, "Be kind.")));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    // A wrong argument count exits with status 2 before anything is written.
    std::fprintf(stderr, "usage: fuzz_seeds FUZZ_CORPUS_FOLDER\n");
    return 2;
  }
  root = argv[1];
  Tracker();
  Transfer();
  Accounts();
  Prefs();
  Resources();
  Whiteboard();
  ClientStream();
  return 0;
}
