/*
 * Runs one copy of the shared whiteboard, which is either a host that guests join over TCP or a
 * guest of another host. All transport, timer and posted messages arrive at OnMessage, which
 * dispatches them by object and erases dead connections afterwards; while a message is being
 * handled, members only mark records dead, so loops over connections_ stay valid. On the host,
 * each connection moves through handshake states into a session, a picture transfer matched to a
 * ticket in transfers_, or a go-between that redirects the caller. On a guest, drawings that
 * arrive while a picture is still being fetched wait in held_, so the board keeps the host's
 * order.
 */
#include "whiteboard/whiteboard.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "framework/clock.h"
#include "framework/errors.h"

namespace cv::pw {

namespace {

// Also used as the closing timer's period.
constexpr Uint32 kStrokeTickMs = 500;
constexpr std::int64_t kWatchTickMs = 1000;
// Caps a guest's records on the host, and this copy's own pastes still waiting for a ticket when
// it is a guest.
constexpr std::size_t kMaxTransfersPerGuest = 16;
// Tags of the pictures the host offers of its own (its pastes, the board for a late
// joiner) have the top bit set, so a guest never mistakes them for its own requests.
constexpr Uint32 kHostTagBit = 0x80000000u;
// Caps transfer records plus connections, and is the allowance for callers beyond maxConnections.
constexpr std::size_t kMaxTransfers = 256;

Bytes Text(std::string_view s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Formats the peer's four host bytes as decimal dotted text.
Bytes DottedAddress(const SInternetAddress& a) {
  const std::string s = std::to_string(a.host[0]) + "." + std::to_string(a.host[1]) + "." + std::to_string(a.host[2]) +
                        "." + std::to_string(a.host[3]);
  return Text(s);
}

// Empty when the transport cannot report the address.
Bytes RemoteAddressText(TTransport t) {
  char text[32];
  try {
    const Uint32 n = UTransport::GetRemoteAddressText(t, text, sizeof text);
    return Bytes(reinterpret_cast<const Uint8*>(text), n);
  } catch (const SError&) {
    return {};
  }
}

}  // namespace

// Host side: one record per ticket. An upload record holds the picture's bytes; each
// viewer's download record points at it through `paste`.
struct CMyWhiteboard::STransfer {
  Uint32 id = 0;
  STransferTicket ticket;
  Uint32 paste = 0;  // the transfer id of the paste's upload
  Uint32 owner = 0;  // user id the ticket went to
  bool upload = false;
  // The declared byte count: an upload that exceeds it is abandoned, and one that reaches it is
  // published.
  Uint32 pictureSize = 0;
  SPasteRequest request;  // what viewers are offered, with the owner as sender
  Bytes data;             // the upload's bytes so far
  // Set once a connection presents this ticket; a claimed ticket cannot be claimed again.
  bool connected = false;
  bool complete = false;  // all of the picture is here
  bool live = false;      // an upload connection is attached
  // When the ticket was issued; Watch gives it up if it is still unclaimed after kTicketLifeMs.
  std::int64_t since = 0;
};

// Guest side: a transfer connection of this copy's to its host, fetching a picture
// offered to it or sending one it pasted.
struct CMyWhiteboard::SLink {
  // True when sending this copy's own paste, false when fetching an offered picture.
  bool send = false;
  TransportPtr transport;
  CMyPeerReader reader{true};
  bool shaken = false;  // the host's transfer handshake arrived
  STransferTicket ticket;
  SPasteRequest request;
  Uint32 held = 0;  // the waiting picture this fetch fills
  Bytes data;
  // Bytes of data already sent, when sending.
  std::size_t passed = 0;
  // A piece is out, and the next one waits for msg_ReadyToSend.
  bool waitingReady = false;
  bool dead = false;
  std::int64_t lastActive = 0;
};

struct CMyWhiteboard::SConnection {
  // awaiting*, inSession and the transfer states are used while hosting; the gb* states are for
  // callers reaching this copy while it is a guest elsewhere.
  enum class EState {
    awaitingHandshake,
    awaitingName,
    inSession,
    awaitingTicket,
    uploading,
    downloading,
    gbAwaitingHandshake,
    gbAwaitingName,
    gbAsking,
    gbDiscarding,
    host,  // this copy's own connection to its host
  };
  TransportPtr transport;
  EState state = EState::awaitingHandshake;
  CMyPeerReader reader{true};
  Uint32 userId = 0;
  Bytes name;
  Uint32 privileges = 0;
  Bytes address;
  bool dead = false;
  // Nonzero while the shell is being asked about this caller's redirect; it matches the answer to
  // the caller.
  Uint32 token = 0;
  Uint32 transferId = 0;
  std::size_t passed = 0;
  bool waitingReady = false;
  bool closing = false;  // shutting down once the unsent bytes are out
  std::int64_t lastActive = 0;

