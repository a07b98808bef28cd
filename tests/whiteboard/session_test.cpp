// Real sessions over loopback: several copies on this thread's event loop, plus raw
// sockets where a test needs to speak the protocol badly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "framework/clock.h"
#include "framework/events.h"
#include "framework/transport.h"
#include "session_fixture.h"
#include "whiteboard/whiteboard.h"

namespace cv::pw {
namespace {

using wbtest::SCopy;
using wbtest::SRecorder;
using wbtest::T;
using wbtest::V;

// Runs this thread's event loop until done returns true or ms milliseconds pass, and hands back
// RunUntilFor's answer for the tests to assert.
bool Until(const std::function<bool()>& done, int ms = 5000) { return UEventLoop::RunUntilFor(done, ms); }

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UTransport::Init(); }
  // The copies are locals of the test body and are already destroyed here. Running the loop until
  // idle lets their closes be handled, and Clear drops any queued messages so the next test starts
  // with none.
  void TearDown() override {
    UEventLoop::RunUntilIdle();
    UMessageSys::Clear();
  }
  static bool InSession(SCopy& c) { return c->GuestState() == CMyWhiteboard::EGuestState::inSession; }
  static bool Knows(SCopy& c, std::size_t users) { return c->Users().size() == users; }
};

// Every stroke made here shares the same red colour and pen size 4; only the tool type and the
// points differ.
SDrawing Stroke(Uint16 type, std::initializer_list<SPoint> pts) {
  SDrawing d;
  d.type = type;
  d.colour = {200, 10, 10};
  d.penSize = 4;
  d.points = pts;
  return d;
}

TEST_F(Session, HostAndTwoGuestsShareOneBoardAndChat) {
  SCopy host("Hostess"), a("Alice"), b("Bob");
  a.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 2) && Knows(a, 2); }));
  b.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 3) && Knows(a, 3) && Knows(b, 3); }));

  // Ids and privileges as each copy sees them.
  EXPECT_EQ(a->Role(), CMyWhiteboard::ERole::guest);
  // Guests get 31 and the host's entry shows 63; those two values differ by one bit, 32.
  EXPECT_EQ(a->OwnPrivileges(), 31u);
  ASSERT_NE(host->FindUser(2), nullptr);
  EXPECT_EQ(host->FindUser(2)->name, T("Alice"));
  EXPECT_EQ(host->FindUser(3)->name, T("Bob"));
  EXPECT_EQ(host->FindUser(3)->address, T("127.0.0.1"));
  ASSERT_NE(a->FindUser(1), nullptr);
  EXPECT_EQ(a->FindUser(1)->privileges, 63u);
  EXPECT_EQ(a->FindUser(3)->name, T("Bob"));
  EXPECT_EQ(a->FindUser(3)->privileges, 31u);
  EXPECT_EQ(b->FindUser(2)->name, T("Alice"));
  // In its own list each copy appears under id 0, while the host gives Bob id 3.
  EXPECT_EQ(b->FindUser(0)->name, T("Bob"));
  EXPECT_EQ(host.rec.statuses.back(), kStatusConnected);
  EXPECT_EQ(a.rec.sounds.front(), kSoundJoined);

  // Everybody draws; every board ends the same.
  a->Draw(Stroke(kBrush, {{10, 10}, {100, 120}, {200, 30}}));
  // The seed is fixed so that every copy can draw the same spray, which the pixel-for-pixel board
  // comparison below depends on.
  SDrawing spray = Stroke(kSpray, {{150, 150}, {160, 155}});
  spray.seed = 77;
  b->Draw(spray);
  SDrawing rect;
  rect.type = kRect;
  rect.filled = true;
  rect.left = 300, rect.top = 300, rect.right = 350, rect.bottom = 390;
  host->Draw(rect);
  SDrawing fill;
  fill.type = kFill;
  fill.colour = {0, 0, 255};
  fill.x1 = 5, fill.y1 = 390;
  a->Draw(fill);
  // A's fill at (5, 390) is the last drawing sent, so once that pixel is coloured everywhere the
  // earlier drawings have been applied too.
  ASSERT_TRUE(Until([&] {
    return host->Board() == a->Board() && a->Board() == b->Board() && b->Board().Pixel(5, 390) != kBackground;
  }));
  EXPECT_NE(host->Board().Pixel(10, 10), kBackground);
  EXPECT_EQ(b->FindUser(2)->drawing, true);

  // Chat: the writer formats its own line, the host formats it for the others.
  a->SendChat(V(T("hi")));
  ASSERT_TRUE(Until([&] { return !b.rec.lines.empty() && !host.rec.lines.empty(); }));
  // The name is right-aligned to ten characters after "\r": "Alice" gets five spaces in front and
  // "Hostess" gets three, and then ":  " and the text follow.
  EXPECT_EQ(b.rec.lines.back(), T("\r     Alice:  hi"));
  EXPECT_EQ(host.rec.lines.back(), T("\r     Alice:  hi"));
  EXPECT_EQ(a.rec.lines.back(), T("\r     Alice:  hi"));
  host->SendChat(V(T("welcome")));
  // Each guest now holds two lines, Alice's line and the host's "welcome".
  ASSERT_TRUE(Until([&] { return a.rec.lines.size() == 2 && b.rec.lines.size() == 2; }));
  EXPECT_EQ(a.rec.lines.back(), T("\r   Hostess:  welcome"));
}