  // True for guests that completed the session handshake, whether named yet or not.
  bool HandshakeDone() const { return state == EState::awaitingName || state == EState::inSession; }
};

CMyWhiteboard::CMyWhiteboard(SMyViews views, SMyPrefs prefs, Uint16 port)
    : views_(views), prefs_(std::move(prefs)), port_(port) {
  segmenter_.SetSegmentSize(prefs_.fastConnection ? kFastSegment : kSlowSegment);
  // Clamped so the pen size fits a Uint8 and is never zero; for example, 0 becomes 1 and 300
  // becomes 255.
  tool_.penSize = Uint8(std::clamp<Uint16>(prefs_.penSize, 1, 255));
  ResetUsers();
}

CMyWhiteboard::~CMyWhiteboard() {
  // Transports flush their own pending messages; ours (1000, 1001) go here.
  UMessageSys::Flush(&CMyWhiteboard::OnMessage, this);
}

// Listens on port_ on every local address. The shown address falls back to a fixed text when it
// cannot be read.
void CMyWhiteboard::Start() {
  listener_.reset(UTransport::New(kTransportTCP));
  UTransport::SetMessageHandler(listener_.get(), &CMyWhiteboard::OnMessage, this);
  const SInternetAddress any = SInternetAddress::Any(port_);
  UTransport::Listen(listener_.get(), &any, sizeof any);
  if (views_.board) {
    char text[32];
    Bytes shown = Text("(not available)");
    try {
      const Uint32 n = UTransport::GetLocalAddressText(listener_.get(), text, sizeof text);
      shown.assign(reinterpret_cast<const Uint8*>(text), n);
    } catch (const SError&) {
    }
    views_.board->ShowLocalAddress(shown);
  }
  Status(kStatusHosting);
}

Uint16 CMyWhiteboard::ListeningPort() const {
  if (!listener_) return 0;
  return UTransport::GetLocalAddress(listener_.get()).port;
}

std::size_t CMyWhiteboard::ConnectionCount() const {
  // Counts every live connection, transfer and go-between ones included.
  return std::count_if(connections_.begin(), connections_.end(), [](auto& c) { return !c->dead; });
}

std::size_t CMyWhiteboard::GuestCount() const {
  return std::count_if(connections_.begin(), connections_.end(), [](auto& c) {
    // Counts live session connections, including those still waiting for their handshake; transfer
    // connections are excluded.
    return !c->dead && (c->HandshakeDone() || c->state == SConnection::EState::awaitingHandshake);
  });
}

// Counts open links, own pastes still waiting for a ticket, and pictures queued in held_ but not
// yet drawn.
std::size_t CMyWhiteboard::PendingPictures() const { return links_.size() + ownPastes_.size() + heldPictures_; }

const SMyUser* CMyWhiteboard::FindUser(Uint32 id) const {
  for (const SMyUser& u : users_)
    if (u.id == id) return &u;
  return nullptr;
}

// ---- messages ----

void CMyWhiteboard::OnMessage(void* context, void* object, Uint32 id, const void* data, Uint32 size) {
  // handling_ marks the outermost call. Calls made while another message is being handled leave
  // Sweep to the outer call, so no connection is erased while a caller still holds a reference to
  // it. An SError from any handler is reported instead of propagating.
  auto* self = static_cast<CMyWhiteboard*>(context);
  const bool outer = !self->handling_;
  self->handling_ = true;
  try {
    self->Handle(object, id, data, size);
  } catch (const SError& e) {
    self->ReportError(e);
  }
  if (outer) {
    self->handling_ = false;
    self->Sweep();
  }
}

void CMyWhiteboard::Sweep() {
  std::erase_if(connections_, [](const std::unique_ptr<SConnection>& c) { return c->dead; });
}

void CMyWhiteboard::Handle(void* object, Uint32 id, const void* data, Uint32 size) {
  if (id == msg_RedirectArrived) {
    if (host_) LeaveHost(0);
    Status(kStatusGuestElsewhere);
    return;
  }
  if (id == msg_FollowRedirect) {
    StartConnect(std::string(static_cast<const char*>(data), size));
    return;
  }
  // A closing connection stays until its transport stops reporting that it is disconnecting; the
  // timer stops once none is waiting.
  if (id == msg_Timer && closingTimer_ && object == closingTimer_.get()) {
    bool waiting = false;
    for (auto& c : connections_) {
      if (c->dead || !c->closing) continue;
      if (UTransport::IsDisconnecting(c->transport.get()))
        waiting = true;
      else
        DropConnection(*c);
    }
    if (!waiting) closingTimer_.reset();
    return;
  }
  if (id == msg_Timer && watchTimer_ && object == watchTimer_.get()) {
    Watch();
    return;
  }
  if (id == msg_Timer && strokeTimer_ && object == strokeTimer_.get()) {
    if (auto seg = segmenter_.Flush()) SendStrokeSegment(std::move(*seg));
    return;
  }
  if (listener_ && object == listener_.get()) {
    if (id == msg_ConnectionRequest) AcceptCallers();
    return;
  }
  if (host_ && object == host_->transport.get()) {
    OnHostEvent(id);
    return;
  }
  for (auto& l : links_) {
    if (l->dead || object != l->transport.get()) continue;
    OnLinkEvent(*l, id);
    // Links marked dead by the event are removed at once; the return follows immediately, so the
    // loop's iterator is never used again.
    std::erase_if(links_, [](const std::unique_ptr<SLink>& x) { return x->dead; });
    return;
  }
  for (auto& cp : connections_) {
    SConnection& c = *cp;
    if (c.dead || object != c.transport.get()) continue;
    // Any event counts as activity for Watch's idle check.
    c.lastActive = UClock::Milliseconds();
    switch (id) {
      case msg_DataArrived:
        Receive(c);
        break;
      case msg_ReadyToSend:
        c.waitingReady = false;
        PumpTransfer(c);
        break;
      case msg_ConnectionClosed:
        // Session connections are dropped as guests, with the sound and the user-list update;
        // transfer and go-between connections are just closed.
        if (c.HandshakeDone() || c.state == SConnection::EState::awaitingHandshake)
          DropGuest(c);
        else
          DropConnection(c);
        break;
      default:
        break;
    }
    return;
  }
}

// ---- host side ----

void CMyWhiteboard::AcceptCallers() {
  // Accepts every waiting caller in one go. A host sets new callers to awaitingHandshake. A copy
  // that is a guest elsewhere acts as a go-between and sends its session handshake first.
  for (;;) {
    SInternetAddress peer;
    Uint32 psize = sizeof peer;
    TransportPtr t(UTransport::Accept(listener_.get(), &peer, &psize));
    if (!t) return;
    // Callers beyond the maximum are closed at once, unless a ticket is out: the caller
    // may be bringing a picture, and a guest beyond the maximum is still refused when
    // its handshake shows what it is.
    if (role_ == ERole::host && (SessionCount() >= prefs_.maxConnections && !TicketsOutstanding())) continue;
    // A hard cap on all connections. A refused caller is released when t goes out of scope.
    if (ConnectionCount() >= prefs_.maxConnections + kMaxTransfers) continue;
    auto c = std::make_unique<SConnection>();
    c->transport = std::move(t);
    c->userId = nextUserId_++;
    // When Accept reports an address shorter than SInternetAddress, no text is stored.
    c->address = psize >= sizeof peer ? DottedAddress(peer) : Bytes{};
    c->lastActive = UClock::Milliseconds();
    UTransport::SetMessageHandler(c->transport.get(), &CMyWhiteboard::OnMessage, this);
    if (role_ == ERole::host) {
      // The first caller of an idle host turns the status to connected.
      if (GuestCount() == 0) Status(kStatusConnected);
      c->state = SConnection::EState::awaitingHandshake;
    } else {
      c->state = SConnection::EState::gbAwaitingHandshake;
      const Bytes hs = EncodeHandshake(EHandshake::session);
      UTransport::Send(c->transport.get(), hs.data(), Uint32(hs.size()));
    }
    connections_.push_back(std::move(c));
  }
}

// Reads into a 16384-byte buffer until Receive returns 0, feeding the reader repeatedly because
// one read can hold several items. A state change mid-buffer applies to the bytes after it: for
// example, a ticket followed by picture bytes sends the rest of the read to OnTransferData.
// Discarding and downloading connections ignore what arrives.
void CMyWhiteboard::Receive(SConnection& c) {
  Uint8 buf[16384];
  while (!c.dead) {
    const Uint32 n = UTransport::Receive(c.transport.get(), buf, sizeof buf);
    if (n == 0) return;
    std::size_t at = 0;
    while (at < n && !c.dead) {
      if (c.state == SConnection::EState::uploading) {
        OnTransferData(c, buf + at, n - at);
        break;
      }
      if (c.state == SConnection::EState::gbDiscarding || c.state == SConnection::EState::downloading) break;
      const auto r = c.reader.Feed(buf + at, n - at);
      at += r.used;
      if (r.item == CMyPeerReader::EItem::handshake) {
        OnHandshake(c, r.handshake);
      } else if (r.item == CMyPeerReader::EItem::message) {
        switch (c.state) {
          case SConnection::EState::awaitingName:
          case SConnection::EState::inSession:
            OnGuestMessage(c, r.message);
            break;
          case SConnection::EState::gbAwaitingName:
          case SConnection::EState::gbAsking:
            OnGoBetweenMessage(c, r.message);
            break;
          case SConnection::EState::awaitingTicket:
            OnTransferMessage(c, r.message);
            break;
          default:
            break;
        }
      }
    }
  }
}

void CMyWhiteboard::OnHandshake(SConnection& c, EHandshake h) {
  using S = SConnection::EState;
  // A go-between caller must open with a session handshake.
  if (c.state == S::gbAwaitingHandshake) {
    if (h != EHandshake::session) return DropConnection(c);
    c.state = S::gbAwaitingName;
    return;
  }
  if (c.state != S::awaitingHandshake) return;
  // A transfer handshake is answered in kind and then waits for a ticket; the watch timer is
  // started so that an idle connection times out.
  if (h == EHandshake::transfer) {
    const Bytes hs = EncodeHandshake(EHandshake::transfer);
    UTransport::Send(c.transport.get(), hs.data(), Uint32(hs.size()));
    c.state = S::awaitingTicket;
    if (!watchTimer_) watchTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kWatchTickMs, true));
    return;
  }
  if (h != EHandshake::session) return DropConnection(c);
  // Checked before this connection's state changes, so it does not count itself.
  if (SessionCount() >= prefs_.maxConnections) return DropConnection(c);
  const Bytes hs = EncodeHandshake(EHandshake::session);
  UTransport::Send(c.transport.get(), hs.data(), Uint32(hs.size()));
  // The new guest is sent its own privileges, then the host's name and privileges, then every
  // in-session user's, all before it sends its name.
  Sound(kSoundGuestJoined);
  c.privileges = prefs_.defaultPrivileges;
  c.state = S::awaitingName;
  SendToGuest(c, kHostId, kOwnPrivileges, View(EncodeOwnPrivileges(c.privileges)));
  SendToGuest(c, kHostId, kUserName, View(EncodeUserName(View(prefs_.name))));
  SendToGuest(c, kHostId, kUserPrivileges, View(EncodeUserPrivileges(kHostId, kAllPrivileges)));
  for (auto& o : connections_) {
    if (o.get() == &c || o->dead || o->state != S::inSession) continue;
    SendToGuest(c, o->userId, kUserName, View(EncodeUserName(View(o->name))));
    SendToGuest(c, o->userId, kUserPrivileges, View(EncodeUserPrivileges(o->userId, o->privileges)));
  }
}

void CMyWhiteboard::OnGuestMessage(SConnection& c, const SPeerMessage& m) {
  using S = SConnection::EState;
  // The first message must be the guest's name; only then is the guest added to users_, announced
  // and sent the board. Drawing, chat, privilege and paste requests are gated by the sender's
  // privileges, and a request without the privilege is ignored rather than dropping the guest.
  if (!CheckBody(m.type, m.body, false)) return DropGuest(c);
  if (c.state == S::awaitingName) {
    if (m.type != kUserName) return DropGuest(c);
    DecodeUserName(m.body, c.name);
    c.state = S::inSession;
    users_.push_back({c.userId, c.name, c.privileges, c.address, false});
    UsersChanged();
    const Bytes name = EncodeUserName(View(c.name));
    const Bytes privs = EncodeUserPrivileges(c.userId, c.privileges);
    for (auto& o : connections_) {
      // Guests still waiting for their name are told too, because their list was sent at handshake
      // time.
      if (o.get() == &c || o->dead || !o->HandshakeDone()) continue;
      SendToGuest(*o, c.userId, kUserName, View(name));
      SendToGuest(*o, c.userId, kUserPrivileges, View(privs));
    }
    SendBoardTo(c);
    return;
  }
  if (IsDrawingType(m.type)) {
    if (!(c.privileges & kCanDraw)) return;
    SDrawing d;
    if (!DecodeDrawing(m.type, m.body, d)) return DropGuest(c);
    ApplyDrawing(c.userId, d);
    RelayDrawing(c.userId, m.type, m.body, &c);
    return;
  }
  switch (m.type) {
    case kChat: {
      if (!(c.privileges & kCanWriteChat)) return;
      Bytes text;
      DecodeChatText(m.body, text);
      const Bytes line = FormatChatLine(View(c.name), View(text));
      AppendChat(line, true);
      const Bytes body = EncodeChat(View(line));
      for (auto& o : connections_)
        if (o.get() != &c && !o->dead && o->HandshakeDone() && (o->privileges & kCanViewChat))
          SendToGuest(*o, c.userId, kChat, View(body));
      return;
    }
    case kUserName: {
      DecodeUserName(m.body, c.name);
      for (SMyUser& u : users_)
        if (u.id == c.userId) u.name = c.name;
      UsersChanged();
      const Bytes body = EncodeUserName(View(c.name));
      for (auto& o : connections_)
        if (o.get() != &c && !o->dead && o->HandshakeDone()) SendToGuest(*o, c.userId, kUserName, View(body));
      return;
    }
    case kUserPrivileges: {
      if (!(c.privileges & kCanChangePrivileges)) return;
      Uint32 target = 0, privs = 0;
      DecodeUserPrivileges(m.body, target, privs);
      if (target == c.userId) return;  // nobody raises their own privileges
      ApplyPrivilegeChange(c.userId, target, privs);
      return;
    }
    case kPasteRequest: {
      if (!(c.privileges & kCanPaste)) return;
      SPasteRequest req;
      DecodePasteRequest(m.body, req);
      // Counts every record owned by this guest, uploads and downloads alike.
      const std::size_t held =
          std::count_if(transfers_.begin(), transfers_.end(), [&](auto& t) { return t->owner == c.userId; });
      // A picture we would not draw, or more than a guest may have on the way, is
      // refused by giving no ticket; the session goes on.
      if (!IsAcceptablePaste(req) || held >= kMaxTransfersPerGuest ||
          transfers_.size() + connections_.size() + 1 > kMaxTransfers)
        return;
      STransfer& up = NewUpload(c.userId, req);
      // The ticket goes back with the guest's own tag, so the guest can match it to its paste.
      SendToGuest(c, kHostId, kPasteTicket, View(EncodePasteTicket(up.ticket, req.tag)));
      return;
    }
    default:
      return;  // 40, 41 and unknown types
  }
}

void CMyWhiteboard::ApplyPrivilegeChange(Uint32 requester, Uint32 target, Uint32 privileges) {
  // Only an in-session target changes, and bits outside kAllPrivileges are masked off. The target
  // hears its new set as kOwnPrivileges; the others, except the requester, hear kUserPrivileges
  // with the requester as sender.
  privileges &= kAllPrivileges;
  SConnection* t = nullptr;
  for (auto& o : connections_)
    if (!o->dead && o->state == SConnection::EState::inSession && o->userId == target) t = o.get();
  if (!t) return;
  // Computed before the assignment, since it compares against the old set.
  const bool gainsView = (privileges & kCanViewBoard) && !(t->privileges & kCanViewBoard);
  t->privileges = privileges;
  for (SMyUser& u : users_)
    if (u.id == target) u.privileges = privileges;
  UsersChanged();
  SendToGuest(*t, kHostId, kOwnPrivileges, View(EncodeOwnPrivileges(privileges)));
  const Bytes body = EncodeUserPrivileges(target, privileges);
  // The requester already shows the change; it is never echoed back to it.
  for (auto& o : connections_)
    if (o.get() != t && o->userId != requester && !o->dead && o->HandshakeDone())
      SendToGuest(*o, requester, kUserPrivileges, View(body));
  // Someone who may see the board again gets it as it is now.
  if (gainsView) SendBoardTo(*t);
}

void CMyWhiteboard::RelayDrawing(Uint32 sender, Uint16 type, ByteView body, const SConnection* except) {
  // Encodes once and sends the same frame to every handshaken viewer with kCanViewBoard, skipping
  // except.
  const Bytes frame = EncodeFrame(sender, type, body);
  for (auto& o : connections_) {
    if (o.get() == except || o->dead || !o->HandshakeDone() || !(o->privileges & kCanViewBoard)) continue;
    UTransport::Send(o->transport.get(), frame.data(), Uint32(frame.size()));
  }
}

void CMyWhiteboard::SendToGuest(SConnection& c, Uint32 sender, Uint16 type, ByteView body) {
  const Bytes frame = EncodeFrame(sender, type, body);
  UTransport::Send(c.transport.get(), frame.data(), Uint32(frame.size()));
}

void CMyWhiteboard::DropGuest(SConnection& c) {
  if (c.dead) return;
  // Releases the transport and ends this guest's unclaimed tickets. If the guest was in session,
  // viewers are told and it leaves users_. When a host's last guest goes, the user list goes back
  // to the host alone.
  const bool wasInSession = c.state == SConnection::EState::inSession;
  const Uint32 id = c.userId, privileges = c.privileges;
  c.dead = true;
  c.transport.reset();
  Sound(kSoundEnded);
  // Ids are gathered first because EndTransfer erases from transfers_. Claimed transfers end with
  // their own connections.
  std::vector<Uint32> unused;
  for (auto& t : transfers_)
    if (t->owner == id && !t->connected) unused.push_back(t->id);
  for (Uint32 t : unused) EndTransfer(t);
  if (wasInSession) {
    // The departure goes the way of a drawing of the leaver's.
    if (privileges & kCanDraw) RelayDrawing(id, kUserLeft, View(EncodeUserLeft()), nullptr);
    std::erase_if(users_, [&](const SMyUser& u) { return u.id == id; });
    UsersChanged();
  }
  if (role_ == ERole::host && GuestCount() == 0) {
    ResetUsers();
    Status(kStatusHosting);
  }
}

void CMyWhiteboard::DropConnection(SConnection& c) {
  if (c.dead) return;
  // Withdraws any pending redirect question and ends the connection's transfer; the record itself
  // is erased later by Sweep.
  if (c.token && views_.shell) views_.shell->CloseRedirectIncoming(c.token);
  c.dead = true;
  c.transport.reset();
  if (c.transferId) EndTransfer(c.transferId);
}