TEST_F(Session, PrivilegeChangesAndWhatTheyAllow) {
  SCopy host("H"), a("A"), b("B");
  a.Join(host);
  b.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 3) && Knows(a, 3) && Knows(b, 3); }));

  // Refusals before anything is sent.
  a->ChangePrivileges(3, 0);
  // A guest without the change bit is refused locally with an alert, before anything is sent.
  EXPECT_EQ(a.rec.alertTexts.back(), "administer other users");
  // The host is id 1 in its own list here, so this is an attempt to change its own privileges.
  host->ChangePrivileges(1, 0);
  EXPECT_EQ(host.rec.alertTexts.back(), "change your own privileges");

  // The host takes drawing and chat viewing from B.
  host->ChangePrivileges(3, kAllPrivileges & ~kCanChangePrivileges & ~kCanDraw & ~kCanViewChat);
  // Removing three bits from 63 leaves 14, and the wait requires both B and A's view of B to show
  // 14.
  ASSERT_TRUE(Until([&] { return b->OwnPrivileges() == 14u && a->FindUser(3)->privileges == 14u; }));
  // The refusal happens before any drawing, so B's board stays at the background colour.
  b->Draw(Stroke(kBrush, {{1, 1}, {50, 50}}));
  EXPECT_EQ(b.rec.alertTexts.back(), "draw");
  EXPECT_EQ(b->Board().Pixel(1, 1), kBackground);

  // A gets the change bit and gives B drawing back; B still sees no chat.
  host->ChangePrivileges(2, kAllPrivileges);
  ASSERT_TRUE(Until([&] { return a->OwnPrivileges() == 63u; }));
  // In A's view, id 0 is A itself and id 1 is its host; each case is refused with its own
  // sentence.
  a->ChangePrivileges(0, 0);
  EXPECT_EQ(a.rec.alertTexts.back(), "change your own privileges");
  a->ChangePrivileges(1, 0);
  EXPECT_EQ(a.rec.alertTexts.back(), "change your host's privileges");
  // Adding kCanDraw to 14 gives 15, which is the value the wait below expects.
  a->ChangePrivileges(3, 14u | kCanDraw);
  ASSERT_TRUE(Until([&] { return b->OwnPrivileges() == 15u && host->FindUser(3)->privileges == 15u; }));
  host->SendChat(V(T("secret")));
  a->SendChat(V(T("also")));
  b->Draw(Stroke(kBrush, {{1, 1}, {50, 50}}));
  // A's two lines and B's stroke reaching both boards show that the chat has been handled. B's
  // recorder still holding no lines then shows it was sent neither line.
  ASSERT_TRUE(Until([&] {
    return a.rec.lines.size() == 2 && host->Board().Pixel(1, 1) != kBackground && a->Board().Pixel(1, 1) != kBackground;
  }));
  // B saw neither line (only its own lines would show, and it wrote none).
  EXPECT_TRUE(b.rec.lines.empty());
}

// A leaves and C then joins, and C is given id 4, not the freed id 3.
TEST_F(Session, LeavingGuestsAndIdsThatAreNeverReused) {
  SCopy host("H"), a("A"), b("B");
  a.Join(host);
  b.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 3) && Knows(a, 3); }));
  // Disconnect returns B to hosting at once, because both its role and its status are checked with
  // no wait in between.
  b->Disconnect();
  EXPECT_EQ(b->Role(), CMyWhiteboard::ERole::host);
  EXPECT_EQ(b.rec.statuses.back(), kStatusHosting);
  ASSERT_TRUE(Until([&] { return Knows(host, 2) && Knows(a, 2); }));
  SCopy c("C");
  c.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 3); }));
  EXPECT_NE(host->FindUser(4), nullptr);
  a->Disconnect();
  c->Disconnect();
  ASSERT_TRUE(Until([&] { return Knows(host, 1) && host->GuestCount() == 0; }));
  EXPECT_EQ(host.rec.statuses.back(), kStatusHosting);
  EXPECT_EQ(host.rec.sounds.back(), kSoundEnded);
}

// maxConnections is 1, so the host turns away B. B falls back to hosting and shows the
// connect-failed alert, and A's session is untouched.
TEST_F(Session, CallersBeyondTheMaximumAreClosedAtOnce) {
  SMyPrefs one;
  one.maxConnections = 1;
  SCopy host("H", one), a("A"), b("B");
  a.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 2) && InSession(a); }));
  b.Join(host);
  ASSERT_TRUE(Until([&] { return b->Role() == CMyWhiteboard::ERole::host; }));
  EXPECT_EQ(b.rec.alerts.back(), kAlertConnectFailed);
  EXPECT_TRUE(InSession(a));
  EXPECT_EQ(host->ConnectionCount(), 1u);
}

// With default prefs, four guests fill the session and the fifth caller is refused.
TEST_F(Session, TheFifthCallerIsRefusedWhileATicketHolderStillGetsIn) {
  SCopy host("H");
  std::vector<std::unique_ptr<SCopy>> guests;
  for (int i = 0; i < 4; ++i) {
    guests.push_back(std::make_unique<SCopy>("G" + std::to_string(i)));
    guests.back()->Join(host);
  }
  ASSERT_TRUE(Until([&] { return Knows(host, 5); }));
  SCopy fifth("F");
  fifth.Join(host);
  ASSERT_TRUE(Until([&] { return fifth->Role() == CMyWhiteboard::ERole::host; }));
  EXPECT_EQ(fifth.rec.alerts.back(), kAlertConnectFailed);
  EXPECT_EQ(host->GuestCount(), 4u);
  // With the session full, a guest's picture still travels: its transfer connection
  // is let in, and the board reaches everyone.
  SMyPicture pic{8, 8, std::vector<Uint32>(64, 0x123456)};
  (*guests[0])->Paste(pic, {100, 100});
  // Both the host and every guest must have drawn the 8×8 paste, which covers (104, 104), and have
  // no picture still pending. GuestCount staying at 4 shows the transfer connection was not
  // counted as a guest.
  ASSERT_TRUE(Until([&] {
    for (auto& g : guests)
      if ((*g)->Board().Pixel(104, 104) != 0x123456 || (*g)->PendingPictures()) return false;
    return host->Board().Pixel(104, 104) == 0x123456 && host->TransferCount() == 0;
  }));
  EXPECT_EQ(host->GuestCount(), 4u);
}

TEST_F(Session, AGuestRedirectsItsCallersToItsHost) {
  SCopy host("H"), a("Andy");
  a.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 2) && InSession(a); }));

  // Policy ask: Andy is asked; C's user is asked whether to follow.
  SCopy c("Cee");
  // The copy connects to the guest's port, not to the host's.
  c->SetConnectPort(a.Port());
  c->Connect("127.0.0.1:9999");  // the port in the text is ignored
  // This waits until Andy's user has been asked and Cee shows the guest-elsewhere status while it
  // waits.
  ASSERT_TRUE(Until([&] { return !a.rec.incoming.empty() && c.rec.statuses.back() == kStatusGuestElsewhere; }));
  EXPECT_EQ(a.rec.incoming[0].second, T("Cee"));
  EXPECT_EQ(c.rec.statuses.back(), kStatusGuestElsewhere);
  // After this answer, Andy's stored policy reads kRedirectAllow, as the next line checks.
  a->AnswerRedirectIncoming(a.rec.incoming[0].first, true, true);
  EXPECT_EQ(a->Prefs().redirectPolicy, kRedirectAllow);
  // Cee is told the text it tried, the guest's name and the host's address, with no port in that
  // address.
  ASSERT_TRUE(Until([&] { return c.rec.redirectQuestions == 1; }));
  EXPECT_EQ(c.rec.redirectTried, T("127.0.0.1:9999"));
  EXPECT_EQ(c.rec.redirectName, T("Andy"));
  EXPECT_EQ(c.rec.redirectAddress, T("127.0.0.1"));
  // Cee is back to hosting before it answers. The host's port must then be set before
  // AnswerRedirect, since the redirect address carries no port.
  ASSERT_TRUE(Until([&] { return c->Role() == CMyWhiteboard::ERole::host; }));
  c->SetConnectPort(host.Port());
  c->AnswerRedirect(true, true);
  ASSERT_TRUE(Until([&] { return Knows(host, 3) && InSession(c) && Knows(c, 3); }));
  // Answering with the second flag set clears askBeforeRedirecting in Cee's prefs.
  EXPECT_FALSE(c->Prefs().askBeforeRedirecting);

  // Policy deny: the caller is dropped and is left hosting.
  SMyPrefs deny = a->Prefs();
  // The prefs are copied from Andy and changed before being applied, so all the other options stay
  // as they were.
  deny.redirectPolicy = kRedirectDeny;
  a->ApplyOptions(deny);
  SCopy d("Dee");
  d->SetConnectPort(a.Port());
  d->Connect("127.0.0.1");
  // Under deny, Dee is never asked to follow; it ends up hosting, with an alert, and Andy's
  // connection count falls back to 0.
  ASSERT_TRUE(Until([&] {
    return d->Role() == CMyWhiteboard::ERole::host && d.rec.statuses.back() == kStatusHosting && !d.rec.alerts.empty();
  }));
  EXPECT_EQ(d.rec.redirectQuestions, 0);
  ASSERT_TRUE(Until([&] { return a->ConnectionCount() == 0; }));
}