void CMyWhiteboard::DropAllGuests() {
  for (auto& c : connections_) {
    if (c->dead) continue;
    if (c->HandshakeDone() || c->state == SConnection::EState::awaitingHandshake)
      DropGuest(*c);
    else
      DropConnection(*c);
  }
  // Sweeps only when not inside a handler; otherwise OnMessage sweeps on its way out.
  if (!handling_) Sweep();
}

// ---- go-between ----

void CMyWhiteboard::OnGoBetweenMessage(SConnection& c, const SPeerMessage& m) {
  using S = SConnection::EState;
  // A caller reached a copy that is itself a guest. Once the caller names itself, it is told the
  // host is elsewhere, then redirected, refused or held while the shell asks, as redirectPolicy
  // says.
  if (c.state != S::gbAwaitingName) return;  // asking: what the caller sends is discarded
  if (m.type != kUserName || !DecodeUserName(m.body, c.name)) return DropConnection(c);
  SendToGuest(c, kHostId, kGuestElsewhere, View(EncodeGuestElsewhere()));
  switch (prefs_.redirectPolicy) {
    case kRedirectAllow:
      return SendRedirect(c);
    case kRedirectDeny:
      return DropConnection(c);
    default:
      c.state = S::gbAsking;
      c.token = nextToken_++;
      if (views_.shell)
        views_.shell->ConfirmRedirectIncoming(c.token, c.name);
      else
        DropConnection(c);  // nobody to ask
  }
}

void CMyWhiteboard::SendRedirect(SConnection& c) {
  // Points the caller at this copy's host; after that, whatever the caller sends is discarded. The
  // token is cleared so a late answer no longer matches.
  SRedirect r;
  r.name = prefs_.name;
  r.address = host_ ? RemoteAddressText(host_->transport.get()) : Bytes{};
  SendToGuest(c, kHostId, kRedirect, View(EncodeRedirect(r)));
  c.state = SConnection::EState::gbDiscarding;
  c.token = 0;
}

void CMyWhiteboard::AnswerRedirectIncoming(Uint32 token, bool allow, bool dontAskAgain) {
  // dontAskAgain makes this answer the policy for later callers. Each connection still asking with
  // this token is answered, and an error on one is reported without stopping the rest.
  if (dontAskAgain) prefs_.redirectPolicy = allow ? kRedirectAllow : kRedirectDeny;
  for (auto& c : connections_) {
    if (c->dead || c->token != token || c->state != SConnection::EState::gbAsking) continue;
    try {
      if (allow)
        SendRedirect(*c);
      else
        DropConnection(*c);
    } catch (const SError& e) {
      ReportError(e);
    }
  }
  if (!handling_) Sweep();
}

// ---- transfers, host side ----
//
// A guest that pastes uploads its picture over its own transfer connection; when all
// of it is here the host draws it and offers it to every viewer (type 50 with the
// paster as sender, then a ticket), and each viewer fetches it over a connection of
// its own. A late joiner is offered the whole board the same way.

CMyWhiteboard::STransfer& CMyWhiteboard::NewUpload(Uint32 owner, const SPasteRequest& req) {
  // The ticket is the id plus two words from rng_. paste equals the record's own id, so downloads
  // of it point back here. Starts the watch timer so an unclaimed ticket expires.
  auto t = std::make_unique<STransfer>();
  t->id = nextTransferId_++;
  t->ticket = {t->id, Uint32(rng_.Draw(INT_MIN, INT_MAX)), Uint32(rng_.Draw(INT_MIN, INT_MAX))};
  t->paste = t->id;
  t->owner = owner;
  t->upload = true;
  t->pictureSize = req.pictureSize;
  t->request = req;
  t->since = UClock::Milliseconds();
  STransfer& ref = *t;
  transfers_.push_back(std::move(t));
  if (!watchTimer_) watchTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kWatchTickMs, true));
  return ref;
}

void CMyWhiteboard::OfferPicture(const STransfer& up, SConnection& to) {
  // Creates the viewer's download record and sends it the paste request, then a ticket, both with
  // the paster as sender; the guest matches the ticket to the request by tag.
  auto t = std::make_unique<STransfer>();
  t->id = nextTransferId_++;
  t->ticket = {t->id, Uint32(rng_.Draw(INT_MIN, INT_MAX)), Uint32(rng_.Draw(INT_MIN, INT_MAX))};
  t->paste = up.paste;
  t->owner = to.userId;
  t->pictureSize = up.pictureSize;
  t->since = UClock::Milliseconds();
  const Uint32 sender = up.owner;
  SendToGuest(to, sender, kPasteRequest, View(EncodePasteRequest(up.request)));
  SendToGuest(to, sender, kPasteTicket, View(EncodePasteTicket(t->ticket, up.request.tag)));
  transfers_.push_back(std::move(t));
}

void CMyWhiteboard::PublishPaste(STransfer& up) {
  SMyPicture picture;
  // A picture that does not decode abandons the whole paste. Otherwise it is drawn here and
  // offered to every in-session viewer except its paster.
  if (!DecodePicture(up.request, View(up.data), picture)) return AbandonPaste(up.paste);
  up.complete = true;
  const SPoint at = PastePlacement(up.request);
  const SArea changed = board_.PutPicture(picture, at.x, at.y);
  if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
  for (auto& o : connections_)
    if (!o->dead && o->state == SConnection::EState::inSession && o->userId != up.owner &&
        (o->privileges & kCanViewBoard))
      OfferPicture(up, *o);
}

void CMyWhiteboard::SendBoardTo(SConnection& c) {
  // A blank board is not sent. The snapshot becomes a host paste at 0,0 that is already complete
  // and claimed, so only the joiner's download ticket is outstanding.
  if (!(c.privileges & kCanViewBoard) || board_.IsBlank()) return;
  const SMyPicture board = board_.Snapshot();
  STransfer& up = NewUpload(kHostId, MakePasteRequest(kHostTagBit | nextPasteTag_++, board, 0, 0));
  up.data = EncodePicture(board);
  up.complete = true;
  up.connected = true;
  OfferPicture(up, c);
}

void CMyWhiteboard::OnTransferMessage(SConnection& c, const SPeerMessage& m) {
  STransferTicket t;
  // The first message must be a ticket equal to an unclaimed one; an unknown or repeated ticket
  // closes the connection. Downloads start sending at once, while uploads wait for data.
  if (m.type != kTransferTicket || !DecodeTransferTicket(m.body, t)) return DropConnection(c);
  for (auto& tr : transfers_) {
    if (tr->connected || !(tr->ticket == t)) continue;
    tr->connected = true;
    tr->live = tr->upload;
    c.transferId = tr->id;
    c.state = tr->upload ? SConnection::EState::uploading : SConnection::EState::downloading;
    if (!tr->upload) PumpTransfer(c);
    return;
  }
  DropConnection(c);
}

void CMyWhiteboard::OnTransferData(SConnection& c, const Uint8* data, std::size_t size) {
  STransfer* up = nullptr;
  for (auto& t : transfers_)
    if (t->id == c.transferId) up = t.get();
  // Data for a finished or vanished upload closes the connection.
  if (!up || up->complete) return DropConnection(c);
  const std::size_t room = up->pictureSize - up->data.size();
  // More bytes than declared: the picture lied about itself and is not drawn.
  if (size > room) {
    // paste is read first because DropConnection ends the incomplete upload, which abandons the
    // paste and frees up.
    const Uint32 paste = up->paste;
    DropConnection(c);
    return AbandonPaste(paste);
  }
  up->data.append(data, size);
  c.passed = up->data.size();
  // On the last byte the paste is published and the connection is closed.
  if (up->data.size() == up->pictureSize) {
    PublishPaste(*up);
    FinishTransfer(c);
  }
}

void CMyWhiteboard::FinishTransfer(SConnection& c) {
  // The transport says nothing more once it has shut down, so the record goes as soon
  // as the last bytes are out: at once, or when the closing timer finds it drained.
  UTransport::StartDisconnect(c.transport.get());
  // The transport already shut down completely, so no further message will come; drop the
  // connection now.
  if (!UTransport::IsDisconnecting(c.transport.get())) return DropConnection(c);
  c.closing = true;
  if (!closingTimer_) closingTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kStrokeTickMs, true));
}