// A blocking-free raw peer for speaking the protocol by hand.
struct SRaw {
  int fd = -1;
  // Every byte received is kept here, the 8-byte handshake included, which is why Frames skips 8
  // by default.
  Bytes in;
  // Set only when recv returns 0, that is, when the peer closes in an orderly way.
  bool closed = false;
  // The connect runs while the socket is still blocking, so over loopback it has either succeeded
  // or failed by the time it returns.
  explicit SRaw(Uint16 port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // The object's address is registered as the callback context, so an SRaw must stay where it is
    // while watched; the tests keep each one as a local or behind a unique_ptr.
    UEventLoop::Binding().Watch(fd, ILoopBinding::evRead, &SRaw::OnReady, this);
  }
  // An end accepted by a raw listener.
  struct SAccepted {};
  SRaw(SAccepted, int accepted) : fd(accepted) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    UEventLoop::Binding().Watch(fd, ILoopBinding::evRead, &SRaw::OnReady, this);
  }
  // The watch is removed before the close, so the loop never calls OnReady with a destroyed
  // object.
  ~SRaw() {
    UEventLoop::Binding().Watch(fd, 0, nullptr, nullptr);
    ::close(fd);
  }
  // Reads until recv stops giving data. A negative result, such as would-block, just returns. A
  // zero result marks the end closed and stops the watch, so OnReady is not called again for an
  // end that is finished.
  static void OnReady(void* ctx, int, Uint32) {
    auto* self = static_cast<SRaw*>(ctx);
    Uint8 buf[65536];
    for (;;) {
      const ssize_t n = ::recv(self->fd, buf, sizeof buf, 0);
      if (n > 0) {
        self->in.append(buf, std::size_t(n));
        continue;
      }
      if (n == 0) {
        self->closed = true;
        UEventLoop::Binding().Watch(self->fd, 0, nullptr, nullptr);
      }
      return;
    }
  }
  // The whole buffer must go out in one send, or the assertion fails. MSG_NOSIGNAL keeps a send to
  // a closed peer from raising SIGPIPE.
  void Send(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Each frame is sent with kHostId as its sender, whatever role the raw peer is playing.
  void Frame(Uint16 type, const Bytes& body) { Send(EncodeFrame(kHostId, type, V(body))); }
  // Frames received after the 8-byte handshake, as (sender, type, body).
  std::vector<std::tuple<Uint32, Uint16, Bytes>> Frames(std::size_t skip = 8) const {
    std::vector<std::tuple<Uint32, Uint16, Bytes>> out;
    std::size_t at = skip;
    while (at + 8 <= in.size()) {
      const std::size_t len = ReadU16(in.data() + at + 6);
      if (at + 8 + len > in.size()) break;
      out.push_back({ReadU32(in.data() + at), ReadU16(in.data() + at + 4), Bytes(in.data() + at + 8, len)});
      at += 8 + len;
    }
    return out;
  }
  bool Has(Uint16 type) const {
    for (auto& f : Frames())
      if (std::get<1>(f) == type) return true;
    return false;
  }
};