void CMyWhiteboard::PumpTransfer(SConnection& c) {
  // Sends one piece of at most kTransferPiece bytes of the upload, then waits for ready-to-send
  // before the next. If the piece size were 4096, a 10000-byte picture would go as 4096, 4096 and
  // 1808. The connection closes once passed reaches pictureSize.
  if (c.dead || c.closing || c.state != SConnection::EState::downloading || c.waitingReady) return;
  const STransfer* mine = nullptr;
  for (auto& t : transfers_)
    if (t->id == c.transferId) mine = t.get();
  // The download's record or its upload is gone, which means the paste was abandoned.
  if (!mine) return DropConnection(c);
  const STransfer* up = nullptr;
  for (auto& t : transfers_)
    if (t->upload && t->paste == mine->paste) up = t.get();
  if (!up) return DropConnection(c);
  if (c.passed < up->data.size()) {
    const std::size_t n = std::min(kTransferPiece, up->data.size() - c.passed);
    UTransport::Send(c.transport.get(), up->data.data() + c.passed, Uint32(n));
    c.passed += n;
    c.waitingReady = true;
    UTransport::NotifyReadyToSend(c.transport.get());
    return;
  }
  if (c.passed == up->pictureSize) FinishTransfer(c);
}

void CMyWhiteboard::EndTransfer(Uint32 id) {
  // An upload that ends incomplete abandons its paste and every download of it. A complete upload
  // is only marked not live, and a download record is erased; finished uploads that no viewer
  // still needs are then pruned.
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](auto& t) { return t->id == id; });
  if (it == transfers_.end()) return;
  if ((*it)->upload && !(*it)->complete) return AbandonPaste((*it)->paste);  // stopped short
  if ((*it)->upload)
    (*it)->live = false;
  else
    transfers_.erase(it);
  PruneTransfers();
}

// Drops every record and connection of one paste.
void CMyWhiteboard::AbandonPaste(Uint32 paste) {
  // Ids are collected before erasing, so the connections using them can still be found.
  std::vector<Uint32> ids;
  for (auto& t : transfers_)
    if (t->paste == paste) ids.push_back(t->id);
  std::erase_if(transfers_, [&](auto& t) { return t->paste == paste; });
  for (auto& c : connections_)
    if (!c->dead && c->transferId && std::find(ids.begin(), ids.end(), c->transferId) != ids.end()) DropConnection(*c);
}

// A finished picture stays while some viewer may still fetch it.
void CMyWhiteboard::PruneTransfers() {
  // Keeps uploads that are incomplete or still live; a complete upload goes once no download
  // record of the same paste remains.
  std::erase_if(transfers_, [&](const std::unique_ptr<STransfer>& up) {
    if (!up->upload || !up->complete || up->live) return false;
    return std::none_of(transfers_.begin(), transfers_.end(),
                        [&](auto& t) { return !t->upload && t->paste == up->paste; });
  });
}

bool CMyWhiteboard::TicketsOutstanding() const {
  return std::any_of(transfers_.begin(), transfers_.end(), [](auto& t) { return !t->connected; });
}

std::size_t CMyWhiteboard::SessionCount() const {
  return std::count_if(connections_.begin(), connections_.end(),
                       [](auto& c) { return !c->dead && c->HandshakeDone(); });
}

// Once a second while pictures are on the way: stalled transfer connections, unused
// tickets and a guest's unanswered requests are given up.
void CMyWhiteboard::Watch() {
  using S = SConnection::EState;
  const std::int64_t now = UClock::Milliseconds();
  for (auto& c : connections_)
    if (!c->dead && !c->closing &&
        (c->state == S::awaitingTicket || c->state == S::uploading || c->state == S::downloading) &&
        now - c->lastActive > kTransferIdleMs)
      DropConnection(*c);
  // Expired tickets are collected first, because AbandonPaste erases many records at once; the
  // find below skips ids already removed that way.
  std::vector<Uint32> stale;
  for (auto& t : transfers_)
    if (!t->connected && now - t->since > kTicketLifeMs) stale.push_back(t->id);
  for (Uint32 id : stale) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](auto& t) { return t->id == id; });
    if (it == transfers_.end()) continue;
    if ((*it)->upload)
      AbandonPaste((*it)->paste);
    else
      transfers_.erase(it);
  }
  PruneTransfers();
  // Own pastes that got no ticket in time are forgotten; the picture stays on this board only.
  std::erase_if(ownPastes_, [&](const SOwnPaste& p) { return now - p.since > kTicketLifeMs; });
  for (auto& l : links_)
    if (!l->dead && now - l->lastActive > kTransferIdleMs) EndLink(*l, true);
  std::erase_if(links_, [](const std::unique_ptr<SLink>& x) { return x->dead; });
  const bool waiting = std::any_of(connections_.begin(), connections_.end(), [](auto& c) {
    return !c->dead && (c->state == S::awaitingTicket || c->state == S::uploading || c->state == S::downloading);
  });
  // The timer stops once nothing it watches remains; the next transfer restarts it.
  if (!waiting && transfers_.empty() && links_.empty() && ownPastes_.empty()) watchTimer_.reset();
}

// ---- transfers, guest side ----

void CMyWhiteboard::OnPasteOffer(const SPeerMessage& m) {
  // Rejects offers that fail to decode or are not acceptable. An accepted picture reserves its
  // place in held_ now, so drawings that arrive after it wait. The link has no ticket yet and
  // waits in links_ until OnPasteTicket matches its tag.
  SPasteRequest req;
  if (!DecodePasteRequest(m.body, req) || !IsAcceptablePaste(req)) return;  // not a picture we draw
  SHeld h;
  h.picture = nextHeldId_++;
  h.sender = m.sender;
  h.at = PastePlacement(req);
  held_.push_back(std::move(h));
  ++heldPictures_;
  auto l = std::make_unique<SLink>();
  l->request = req;
  l->held = held_.back().picture;
  l->lastActive = UClock::Milliseconds();
  links_.push_back(std::move(l));  // waits for its ticket
  if (!watchTimer_) watchTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kWatchTickMs, true));
}

void CMyWhiteboard::OnPasteTicket(const SPeerMessage& m) {
  STransferTicket t;
  Uint32 tag = 0;
  // A ticket goes first to a waiting fetch with the same tag. Otherwise it goes to one of this
  // copy's own pastes, but only when the host itself is the sender, and that paste becomes a
  // sending link.
  if (!DecodePasteTicket(m.body, t, tag)) return;
  for (auto& l : links_) {
    if (l->dead || l->transport || l->send || l->request.tag != tag) continue;
    l->ticket = t;
    // The link is moved out, its emptied slot erased, and StartLink lists it again; the function
    // returns at once, so the loop's iterator is not reused.
    std::unique_ptr<SLink> mine = std::move(l);
    std::erase_if(links_, [](const std::unique_ptr<SLink>& x) { return !x; });
    return StartLink(std::move(mine));
  }
  auto own = std::find_if(ownPastes_.begin(), ownPastes_.end(), [&](const SOwnPaste& p) { return p.tag == tag; });
  if (own == ownPastes_.end() || m.sender != kHostId) return;
  auto l = std::make_unique<SLink>();
  l->send = true;
  l->ticket = t;
  l->data = std::move(own->data);
  ownPastes_.erase(own);
  StartLink(std::move(l));
}

void CMyWhiteboard::StartLink(std::unique_ptr<SLink> l) {
  // Opens a transfer connection to the host's address on hostPort_. The link is listed before
  // connecting, so any failure, including no known address, ends it through EndLink and marks its
  // held picture failed.
  l->lastActive = UClock::Milliseconds();
  const Bytes address = host_ ? RemoteAddressText(host_->transport.get()) : Bytes{};
  SLink& ref = *l;
  links_.push_back(std::move(l));
  try {
    if (address.empty()) UError::Raise(errClassNetwork, errRefused);
    ref.transport.reset(UTransport::New(kTransportTCP));
    UTransport::SetMessageHandler(ref.transport.get(), &CMyWhiteboard::OnMessage, this);
    const SInternetNameAddress target = SInternetNameAddress::Make(
        std::string_view(reinterpret_cast<const char*>(address.data()), address.size()), hostPort_);
    UTransport::StartConnect(ref.transport.get(), &target, target.Size());
  } catch (const SError&) {
    EndLink(ref, true);
  }
}