TEST_F(Session, ProtocolBreakersAreDropped) {
  SCopy host("H");
  struct SCase {
    const char* name;
    std::function<void(SRaw&)> send;
  } cases[] = {
      {"wrong handshake",
       [](SRaw& r) {
         r.Send(Bytes{'P', 'W', 'S', 'L', 0, 0, 0, 3});
       }},
      {"chat before the name",
       [](SRaw& r) {
         r.Send(EncodeHandshake(EHandshake::session));
         r.Frame(kChat, EncodeChat(V(T("hey"))));
       }},
      {"a brush body too short",
       [](SRaw& r) {
         r.Send(EncodeHandshake(EHandshake::session));
         r.Frame(kUserName, EncodeUserName(V(T("X"))));
         r.Frame(kBrush, Bytes(7, 0));
       }},
      {"a transfer without its ticket",
       [](SRaw& r) {
         r.Send(EncodeHandshake(EHandshake::transfer));
         r.Frame(kChat, EncodeChat(V(T("hey"))));
       }},
      {"a ticket nobody issued",
       [](SRaw& r) {
         r.Send(EncodeHandshake(EHandshake::transfer));
         r.Frame(kTransferTicket, EncodeTransferTicket({1, 2, 3}));
       }},
  };
  for (auto& c : cases) {
    SRaw raw(host.Port());
    c.send(raw);
    ASSERT_TRUE(Until([&] { return raw.closed; })) << c.name;
    EXPECT_EQ(host->ConnectionCount(), 0u) << c.name;
    EXPECT_EQ(host->Users().size(), 1u) << c.name;
  }
  // A well-behaved raw guest gets the welcome in order.
  SRaw ok(host.Port());
  ok.Send(EncodeHandshake(EHandshake::session));
  ok.Frame(kUserName, EncodeUserName(V(T("Raw"))));
  ASSERT_TRUE(Until([&] { return ok.Frames().size() >= 3 && host->Users().size() == 2; }));
  EXPECT_EQ(Bytes(ok.in.data(), 8), EncodeHandshake(EHandshake::session));
  const auto f = ok.Frames();
  EXPECT_EQ(std::get<1>(f[0]), kOwnPrivileges);
  EXPECT_EQ(std::get<2>(f[0]), EncodeOwnPrivileges(31));
  EXPECT_EQ(std::get<1>(f[1]), kUserName);
  EXPECT_EQ(std::get<0>(f[1]), kHostId);
  EXPECT_EQ(std::get<2>(f[2]), EncodeUserPrivileges(1, 63));
  // A drawing without the privilege is neither drawn nor relayed.
  const Uint32 rawId = host->Users()[1].id;
  // The five dropped cases took ids 2 to 6 after the host's 1, so this guest is 7.
  EXPECT_EQ(rawId, 7u);  // every caller took an id, even those that were dropped
  host->ChangePrivileges(rawId, kCanViewBoard);
  // The fourth frame is the own-privileges message carrying the reduced set.
  ASSERT_TRUE(Until([&] { return ok.Has(kOwnPrivileges) && ok.Frames().size() >= 4; }));
  SDrawing d = Stroke(kBrush, {{5, 5}, {6, 6}});
  ok.Frame(kBrush, EncodeDrawing(d));
  // A rename behind it shows when the host has read the stroke.
  ok.Frame(kUserName, EncodeUserName(V(T("Raw2"))));
  ASSERT_TRUE(Until([&] { return host->FindUser(rawId) && host->FindUser(rawId)->name == T("Raw2"); }));
  EXPECT_EQ(host->Board().Pixel(5, 5), kBackground);
}

// The pixels vary with their index and are kept to 24 bits, so a picture can be compared exactly
// after it has travelled.
SMyPicture Gradient(int w, int h) {
  SMyPicture p{w, h, std::vector<Uint32>(std::size_t(w) * h)};
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = Uint32(i * 2654435761u) & 0xFFFFFF;
  return p;
}

// Returns true for the first paste-ticket frame whose tag matches; frames with other tags are
// skipped.
bool TicketFor(const SRaw& r, Uint32 tag, STransferTicket& t) {
  for (auto& f : r.Frames()) {
    Uint32 got = 0;
    if (std::get<1>(f) == kPasteTicket && DecodePasteTicket(V(std::get<2>(f)), t, got) && got == tag) return true;
  }
  return false;
}

// Two raw guests in a session with the host, each past its name.
struct SRawPair {
  SRaw req, viewer;
  // Both peers send their handshake and name without waiting, so the caller must wait until the
  // host lists three users.
  explicit SRawPair(SCopy& host) : req(host.Port()), viewer(host.Port()) {
    for (SRaw* r : {&req, &viewer}) {
      r->Send(EncodeHandshake(EHandshake::session));
      r->Frame(kUserName, EncodeUserName(V(T("raw"))));
    }
  }
};

TEST_F(Session, TheHostDrawsAnUploadedPictureAndPassesItToTheViewers) {
  SCopy host("H");
  SRawPair raw(host);
  SRaw &req = raw.req, &viewer = raw.viewer;
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3; }));
  const SMyPicture pic = Gradient(100, 300);
  // The picture is 100 wide and 300 tall, placed at (350, 50) with tag 0xABCD.
  const SPasteRequest pr = MakePasteRequest(0xABCD, pic, 350, 50);
  req.Frame(kPasteRequest, EncodePasteRequest(pr));
  STransferTicket up, down;
  ASSERT_TRUE(Until([&] { return TicketFor(req, 0xABCD, up); }));
  // Nothing is offered to the viewers before the picture is here.
  EXPECT_FALSE(viewer.Has(kPasteRequest));

  // The transfer end is held behind a unique_ptr so the test can close it at a point it chooses.
  auto sendPtr = std::make_unique<SRaw>(host.Port());
  SRaw& send = *sendPtr;
  send.Send(EncodeHandshake(EHandshake::transfer));
  send.Frame(kTransferTicket, EncodeTransferTicket(up));
  const Bytes bytes = EncodePicture(pic);
  // The picture goes out in sends of 30000 bytes. The host closes this connection once the picture
  // is complete, and the wait below relies on that.
  for (std::size_t at = 0; at < bytes.size(); at += 30000) send.Send(bytes.substr(at, 30000));
  ASSERT_TRUE(Until([&] { return send.closed && TicketFor(viewer, 0xABCD, down); }));
  // The host drew it, clipped at the board's right edge.
  EXPECT_EQ(host->Board().Pixel(350, 50), pic.pixels[0]);
  // Only columns 350 to 399 fit, which is 50 columns; the rows run from 50 to 349. So (399, 349)
  // holds picture row 299, column 49.
  EXPECT_EQ(host->Board().Pixel(399, 349), pic.pixels[299 * 100 + 49]);
  EXPECT_EQ(host->Board().Pixel(350, 350), kBackground);
  EXPECT_EQ(host->Board().Pixel(349, 50), kBackground);
  // The viewer was offered the same request, naming the paster.
  bool offered = false;
  for (auto& [sender, type, body] : viewer.Frames())
    if (type == kPasteRequest) offered = sender == 2 && body == EncodePasteRequest(pr);
  EXPECT_TRUE(offered);
  EXPECT_NE(up.transferId, down.transferId);

  auto fetchPtr = std::make_unique<SRaw>(host.Port());
  SRaw& fetch = *fetchPtr;
  fetch.Send(EncodeHandshake(EHandshake::transfer));
  fetch.Frame(kTransferTicket, EncodeTransferTicket(down));
  ASSERT_TRUE(Until([&] { return fetch.closed; }));
  // The fetching end receives the host's 8-byte handshake and then exactly the uploaded bytes.
  ASSERT_EQ(fetch.in.size(), 8 + bytes.size());
  EXPECT_EQ(Bytes(fetch.in.data(), 8), EncodeHandshake(EHandshake::transfer));
  EXPECT_TRUE(Bytes(fetch.in.data() + 8, bytes.size()) == bytes);
  // Once both ends have hung up the host forgets the paste.
  fetchPtr.reset();
  sendPtr.reset();
  // The 2 remaining connections are the two raw guests' session connections.
  ASSERT_TRUE(Until([&] { return host->TransferCount() == 0 && host->ConnectionCount() == 2; }));
  // A ticket is good for one connection only.
  SRaw again(host.Port());
  again.Send(EncodeHandshake(EHandshake::transfer));
  again.Frame(kTransferTicket, EncodeTransferTicket(down));
  ASSERT_TRUE(Until([&] { return again.closed; }));
}