void CMyWhiteboard::OnLinkEvent(SLink& l, Uint32 id) {
  l.lastActive = UClock::Milliseconds();
  switch (id) {
    case msg_ConnectionEstablished: {
      // The transfer handshake and the ticket go out in one send, and a sender starts pumping at
      // once.
      Bytes out = EncodeHandshake(EHandshake::transfer);
      out += EncodeFrame(kHostId, kTransferTicket, View(EncodeTransferTicket(l.ticket)));
      UTransport::Send(l.transport.get(), out.data(), Uint32(out.size()));
      if (l.send) PumpLink(l);
      return;
    }
    case msg_ReadyToSend:
      l.waitingReady = false;
      PumpLink(l);
      return;
    case msg_DataArrived: {
      Uint8 buf[16384];
      while (!l.dead) {
        const Uint32 n = UTransport::Receive(l.transport.get(), buf, sizeof buf);
        if (n == 0) return;
        std::size_t at = 0;
        // Until the host's handshake arrives, bytes go to the reader; whatever follows the
        // handshake in the same read is picture data.
        if (!l.shaken) {
          const auto r = l.reader.Feed(buf, n);
          at = r.used;
          if (r.item == CMyPeerReader::EItem::handshake) {
            if (r.handshake != EHandshake::transfer) return EndLink(l, true);
            l.shaken = true;
          }
        }
        if (at >= n || l.send) continue;  // a sender expects nothing but the handshake
        if (n - at > l.request.pictureSize - l.data.size()) return EndLink(l, true);  // more than declared
        l.data.append(buf + at, n - at);
        // The full picture ends the link as a success.
        if (l.data.size() == l.request.pictureSize) return EndLink(l, false);
      }
      return;
    }
    case msg_ConnectionFailed:
    case msg_ConnectionClosed:
      // A fetch that closes here has always failed, since a success already ended the link; a
      // sender fails only if bytes were still unsent.
      return EndLink(l, !l.send || l.passed < l.data.size());
    default:
      return;
  }
}

void CMyWhiteboard::PumpLink(SLink& l) {
  // Paces pieces toward the host the same way PumpTransfer does toward a guest.
  if (l.dead || !l.send || l.waitingReady) return;
  if (l.passed >= l.data.size()) return;  // the host hangs up once it has it all
  const std::size_t n = std::min(kTransferPiece, l.data.size() - l.passed);
  UTransport::Send(l.transport.get(), l.data.data() + l.passed, Uint32(n));
  l.passed += n;
  l.waitingReady = true;
  UTransport::NotifyReadyToSend(l.transport.get());
}

// A link is done: a fetched picture takes its place in the queue (or gives it up), and
// whatever waited behind it is drawn.
void CMyWhiteboard::EndLink(SLink& l, bool failed) {
  if (l.dead) return;
  l.dead = true;
  l.transport.reset();
  if (l.send || !l.held) return;
  for (SHeld& h : held_) {
    if (h.picture != l.held) continue;
    // A picture that arrived but does not decode also counts as failed.
    h.failed = failed || !DecodePicture(l.request, View(l.data), h.pixels);
    h.ready = !h.failed;
  }
  DrainHeld();
}

void CMyWhiteboard::HoldOrDraw(Uint32 sender, SDrawing d) {
  // With nothing waiting, a drawing applies at once; otherwise it queues behind the pictures so
  // the board keeps the host's order.
  if (held_.empty()) return ApplyDrawing(sender, d);
  SHeld h;
  h.sender = sender;
  h.drawing = std::move(d);
  held_.push_back(std::move(h));
  // Too much waiting behind a picture: give the picture up rather than the memory.
  while (held_.size() > kMaxHeldDrawings) {
    for (auto& l : links_)
      if (!l->dead && l->held == held_.front().picture) {
        EndLink(*l, true);
        break;
      }
    // EndLink has marked a fetched picture failed; a held picture with no link left is marked
    // here, so DrainHeld can move past it.
    if (!held_.empty() && held_.front().picture && !held_.front().ready) held_.front().failed = true;
    DrainHeld();
  }
}

void CMyWhiteboard::DrainHeld() {
  // Handles entries from the front until it meets a picture still being fetched. Drawings are
  // applied, failed pictures are dropped and ready ones are drawn at their placement; each picture
  // lowers heldPictures_ by one.
  while (!held_.empty()) {
    SHeld& h = held_.front();
    if (h.picture && !h.ready && !h.failed) return;
    if (!h.picture) {
      ApplyDrawing(h.sender, h.drawing);
    } else {
      --heldPictures_;
      if (h.ready) {
        const SArea changed = board_.PutPicture(h.pixels, h.at.x, h.at.y);
        if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
      }
    }
    held_.pop_front();
  }
}

// Leaving the host: pictures still on the way are given up, the drawing behind them
// is drawn.
void CMyWhiteboard::DropPending() {
  for (auto& l : links_) {
    l->dead = true;
    l->transport.reset();
  }
  links_.clear();
  ownPastes_.clear();
  // Marked failed rather than erased, so the drawings queued behind them still apply.
  for (SHeld& h : held_)
    if (h.picture && !h.ready) h.failed = true;
  DrainHeld();
}

void CMyWhiteboard::Paste(const SMyPicture& picture, SPoint at) {
  if (!(ownPrivileges_ & kCanPaste)) return Alert(kAlertNotAllowed, "paste graphics");
  // A picture whose pixel count does not match its size is ignored.
  if (picture.Empty() || picture.pixels.size() != std::size_t(picture.width) * std::size_t(picture.height)) return;
  // Larger than the board: only the part that can show is carried.
  SMyPicture p;
  p.width = std::min(picture.width, kMaxPictureSide);
  p.height = std::min(picture.height, kMaxPictureSide);
  p.pixels.resize(std::size_t(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    std::copy_n(picture.pixels.begin() + std::ptrdiff_t(y) * picture.width, p.width,
                p.pixels.begin() + std::ptrdiff_t(y) * p.width);
  const SArea changed = board_.PutPicture(p, at.x, at.y);
  if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
  // A guest in session keeps the encoded picture and asks the host for a ticket, with at most
  // kMaxTransfersPerGuest waiting at once. A host with viewers publishes the picture directly as a
  // host paste.
  if (role_ == ERole::guest) {
    if (guestState_ != EGuestState::inSession || ownPastes_.size() >= kMaxTransfersPerGuest) return;
    // Guest tags keep the top bit clear, so they never match a host tag.
    const Uint32 tag = nextPasteTag_++ & ~kHostTagBit;
    ownPastes_.push_back({tag, EncodePicture(p), UClock::Milliseconds()});
    if (!watchTimer_) watchTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kWatchTickMs, true));
    SendToHost(kPasteRequest, View(EncodePasteRequest(MakePasteRequest(tag, p, at.x, at.y))));
    return;
  }
  const bool viewers = std::any_of(connections_.begin(), connections_.end(), [](auto& o) {
    return !o->dead && o->state == SConnection::EState::inSession && (o->privileges & kCanViewBoard);
  });
  if (!viewers) return;
  STransfer& up = NewUpload(kHostId, MakePasteRequest(kHostTagBit | nextPasteTag_++, p, at.x, at.y));
  up.data = EncodePicture(p);
  up.connected = true;
  PublishPaste(up);
}

// ---- guest side ----

void CMyWhiteboard::Connect(std::string_view address) {
  try {
    StartConnect(std::string(address));
  } catch (const SError& e) {
    ReportError(e);
  }
}