TEST_F(Session, UntrustedPicturesAreRefusedAndTheBoardStaysAsItWas) {
  SCopy host("H");
  SRawPair raw(host);
  SRaw& req = raw.req;
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3; }));

  // Requests that describe no picture of ours get no ticket; the session goes on.
  struct SBad {
    Uint32 tag;
    Uint16 width, height, depth;
    Uint32 size;
  } bad[] = {
      {1, 5000, 5000, 32, 5000u * 5000 * 4},  // absurd dimensions
      {2, 100, 100, 32, 4u << 20},            // size that does not fit the sides
      {3, 0, 10, 32, 0},                      // empty
      {4, 10, 10, 8, 100},                    // another depth
  };
  for (const SBad& b : bad) {
    SPasteRequest pr;
    pr.tag = b.tag, pr.width = b.width, pr.height = b.height, pr.depth = b.depth, pr.pictureSize = b.size;
    req.Frame(kPasteRequest, EncodePasteRequest(pr));
  }
  // The rename comes after every request, so once it shows, all four requests have been read.
  req.Frame(kUserName, EncodeUserName(V(T("after"))));
  ASSERT_TRUE(Until([&] { return host->FindUser(2) && host->FindUser(2)->name == T("after"); }));
  STransferTicket t;
  for (const SBad& b : bad) EXPECT_FALSE(TicketFor(req, b.tag, t)) << b.tag;
  EXPECT_EQ(host->TransferCount(), 0u);

  // Uploads that lie, stop short or stall are dropped; nothing is drawn.
  const SMyPicture pic = Gradient(20, 20);
  const Bytes bytes = EncodePicture(pic);
  struct SUpload {
    const char* name;
    Bytes data;
    bool hangUp;
    bool stall;
  } uploads[] = {
      {"more bytes than declared", bytes + Bytes(8, 0x55), false, false},
      {"stops short and hangs up", bytes.substr(0, 1000), true, false},
      {"stalls", bytes.substr(0, 1000), false, true},
  };
  // Tags count up from 101, so each upload waits for its own ticket and not an older one.
  Uint32 tag = 100;
  for (const SUpload& u : uploads) {
    SCOPED_TRACE(u.name);
    req.Frame(kPasteRequest, EncodePasteRequest(MakePasteRequest(++tag, pic, 10, 10)));
    ASSERT_TRUE(Until([&] { return TicketFor(req, tag, t); }));
    auto send = std::make_unique<SRaw>(host.Port());
    send->Send(EncodeHandshake(EHandshake::transfer));
    send->Frame(kTransferTicket, EncodeTransferTicket(t));
    send->Send(u.data);
    // The loop runs for 50 ms first so the host reads the partial data before the hang-up.
    if (u.hangUp) {
      UEventLoop::RunUntilFor([] { return false; }, 50);
      send.reset();
    }
    if (u.stall) {
      // The stalled end must still be open after 200 ms; then the test clock is pushed past the
      // transfer idle limit.
      ASSERT_FALSE(Until([&] { return send->closed; }, 200));
      UClock::Advance(kTransferIdleMs + 1000);
    }
    // In the hang-up case send is null, so only the host's transfer count is waited on.
    ASSERT_TRUE(Until([&] { return (!send || send->closed) && host->TransferCount() == 0; }));
    EXPECT_TRUE(host->Board().IsBlank());
    EXPECT_FALSE(raw.viewer.Has(kPasteRequest));
  }
  // Puts the test clock back so later tests do not inherit the shifted time.
  UClock::SetTestOffset(0);
  EXPECT_EQ(host->Users().size(), 3u);
}

// A listening socket that plays the host by hand.
struct SRawHost {
  int fd = -1;
  Uint16 port = 0;
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // listener is non-blocking, so accept returns at once when nobody is waiting.
  SRawHost() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(fd, 4);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~SRawHost() { ::close(fd); }
  // Polls accept inside Until for up to five seconds and returns null if no caller arrived. The
  // Until result itself is ignored.
  std::unique_ptr<SRaw> Accept() {
    std::unique_ptr<SRaw> r;
    Until([&] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) r = std::make_unique<SRaw>(SRaw::SAccepted{}, c);
      return r != nullptr;
    });
    return r;
  }
};

TEST_F(Session, AGuestDropsAPictureItsHostLiesAboutAndDrawsWhatWaitedBehindIt) {
  SRawHost rawHost;
  SCopy g("G");
  g->SetConnectPort(rawHost.port);
  g->Connect("127.0.0.1");
  std::unique_ptr<SRaw> session = rawHost.Accept();
  ASSERT_TRUE(session);
  // The handshake and own privileges are enough for the guest to count itself in session, and it
  // answers with its name.
  session->Send(EncodeHandshake(EHandshake::session));
  session->Frame(kOwnPrivileges, EncodeOwnPrivileges(kDefaultGuestPrivileges));
  ASSERT_TRUE(Until([&] { return InSession(g) && session->Has(kUserName); }));

  // An offer of absurd size is ignored; a good one is followed by a stroke, which waits.
  SPasteRequest huge;
  // This offer is far larger than the guest accepts, so it is ignored. The frames below come from
  // sender 5.
  huge.tag = 7, huge.width = 4000, huge.height = 4000, huge.depth = 32, huge.pictureSize = 64000000;
  session->Send(EncodeFrame(5, kPasteRequest, V(EncodePasteRequest(huge))));
  const SMyPicture pic{10, 10, std::vector<Uint32>(100, 0x00FF00)};
  session->Send(EncodeFrame(5, kPasteRequest, V(EncodePasteRequest(MakePasteRequest(8, pic, 0, 0)))));
  session->Send(EncodeFrame(5, kBrush, V(EncodeDrawing(Stroke(kBrush, {{50, 50}, {60, 60}})))));
  // A ticket for tag 8 makes the guest open a transfer connection to the raw host, and the stroke
  // waits behind that picture.
  session->Send(EncodeFrame(5, kPasteTicket, V(EncodePasteTicket({1, 2, 3}, 8))));
  ASSERT_TRUE(Until([&] { return g->PendingPictures() == 2; }));  // the link and its place in line
  EXPECT_EQ(g->Board().Pixel(55, 55), kBackground);

  std::unique_ptr<SRaw> transfer = rawHost.Accept();
  ASSERT_TRUE(transfer);
  // The transfer opens with the 8-byte handshake, then an 8-byte frame header and a 12-byte ticket
  // body.
  ASSERT_TRUE(Until([&] { return transfer->in.size() >= 8 + 8 + 12; }));
  EXPECT_EQ(Bytes(transfer->in.data(), 8), EncodeHandshake(EHandshake::transfer));
  transfer->Send(EncodeHandshake(EHandshake::transfer));
  // Four extra bytes make the guest drop the picture and close the transfer. The waiting stroke is
  // then drawn, and the session goes on.
  transfer->Send(EncodePicture(pic) + Bytes(4, 0));  // four bytes too many
  ASSERT_TRUE(Until([&] { return g->PendingPictures() == 0 && transfer->closed; }));
  EXPECT_NE(g->Board().Pixel(55, 55), kBackground);  // the stroke behind it
  EXPECT_EQ(g->Board().Pixel(5, 5), kBackground);    // the picture is not drawn
  EXPECT_TRUE(InSession(g));
}