void CMyWhiteboard::StartConnect(const std::string& address) {
  // Leaves any current host and drops all guests before becoming a guest at address, cut to 254
  // characters. The port is connectPort_, else port_, else kDefaultPort. When set, the firewall
  // override decides whether a firewall is used, and an empty override means a direct connection.
  // If the connection cannot start, the copy goes back to hosting and the error propagates.
  if (host_) LeaveHost(0);
  DropAllGuests();
  triedAddress_ = address.substr(0, 254);
  auto c = std::make_unique<SConnection>();
  c->state = SConnection::EState::host;
  c->transport.reset(UTransport::New(kTransportTCP));
  UTransport::SetMessageHandler(c->transport.get(), &CMyWhiteboard::OnMessage, this);
  const SInternetNameAddress target = SInternetNameAddress::Make(triedAddress_, connectPort_ ? connectPort_
                                                                                : port_      ? port_
                                                                                             : kDefaultPort);
  hostPort_ = target.port;
  role_ = ERole::guest;
  ownPrivileges_ = 0;
  guestState_ = EGuestState::connecting;
  host_ = std::move(c);
  try {
    const std::string_view saved(reinterpret_cast<const char*>(prefs_.firewall.data()), prefs_.firewall.size());
    const bool viaFirewall = firewallOverride_ ? !firewallOverride_->empty() : prefs_.useFirewall;
    if (viaFirewall) {
      const SInternetNameAddress fw = SInternetNameAddress::Make(firewallOverride_ ? *firewallOverride_ : saved, 1080);
      UTransport::StartConnectViaFirewall(host_->transport.get(), &target, target.Size(), &fw, fw.Size());
    } else {
      UTransport::StartConnect(host_->transport.get(), &target, target.Size());
    }
  } catch (const SError&) {
    LeaveHost(0);
    throw;
  }
  Status(kStatusConnecting);
}

void CMyWhiteboard::OnHostEvent(Uint32 id) {
  switch (id) {
    case msg_ConnectionEstablished: {
      const Bytes hs = EncodeHandshake(EHandshake::session);
      UTransport::Send(host_->transport.get(), hs.data(), Uint32(hs.size()));
      guestState_ = EGuestState::awaitingHandshake;
      return;
    }
    case msg_ConnectionFailed: {
      // If GetConnectStatus raises, its error is the cause; if it returns normally, the failure is
      // reported as refused.
      SError error;
      try {
        UTransport::GetConnectStatus(host_->transport.get());
        error = SError(errClassNetwork, errRefused);
      } catch (const SError& e) {
        error = e;
      }
      LeaveHost(0);
      ReportError(error);
      return;
    }
    case msg_ConnectionClosed:
      LeaveHost(guestState_ == EGuestState::inSession ? kAlertSessionLost : kAlertConnectFailed);
      return;
    case msg_DataArrived:
      OnHostData();
      return;
    default:
      return;
  }
}

// The host's session handshake starts the session: the user list is reset to this copy, the chat
// is cleared, the board is erased and this copy's name is sent. Any other handshake, or a second
// one, ends the visit.
void CMyWhiteboard::OnHostData() {
  Uint8 buf[16384];
  while (host_) {
    const Uint32 n = UTransport::Receive(host_->transport.get(), buf, sizeof buf);
    if (n == 0) return;
    std::size_t at = 0;
    while (host_ && at < n) {
      const auto r = host_->reader.Feed(buf + at, n - at);
      at += r.used;
      if (r.item == CMyPeerReader::EItem::handshake) {
        if (r.handshake != EHandshake::session || guestState_ != EGuestState::awaitingHandshake) {
          LeaveHost(kAlertConnectFailed);
          return;
        }
        guestState_ = EGuestState::inSession;
        Sound(kSoundJoined);
        Status(kStatusConnected);
        users_.assign(1, SMyUser{kSelfId, prefs_.name, ownPrivileges_, {}, false});
        UsersChanged();
        if (views_.chat) views_.chat->Clear();
        if (views_.board)
          views_.board->BoardChanged(board_.Apply([] {
            SDrawing d;
            d.type = kEraseBoard;
            return d;
          }()));
        else
          board_.Clear(kBackground);
        SendToHost(kUserName, View(EncodeUserName(View(prefs_.name))));
      } else if (r.item == CMyPeerReader::EItem::message) {
        OnHostMessage(r.message);
      }
    }
  }
}

void CMyWhiteboard::OnHostMessage(const SPeerMessage& m) {
  // A malformed body or drawing ends the visit with the session-lost alert.
  if (!CheckBody(m.type, m.body, true)) return LeaveHost(kAlertSessionLost);
  if (IsDrawingType(m.type)) {
    SDrawing d;
    if (!DecodeDrawing(m.type, m.body, d)) return LeaveHost(kAlertSessionLost);
    HoldOrDraw(m.sender, std::move(d));
    return;
  }
  switch (m.type) {
    case kPasteRequest:
      return OnPasteOffer(m);
    case kPasteTicket:
      return OnPasteTicket(m);
    case kChat: {
      Bytes line;
      DecodeChatLine(m.body, line);
      AppendChat(line, true);
      return;
    }
    case kUserName: {
      Bytes name;
      DecodeUserName(m.body, name);
      // Entries about this copy are ignored, since users_ already holds it under kSelfId.
      if (m.sender == kSelfId) return;
      for (SMyUser& u : users_)
        if (u.id == m.sender) {
          u.name = name;
          UsersChanged();
          return;
        }
      users_.push_back({m.sender, name, 0, {}, false});
      UsersChanged();
      return;
    }
    case kUserLeft:
      if (m.sender == kSelfId) return;
      std::erase_if(users_, [&](const SMyUser& u) { return u.id == m.sender; });
      UsersChanged();
      return;
    case kUserPrivileges: {
      Uint32 id = 0, privs = 0;
      DecodeUserPrivileges(m.body, id, privs);
      for (SMyUser& u : users_)
        if (u.id == id && id != kSelfId) u.privileges = privs;
      UsersChanged();
      return;
    }
    case kOwnPrivileges:
      DecodeOwnPrivileges(m.body, ownPrivileges_);
      for (SMyUser& u : users_)
        if (u.id == kSelfId) u.privileges = ownPrivileges_;
      UsersChanged();
      return;
    case kGuestElsewhere:
      Status(kStatusGuestElsewhere);
      return;
    case kRedirect: {
      if (!DecodeRedirect(m.body, pendingRedirect_)) return LeaveHost(kAlertSessionLost);
      // Both leaving and following are posted, so they run only after the handling of this message
      // returns.
      UMessageSys::Post(msg_RedirectArrived, nullptr, 0, 0, &CMyWhiteboard::OnMessage, this);
      const Bytes& a = pendingRedirect_.address;
      if (prefs_.askBeforeRedirecting && views_.shell)
        views_.shell->ConfirmRedirect(Text(triedAddress_), pendingRedirect_.name, a);
      else
        UMessageSys::Post(msg_FollowRedirect, a.data(), Uint32(a.size()), 0, &CMyWhiteboard::OnMessage, this);
      return;
    }
    default:
      return;
  }
}

void CMyWhiteboard::AnswerRedirect(bool connect, bool dontAskAgain) {
  if (dontAskAgain) prefs_.askBeforeRedirecting = false;
  if (connect) {
    const Bytes& a = pendingRedirect_.address;
    UMessageSys::Post(msg_FollowRedirect, a.data(), Uint32(a.size()), 0, &CMyWhiteboard::OnMessage, this);
  } else {
    Status(kStatusHosting);
  }
}

void CMyWhiteboard::LeaveHost(Uint16 alert) {
  // Returns this copy to hosting: a stroke in progress is cut off, pending pictures are given up,
  // go-between callers are dropped and the user list is reset. An alert of 0 shows none.
  if (!host_) return;
  Sound(kSoundEnded);
  host_.reset();
  role_ = ERole::host;
  guestState_ = EGuestState::notConnected;
  ownPrivileges_ = kAllPrivileges;
  segmenter_.End();
  strokeTimer_.reset();
  DropPending();
  // Callers that were waiting for the go-between have nobody to be sent to now.
  for (auto& c : connections_)
    if (!c->dead) DropConnection(*c);
  if (!handling_) Sweep();
  ResetUsers();
  Status(kStatusHosting);
  if (alert) Alert(alert, "");
}