TEST_F(Session, APrivilegeChangeIsNotEchoedToTheGuestThatSentIt) {
  SCopy host("H"), b("B");
  // The raw peer joins first and becomes id 2; B then becomes id 3.
  SRaw admin(host.Port());
  admin.Send(EncodeHandshake(EHandshake::session));
  admin.Frame(kUserName, EncodeUserName(V(T("admin"))));
  ASSERT_TRUE(Until([&] { return host->Users().size() == 2; }));
  b.Join(host);
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3 && Knows(b, 3); }));
  host->ChangePrivileges(2, kAllPrivileges);
  ASSERT_TRUE(Until([&] { return admin.Has(kOwnPrivileges) && b->FindUser(2)->privileges == kAllPrivileges; }));
  const std::size_t before = admin.Frames().size();

  admin.Frame(kUserPrivileges, EncodeUserPrivileges(3, kCanViewBoard | kCanViewChat));
  ASSERT_TRUE(Until([&] { return b->OwnPrivileges() == (kCanViewBoard | kCanViewChat); }));
  EXPECT_EQ(host->FindUser(3)->privileges, kCanViewBoard | kCanViewChat);
  // A chat line behind it shows that the admin has been sent everything about the change.
  host->SendChat(V(T("flush")));
  ASSERT_TRUE(Until([&] { return admin.Has(kChat); }));
  const auto frames = admin.Frames();
  for (std::size_t i = before; i < frames.size(); ++i) EXPECT_NE(std::get<1>(frames[i]), kUserPrivileges);
}

TEST_F(Session, StrokesGoOutInSegments) {
  SCopy host("H"), a("A");
  a.Join(host);
  ASSERT_TRUE(Until([&] { return Knows(host, 2) && InSession(a); }));
  a->Tool().tool = kToolShapedBrush;
  a->Tool().shape = 14;
  a->StrokeBegin({10, 10});
  // The stroke is 45 points long; its last point is (142, 98), which the wait below checks on the
  // host.
  for (int i = 1; i < 45; ++i) a->StrokeMove({Int16(10 + 3 * i), Int16(10 + 2 * i)});
  a->StrokeEnd();
  ASSERT_TRUE(Until(
      [&] { return host->Board() == a->Board() && host->Board().Pixel(10 + 3 * 44, 10 + 2 * 44) != kBackground; }));
  // Without the draw privilege the tool refuses before drawing anything.
  host->ChangePrivileges(2, kCanViewBoard);
  ASSERT_TRUE(Until([&] { return a->OwnPrivileges() == kCanViewBoard; }));
  // Without kCanDraw, both the stroke and the paste are refused with an alert, and the board keeps
  // its background colour.
  a->StrokeBegin({300, 300});
  a->StrokeEnd();
  EXPECT_EQ(a.rec.alertTexts.back(), "draw");
  EXPECT_EQ(a->Board().Pixel(300, 300), kBackground);
  a->Paste(SMyPicture{1, 1, {0}}, {0, 0});
  EXPECT_EQ(a.rec.alertTexts.back(), "paste graphics");
  EXPECT_EQ(a->Board().Pixel(0, 0), kBackground);
}

}  // namespace
}  // namespace cv::pw