void CMyWhiteboard::SendToHost(Uint16 type, ByteView body) {
  // Anything sent before the session handshake completes is dropped without notice.
  if (!host_ || guestState_ != EGuestState::inSession) return;
  const Bytes frame = EncodeFrame(kHostId, type, body);
  UTransport::Send(host_->transport.get(), frame.data(), Uint32(frame.size()));
}

void CMyWhiteboard::Disconnect() {
  if (host_) {
    LeaveHost(0);
    return;
  }
  DropAllGuests();
}

void CMyWhiteboard::Shutdown() {
  // Releases everything, listener last, so no timer or transport remains to deliver messages.
  Disconnect();
  for (auto& c : connections_)
    if (!c->dead) DropConnection(*c);
  if (!handling_) Sweep();
  strokeTimer_.reset();
  closingTimer_.reset();
  watchTimer_.reset();
  transfers_.clear();
  listener_.reset();
}

// ---- shared ----

void CMyWhiteboard::ApplyDrawing(Uint32 sender, const SDrawing& d) {
  // Marks sender as the one drawing and clears the mark on every other user, refreshing the list
  // only when a mark changed.
  const SArea changed = board_.Apply(d);
  if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
  bool changedMark = false;
  for (SMyUser& u : users_) {
    const bool drawing = u.id == sender;
    changedMark |= u.drawing != drawing;
    u.drawing = drawing;
  }
  if (changedMark) UsersChanged();
}

void CMyWhiteboard::Draw(const SDrawing& d) {
  if (!(ownPrivileges_ & kCanDraw)) return Alert(kAlertNotAllowed, "draw");
  const Bytes body = EncodeDrawing(d);
  // Applied locally first. A guest sends the drawing to the host, which relays it; a host relays
  // it to its viewers directly.
  const SArea changed = board_.Apply(d);
  if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
  if (role_ == ERole::guest)
    SendToHost(d.type, View(body));
  else
    RelayDrawing(kHostId, d.type, View(body), nullptr);
}

void CMyWhiteboard::SendChat(ByteView text) {
  if (text.empty()) return;
  if (!(ownPrivileges_ & kCanWriteChat)) return Alert(kAlertNotAllowed, "participate in chat");
  // Text is cut at kMaxChatText. A guest sends only the text, and the host formats the line with
  // the guest's name; a host sends the line already formatted.
  const ByteView cut(text.data(), std::min(text.size(), kMaxChatText));
  const Bytes line = FormatChatLine(View(prefs_.name), cut);
  AppendChat(line, false);
  if (role_ == ERole::guest) {
    SendToHost(kChat, View(EncodeChat(cut)));
    return;
  }
  const Bytes body = EncodeChat(View(line));
  for (auto& o : connections_)
    if (!o->dead && o->HandshakeDone() && (o->privileges & kCanViewChat)) SendToGuest(*o, kHostId, kChat, View(body));
}

void CMyWhiteboard::ChangePrivileges(Uint32 userId, Uint32 privileges) {
  if (!(ownPrivileges_ & kCanChangePrivileges)) return Alert(kAlertNotAllowed, "administer other users");
  // This copy's own id: kSelfId as a guest, kHostId as a host.
  const Uint32 self = role_ == ERole::guest ? kSelfId : kHostId;
  if (userId == self) return Alert(kAlertNotAllowed, "change your own privileges");
  if (userId == kHostId) return Alert(kAlertNotAllowed, "change your host's privileges");
  if (role_ == ERole::guest) {
    // The host does not echo the change back: this copy's list shows it at once.
    SendToHost(kUserPrivileges, View(EncodeUserPrivileges(userId, privileges & kAllPrivileges)));
    for (SMyUser& u : users_)
      if (u.id == userId) u.privileges = privileges & kAllPrivileges;
    UsersChanged();
    return;
  }
  ApplyPrivilegeChange(kHostId, userId, privileges);
}

void CMyWhiteboard::ShowUserInfo(Uint32 userId) {
  const SMyUser* u = FindUser(userId);
  if (u && views_.info) views_.info->Show(*u, (ownPrivileges_ & kCanChangePrivileges) != 0);
}

void CMyWhiteboard::EraseCommand(bool alt) {
  SDrawing d;
  // alt restores the start picture without asking. A plain erase asks the shell first when
  // askBeforeErasing is set, and the answer comes back through AnswerErase.
  d.type = alt ? kStartPicture : kEraseBoard;
  if (!alt && prefs_.askBeforeErasing && views_.shell) {
    views_.shell->ConfirmErase();
    return;
  }
  Draw(d);
}

void CMyWhiteboard::AnswerErase(bool erase, bool dontAskAgain) {
  if (dontAskAgain) prefs_.askBeforeErasing = false;
  if (!erase) return;
  SDrawing d;
  d.type = kEraseBoard;
  Draw(d);
}

void CMyWhiteboard::SetStartPicture(const SMyPicture& picture) {
  // Redraws locally only; nothing is sent to others.
  board_.SetStartPicture(picture.pixels, picture.width, picture.height);
  SDrawing d;
  d.type = kStartPicture;
  const SArea changed = board_.Apply(d);
  if (views_.board && !changed.Empty()) views_.board->BoardChanged(changed);
}

void CMyWhiteboard::ApplyOptions(const SMyPrefs& prefs) {
  // Renames this copy's own list entry; the new name is not sent to a host or to guests here.
  prefs_ = prefs;
  segmenter_.SetSegmentSize(prefs_.fastConnection ? kFastSegment : kSlowSegment);
  for (SMyUser& u : users_)
    if (u.id == (role_ == ERole::guest ? kSelfId : kHostId)) u.name = prefs_.name;
  UsersChanged();
}

void CMyWhiteboard::StrokeBegin(SPoint p) {
  if (const char* refusal = RefusalFor(tool_.tool, ownPrivileges_)) return Alert(kAlertNotAllowed, refusal);
  segmenter_.Begin(p);
  // The stroke timer runs only when someone can receive the segments; it flushes a partial segment
  // every kStrokeTickMs.
  if (role_ == ERole::guest ? guestState_ == EGuestState::inSession : GuestCount() > 0)
    strokeTimer_.reset(UTimer::StartNew(&CMyWhiteboard::OnMessage, this, kStrokeTickMs, true));
}

void CMyWhiteboard::StrokeMove(SPoint p) {
  if (auto seg = segmenter_.Add(p)) SendStrokeSegment(std::move(*seg));
}

void CMyWhiteboard::StrokeEnd() {
  if (auto seg = segmenter_.End()) SendStrokeSegment(std::move(*seg));
  strokeTimer_.reset();
}

void CMyWhiteboard::SendStrokeSegment(std::vector<SPoint> points) {
  // An error while drawing a segment is reported, not thrown to the caller.
  try {
    Draw(StrokeOperation(tool_, std::move(points), rng_));
  } catch (const SError& e) {
    ReportError(e);
  }
}

void CMyWhiteboard::AppendChat(const Bytes& line, bool sound) {
  if (views_.chat) views_.chat->AppendLine(line);
  if (sound) Sound(kSoundChat);
}

void CMyWhiteboard::ResetUsers() {
  // The list becomes just this copy, under the id for its current role.
  users_.assign(1, SMyUser{role_ == ERole::guest ? kSelfId : kHostId, prefs_.name, ownPrivileges_, {}, false});
  UsersChanged();
}

void CMyWhiteboard::UsersChanged() {
  if (views_.board) views_.board->UsersChanged(users_);
}

void CMyWhiteboard::Status(Uint16 text) {
  if (views_.board) views_.board->ShowStatus(text);
}

void CMyWhiteboard::Sound(Uint16 id) {
  if (prefs_.playSounds && views_.shell) views_.shell->PlaySound(id);
}

void CMyWhiteboard::Alert(Uint16 id, const char* text) {
  if (views_.shell) views_.shell->Alert(id, text);
}

void CMyWhiteboard::ReportError(const SError& e) {
  if (views_.shell)
    views_.shell->ShowError(e);
  else
    UError::Alert(e);
}

}  // namespace cv::pw
