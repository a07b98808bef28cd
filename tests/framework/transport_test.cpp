/*
 * Exercises the TCP and UDP transport over real loopback sockets, with every step driven through
 * the event loop. Each Peer wraps one transport, records the notification ids its handler receives
 * in order, and can hand each id to a per-test callback that reacts by accepting, sending or
 * receiving. Helpers build a listener, client and server trio, or pair a transport with a plain
 * socket the test controls so the far end can misbehave. Waits run the loop until a condition
 * holds, bounded by kWaitMs. A test clock offset, reset in SetUp and TearDown, lets timeouts and
 * back-off be stepped forward without sleeping.
 */
#include "framework/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "framework/events.h"

using namespace cv;

namespace {

constexpr int kWaitMs = 20000;  // an upper bound only; every wait ends on an event

// One transport and the notifications it received, in order.
struct Peer {
  // Owned by the Peer and disposed in its destructor; a test that disposes early must set this to
  // nullptr first.
  TTransport t = nullptr;
  // Every notification id in arrival order, including repeats, so tests can check both order and
  // count.
  std::vector<Uint32> events;
  // Called after the id is recorded, so a callback that checks Got sees its own id.
  std::function<void(Uint32)> on;

  Peer() = default;
  Peer(const Peer&) = delete;
  // Dispose accepts nullptr, so a Peer that was never attached is destroyed without error.
  ~Peer() { UTransport::Dispose(t); }

  // Checks that the object the transport reports is this peer's own transport before recording,
  // which catches a notification routed to the wrong handler.
  static void Proc(void* context, void* object, Uint32 id, const void*, Uint32) {
    auto* p = static_cast<Peer*>(context);
    EXPECT_EQ(object, p->t);
    p->events.push_back(id);
    if (p->on) p->on(id);
  }
  // Registers this Peer as the handler context, so the Peer must stay at one address while
  // attached; copying is deleted for that reason.
  void Attach(TTransport transport) {
    t = transport;
    UTransport::SetMessageHandler(t, Proc, this);
  }
  // True if the id arrived at any point, not only most recently.
  bool Got(Uint32 id) const { return std::find(events.begin(), events.end(), id) != events.end(); }
};

// Asks for port 0 on the wildcard address so the system picks a free port, then reads the chosen
// port back from the transport.
Uint16 ListenOn(Peer& listener) {
  listener.Attach(UTransport::New(kTransportTCP));
  SInternetAddress any = SInternetAddress::Any(0);
  UTransport::Listen(listener.t, &any, sizeof any);
  return UTransport::GetLocalAddress(listener.t).port;
}

// Returns false if done never held within kWaitMs; tests assert on that result rather than
// hanging.
bool RunUntil(const std::function<bool()>& done) { return UEventLoop::RunUntilFor(done, kWaitMs); }

// Position-dependent byte used to detect misplaced or corrupted data: offset 100 gives 700 % 251 =
// 198, and offset 65536 gives (458752 + 1) % 251 = 176.
Uint8 PatternByte(Uint64 offset) { return static_cast<Uint8>((offset * 7 + (offset >> 16)) % 251); }

// A plain blocking socket for the far end when the test needs it to misbehave.
struct RawListener {
  int fd = -1;
  Uint16 port = 0;
  // Binds to loopback on a system-chosen port with a backlog of 4; EXPECT is used because a
  // constructor cannot return early on failure.
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawListener() { ::close(fd); }
  // Blocking accept; callers use it only after the client reports the connection established, so a
  // connection is already pending.
  int Accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Connects client to raw; the far end's socket, or -1.
int ConnectToRaw(RawListener& raw, Peer& client) {
  // Returns -1 without accepting when the client never reports establishment within the wait.
  client.Attach(UTransport::New(kTransportTCP));
  SInternetAddress target = SInternetAddress::Loopback(raw.port);
  UTransport::StartConnect(client.t, &target, sizeof target);
  if (!RunUntil([&] { return client.Got(msg_ConnectionEstablished); })) return -1;
  return raw.Accept();
}

// Connects client to a new listener whose first accepted connection becomes server.
void ConnectPair(Peer& listener, Peer& client, Peer& server) {
  // The listener's callback attaches only the first accepted transport; later notifications are
  // ignored once server.t is set.
  const Uint16 port = ListenOn(listener);
  listener.on = [&](Uint32) {
    if (!server.t) server.Attach(UTransport::Accept(listener.t));
  };
  client.Attach(UTransport::New(kTransportTCP));
  SInternetAddress target = SInternetAddress::Loopback(port);
  UTransport::StartConnect(client.t, &target, sizeof target);
  // ASSERT in a void helper only ends this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionEstablished) && server.t; }));
}

// Appends whatever arrives on peer to got.
void CollectInto(Peer& peer, std::string& got) {
  // Captures peer and got by reference, so both must outlive every loop run that can deliver data;
  // each notification drains until Receive returns 0.
  peer.on = [&peer, &got](Uint32 id) {
    if (id != msg_DataArrived) return;
    char buf[65536];
    while (Uint32 n = UTransport::Receive(peer.t, buf, sizeof buf)) got.append(buf, n);
  };
}

class Transport : public ::testing::Test {
 protected:
  // Clears messages left over from earlier tests and zeroes the test clock offset before anything
  // is created.
  void SetUp() override {
    UTransport::Init();
    UMessageSys::Clear();
    UClock::SetTestOffset(0);
  }
  void TearDown() override {
    // Restores the module-wide unsent limit, since tests that lower it would otherwise cut
    // connections in later tests.
    UTransport::SetMaxUnsentSize(8u << 20);
    UMessageSys::Clear();
    UClock::SetTestOffset(0);
  }
};

TEST_F(Transport, BulkTransferWithNotificationsInOrder) {
  // 50 MiB in 1 MiB buffers, so the client sends 50 buffers in total.
  constexpr Uint64 kTotal = 50ull << 20;
  constexpr Uint32 kChunk = 1u << 20;
  Peer listener, client, server;
  const Uint16 port = ListenOn(listener);

  SInternetAddress peerAddress{};
  Uint32 peerSize = sizeof peerAddress;
  listener.on = [&](Uint32 id) {
    if (id != msg_ConnectionRequest || server.t) return;
    server.Attach(UTransport::Accept(listener.t, &peerAddress, &peerSize));
  };

  Uint64 sent = 0;
  // Fills the queue while the transport reports it ready, then either asks for one more ready
  // notification or, after the last chunk, starts the disconnect; the server still receives all
  // kTotal bytes before its close.
  auto pump = [&] {
    while (sent < kTotal && UTransport::IsReadyToSend(client.t)) {
      void* buffer = UTransport::NewBuffer(kChunk);
      auto* bytes = static_cast<Uint8*>(buffer);
      for (Uint32 i = 0; i < kChunk; ++i) bytes[i] = PatternByte(sent + i);
      UTransport::SendBuffer(client.t, buffer);
      sent += kChunk;
    }
    if (sent < kTotal)
      UTransport::NotifyReadyToSend(client.t);
    else
      UTransport::StartDisconnect(client.t);
  };
  // Sending begins on establishment and resumes on each ready notification requested by pump.
  client.on = [&](Uint32 id) {
    if (id == msg_ConnectionEstablished || id == msg_ReadyToSend) pump();
  };

  Uint64 received = 0;
  bool corrupt = false;
  server.on = [&](Uint32 id) {
    if (id != msg_DataArrived) return;
    void* data;
    Uint32 size;
    while (UTransport::ReceiveBuffer(server.t, data, size)) {
      const auto* bytes = static_cast<const Uint8*>(data);
      // Samples every 4093rd byte against the stream position: a 1 MiB buffer checks offsets 0,
      // 4093, and so on, 257 samples, and stops checking once corruption is found.
      for (Uint32 i = 0; i < size && !corrupt; i += 4093) corrupt = bytes[i] != PatternByte(received + i);
      received += size;
      // Each received buffer is handed back after inspection.
      UTransport::DisposeBuffer(data);
    }
  };

  client.Attach(UTransport::New(kTransportTCP));
  SInternetAddress target = SInternetAddress::Loopback(port);
  UTransport::StartConnect(client.t, &target, sizeof target);
  // StartConnect returns before the connection completes, so the status is still in progress here.
  EXPECT_EQ(UTransport::GetConnectStatus(client.t), kConnectInProgress);

  // The server's close comes after all data, so waiting for it also waits for the whole transfer.
  ASSERT_TRUE(RunUntil([&] { return server.Got(msg_ConnectionClosed); }));
  EXPECT_EQ(received, kTotal);
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);

  // Listener: one request. Server: data, then one close, last.
  EXPECT_EQ(listener.events, (std::vector<Uint32>{msg_ConnectionRequest}));
  ASSERT_GE(server.events.size(), 2u);
  EXPECT_EQ(server.events.back(), msg_ConnectionClosed);
  EXPECT_EQ(std::count(server.events.begin(), server.events.end(), msg_ConnectionClosed), 1);
  // Every event before the final close must be a data notification.
  for (std::size_t i = 0; i + 1 < server.events.size(); ++i) EXPECT_EQ(server.events[i], msg_DataArrived);
  EXPECT_FALSE(UTransport::IsConnected(server.t));
  EXPECT_EQ(UTransport::GetCloseError(server.t).errClass, 0);

  // Client: established first, then only ready-to-send; a local close posts nothing.
  ASSERT_FALSE(client.events.empty());
  EXPECT_EQ(client.events.front(), msg_ConnectionEstablished);
  for (std::size_t i = 1; i < client.events.size(); ++i) EXPECT_EQ(client.events[i], msg_ReadyToSend);

  // The transport writes back how many bytes of the address record it filled.
  EXPECT_EQ(peerSize, 12u);
  EXPECT_EQ(peerAddress.type, kAddressInternet);
  EXPECT_EQ(peerAddress.host[0], 127);
  char text[32];
  Uint32 n = UTransport::GetRemoteAddressText(server.t, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "127.0.0.1");
  // A buffer too small for the whole text still yields as many bytes as fit: 3 of the 9 in the
  // loopback address.
  EXPECT_EQ(UTransport::GetRemoteAddressText(server.t, text, 3), 3u);

  // Nothing else pending.
  EXPECT_EQ(UTransport::Accept(listener.t), nullptr);
}

TEST_F(Transport, SendsKeepOrderBehindQueuedBytes) {
  Peer listener, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener, client, server));

  // Far more than the socket takes at once, in several calls: order must hold.
  std::string expected;
  // 40 pieces of 100000 + i bytes each, 4,000,780 bytes in total, far more than one socket write
  // takes.
  for (int i = 0; i < 40; ++i) {
    std::string piece(100000 + i, static_cast<char>('A' + i % 26));
    expected += piece;
    UTransport::Send(client.t, piece.data(), static_cast<Uint32>(piece.size()));
  }
  // The queue is still holding bytes, so the transport is not ready; NotifyReadyToSend asks for a
  // single message once it drains.
  EXPECT_GT(UTransport::GetUnsentSize(client.t), 0u);
  EXPECT_FALSE(UTransport::IsReadyToSend(client.t));
  UTransport::NotifyReadyToSend(client.t);

  std::string got;
  CollectInto(server, got);
  ASSERT_TRUE(RunUntil([&] { return got.size() == expected.size(); }));
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(client.Got(msg_ReadyToSend));
  EXPECT_LE(UTransport::GetUnsentSize(client.t), expected.size());
}

// An unnamed file in memory holding PatternByte(0 .. size - 1).
int PatternFile(Uint32 size) {
  // An anonymous in-memory file; pwrite leaves the file offset at 0, and SendFile is given
  // explicit offsets anyway.
  const int fd = ::memfd_create("pattern", MFD_CLOEXEC);
  std::vector<Uint8> bytes(size);
  for (Uint32 i = 0; i < size; ++i) bytes[i] = PatternByte(i);
  EXPECT_EQ(::pwrite(fd, bytes.data(), size, 0), ssize_t(size));
  return fd;
}

std::string PatternText(Uint64 from, Uint64 count) {
  std::string s(count, '\0');
  for (Uint64 i = 0; i < count; ++i) s[i] = char(PatternByte(from + i));
  return s;
}

// Counts descriptors 0 to 4095 for which F_GETFD succeeds; numbers from 4096 up are not counted.
int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(Transport, FileRangesGoOutInOrderAmongBuffersAndKeepNoDescriptor) {
  Peer listener, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(listener, client, server));
  // Taken after the pair is connected, so the pair's own sockets are already included.
  const int before = OpenDescriptors();

  // Ranges far larger than the socket takes at once, with bytes queued between them; the
  // caller's own descriptor goes at once.
  const int file = PatternFile(3u << 20);
  std::string expected = "head";
  UTransport::Send(client.t, "head", 4);
  // A 2 MiB range starting at offset 1000 of the 3 MiB file, queued between two byte sends to
  // check interleaving.
  UTransport::SendFile(client.t, file, 1000, 2u << 20);
  expected += PatternText(1000, 2u << 20);
  UTransport::Send(client.t, "mid", 3);
  expected += "mid";
  UTransport::SendFile(client.t, file, 7, 100000);
  expected += PatternText(7, 100000);
  void* tail = UTransport::NewBuffer(4);
  std::memcpy(tail, "tail", 4);
  UTransport::SendBuffer(client.t, tail);
  expected += "tail";
  ::close(file);
  // The queue still holds unsent bytes after the caller closed its own descriptor, so the
  // transport keeps the file open itself.
  EXPECT_FALSE(UTransport::IsReadyToSend(client.t));
  EXPECT_GT(UTransport::GetUnsentSize(client.t), 0u);
  EXPECT_LE(UTransport::GetUnsentSize(client.t), expected.size());
  UTransport::NotifyReadyToSend(client.t);

  std::string got;
  CollectInto(server, got);
  ASSERT_TRUE(RunUntil([&] { return got.size() >= expected.size(); }));
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(client.Got(msg_ReadyToSend));
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);
  // Equal to before: once the ranges were sent, the transport released whatever it held on the
  // file.
  EXPECT_EQ(OpenDescriptors(), before);

  // Ranges still queued at disposal give their descriptors back as well.
  const int again = PatternFile(3u << 20);
  // Three 2 MiB ranges queued, far more than can leave before Dispose.
  for (int i = 0; i < 3; ++i) UTransport::SendFile(client.t, again, 0, 2u << 20);
  ::close(again);
  UTransport::Dispose(client.t);
  client.t = nullptr;
  // One fewer than before because the client's socket is closed too; the three queued ranges leave
  // no descriptor behind.
  EXPECT_EQ(OpenDescriptors(), before - 1);
}

TEST_F(Transport, OneSocketsSendBufferCanBeDeepenedAfterTheDefault) {
  const Uint32 setting = UTransport::GetSendBufferSize();
  ASSERT_GT(setting, 0u);
  TransportPtr t(UTransport::New(kTransportTCP));
  const Uint32 initial = UTransport::GetSendBufferSize(t.get());
  // A new socket starts at no less than the module's setting, and can then be raised on its own.
  EXPECT_GE(initial, setting);
  UTransport::SetSendBufferSize(t.get(), 4 * setting);
  EXPECT_GT(UTransport::GetSendBufferSize(t.get()), initial);
  // The module's setting for new sockets stays.
  EXPECT_EQ(UTransport::GetSendBufferSize(), setting);
}

TEST_F(Transport, FileRangePastTheFilesEndCutsTheConnection) {
  RawListener raw;
  Peer client;
  // The far end is a plain socket so the test can read it with recv and see the exact end of the
  // stream.
  int far = ConnectToRaw(raw, client);
  ASSERT_GE(far, 0);
  // A 20 second receive timeout makes recv fail instead of blocking forever if the stream never
  // ends, which the n == 0 check then reports.
  timeval limit{20, 0};
  ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const int file = PatternFile(100000);
  // The range asks for 200000 bytes from a file that has only 100000.
  UTransport::SendFile(client.t, file, 0, 200000);
  ::close(file);
  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionClosed); }));
  EXPECT_FALSE(UTransport::IsConnected(client.t));
  // Running out of file before the range is satisfied closes the connection with EIO and discards
  // the rest of the queue.
  EXPECT_EQ(UTransport::GetCloseError(client.t).systemCode, EIO);
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);
  // The far end gets what the file had, then the end of the stream rather than silence.
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(far, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(got == PatternText(0, 100000));
  ::close(far);
}

TEST_F(Transport, ReadyToSendWithEmptyQueueComesAtOnce) {
  Peer udp;
  // A UDP transport has nothing queued, so it is ready at once, and the request still posts one
  // ready message.
  udp.Attach(UTransport::New(kTransportUDP));
  UTransport::NotifyReadyToSend(udp.t);
  EXPECT_TRUE(UTransport::IsReadyToSend(udp.t));
  UEventLoop::RunUntilIdle();
  EXPECT_EQ(udp.events, (std::vector<Uint32>{msg_ReadyToSend}));
}

TEST_F(Transport, RefusedConnectFails) {
  Uint16 port;
  {
    Peer closed;
    // The listener is disposed at the end of this block, so nothing listens on the port
    // afterwards.
    port = ListenOn(closed);
  }
  Peer client;
  client.Attach(UTransport::New(kTransportTCP));
  SInternetAddress target = SInternetAddress::Loopback(port);
  // The try covers the whole sequence, so the refusal may surface from StartConnect or from
  // GetConnectStatus after the failure notification.
  try {
    UTransport::StartConnect(client.t, &target, sizeof target);
    ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionFailed); }));
    EXPECT_EQ(client.events, (std::vector<Uint32>{msg_ConnectionFailed}));
    UTransport::GetConnectStatus(client.t);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassNetwork, errRefused)) << e.errClass << "/" << e.id;
  }
  EXPECT_FALSE(UTransport::IsConnected(client.t));
}

TEST_F(Transport, HostThatDoesNotResolveFails) {
  Peer client;
  client.Attach(UTransport::New(kTransportTCP));
  SInternetNameAddress target = SInternetNameAddress::Make("nowhere.corvane.invalid", 5500);
  UTransport::StartConnect(client.t, &target, target.Size());
  // The name lookup runs asynchronously, so the connect is still in progress after StartConnect
  // returns.
  EXPECT_EQ(UTransport::GetConnectStatus(client.t), kConnectInProgress);
  try {
    // A second connect while the first is in progress is rejected with a bad-state error.
    UTransport::StartConnect(client.t, &target, target.Size());
    FAIL() << "second connect accepted";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassGeneral, errBadState));
  }
  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionFailed); }));
  try {
    // Once the lookup fails, the status query raises the address error.
    UTransport::GetConnectStatus(client.t);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassNetwork, errBadAddress));
  }
}

TEST_F(Transport, NameRecordsAndTheirPorts) {
  Peer listener;
  const Uint16 port = ListenOn(listener);
  int requests = 0;
  std::vector<TransportPtr> accepted;
  // Accepts every pending connection per notification; TransportPtr disposes them at the end of
  // the test.
  listener.on = [&](Uint32) {
    while (TTransport t = UTransport::Accept(listener.t)) {
      accepted.emplace_back(t);
      ++requests;
    }
  };
  const std::string portText = std::to_string(port);
  struct Case {
    std::string text;
    Uint16 recordPort;
  } good[] = {
      {"127.0.0.1:" + portText, 0},  // dotted address, port from the text, no lookup
      {"localhost:" + portText, 0},  // looked up
      {"localhost:1", port},         // the record's port wins over the text's
  };
  for (const auto& c : good) {
    Peer client;
    client.Attach(UTransport::New(kTransportTCP));
    SInternetNameAddress a = SInternetNameAddress::Make(c.text, c.recordPort);
    UTransport::StartConnect(client.t, &a, a.Size());
    ASSERT_TRUE(RunUntil([&] { return !client.events.empty(); })) << c.text;
    EXPECT_EQ(client.events, (std::vector<Uint32>{msg_ConnectionEstablished})) << c.text;
    EXPECT_EQ(UTransport::GetConnectStatus(client.t), kConnectDone);
  }
  ASSERT_TRUE(RunUntil([&] { return requests == 3; }));

  struct Bad {
    std::vector<Uint8> record;
  };
  // Neither the text nor the record supplies a port.
  SInternetNameAddress noPort = SInternetNameAddress::Make("localhost", 0);
  SInternetNameAddress emptyName = SInternetNameAddress::Make("", 80);
  SInternetAddress shortLiteral = SInternetAddress::Loopback(port);
  // A record whose leading type field holds a value the transport does not accept.
  Uint16 unknownType[6] = {7, 80, 0, 0, 0, 0};
  Peer client;
  client.Attach(UTransport::New(kTransportTCP));
  auto expectBadAddress = [&](const void* record, Uint32 size) {
    try {
      UTransport::StartConnect(client.t, record, size);
      ADD_FAILURE() << "accepted";
    } catch (const SError& e) {
      EXPECT_TRUE(e.Is(errClassNetwork, errBadAddress)) << e.errClass << "/" << e.id;
    }
  };
  expectBadAddress(&noPort, noPort.Size());
  expectBadAddress(&emptyName, emptyName.Size());
  expectBadAddress(&noPort, noPort.Size() - 2);  // record shorter than its text
  // One byte short of the 12-byte size the literal record has.
  expectBadAddress(&shortLiteral, 11);
  expectBadAddress(unknownType, sizeof unknownType);
  expectBadAddress(nullptr, 0);
}

TEST_F(Transport, MisuseRaisesTheDocumentedErrors) {
  // Compares raw class and id numbers, and fails if the call returns without raising.
  auto expectError = [](Int16 cls, Int16 id, const std::function<void()>& fn) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << cls << "/" << id;
    } catch (const SError& e) {
      EXPECT_TRUE(e.Is(cls, id)) << e.errClass << "/" << e.id;
    }
  };
  TransportPtr t(UTransport::New(kTransportTCP));
  SInternetAddress a = SInternetAddress::Loopback(1);
  SInternetNameAddress fw = SInternetNameAddress::Make("firewall", 1080);
  Peer silentProxy;
  // A listener that never accepts, so the connect through it stays pending and a second call on
  // the same transport must raise.
  const Uint16 proxyPort = ListenOn(silentProxy);
  TransportPtr viaProxy(UTransport::New(kTransportTCP));
  SInternetNameAddress proxy = SInternetNameAddress::Make("127.0.0.1:" + std::to_string(proxyPort), 1080);
  UTransport::StartConnectViaFirewall(viaProxy.get(), &a, sizeof a, &proxy, proxy.Size());
  expectError(1, 3, [&] { UTransport::StartConnectViaFirewall(viaProxy.get(), &a, sizeof a, &proxy, proxy.Size()); });
  expectError(1, 2, [&] { UTransport::StartConnectViaFirewall(nullptr, &a, sizeof a, &proxy, proxy.Size()); });
  expectError(8, 107, [] { UTransport::New(3); });
  expectError(1, 2, [] { UTransport::Send(nullptr, "x", 1); });
  expectError(1, 2, [&] { UTransport::Send(t.get(), nullptr, 1); });
  expectError(1, 2, [] { UTransport::NotifyReadyToSend(nullptr); });
  expectError(1, 2, [] { UTransport::SendFile(nullptr, 0, 0, 1); });
  expectError(1, 2, [&] { UTransport::SendFile(t.get(), -1, 0, 1); });
  expectError(1, 2, [] { UTransport::SetSendBufferSize(nullptr, 65536); });
  // t was never connected, so asking for its connect status raises.
  expectError(1, 1, [&] { UTransport::GetConnectStatus(t.get()); });
  // A name record is rejected for listening.
  expectError(8, 101, [&] { UTransport::Listen(t.get(), &fw, fw.Size()); });
  // Queries and disposal accept none.
  EXPECT_FALSE(UTransport::IsConnected(nullptr));
  EXPECT_EQ(UTransport::GetUnsentSize(nullptr), 0u);
  EXPECT_EQ(UTransport::GetSendBufferSize(nullptr), 0u);
  EXPECT_EQ(UTransport::Receive(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(UTransport::Accept(nullptr), nullptr);
  UTransport::Disconnect(nullptr);
  UTransport::Dispose(nullptr);
}

TEST_F(Transport, PeerResetMidSendIsReportedAsClose) {
  RawListener raw;
  Peer client;
  int far = ConnectToRaw(raw, client);
  ASSERT_GE(far, 0);

  // Keep the queue full so that the reset meets queued bytes.
  std::vector<Uint8> chunk(256 * 1024, 0x5A);
  // Sends while the transport is both connected and ready, then asks for another ready message,
  // keeping the queue full until the reset arrives.
  auto fill = [&] {
    while (UTransport::IsConnected(client.t) && UTransport::IsReadyToSend(client.t))
      UTransport::Send(client.t, chunk.data(), static_cast<Uint32>(chunk.size()));
    if (UTransport::IsConnected(client.t)) UTransport::NotifyReadyToSend(client.t);
  };
  client.on = [&](Uint32 id) {
    if (id == msg_ReadyToSend) fill();
  };
  fill();
  char sink[4096];
  // Reads some data first so the far end is known to be receiving before it resets.
  ASSERT_GT(::recv(far, sink, sizeof sink, 0), 0);
  // Zero linger with unread data makes close send a reset rather than a normal end of stream.
  linger hard{1, 0};
  ::setsockopt(far, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(far);  // unread data and zero linger: a reset

  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionClosed); }));
  EXPECT_FALSE(UTransport::IsConnected(client.t));
  EXPECT_TRUE(UTransport::GetCloseError(client.t).Is(errClassNetwork, errConnectionLost));
  // The close discards whatever was still queued.
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);
  EXPECT_EQ(std::count(client.events.begin(), client.events.end(), msg_ConnectionClosed), 1);
  // Sending on the dead connection does nothing.
  UTransport::Send(client.t, chunk.data(), 10);
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);
}

TEST_F(Transport, PeerThatStopsReadingIsCutOffAtTheLimit) {
  // A 1 MiB limit on the unsent queue, so the cut comes early.
  UTransport::SetMaxUnsentSize(1u << 20);
  RawListener raw;
  Peer client;
  int far = ConnectToRaw(raw, client);  // accepted, never read
  ASSERT_GE(far, 0);

  // An owner that ignores pacing and sends on every pass; bounded at 256 MiB.
  std::vector<Uint8> chunk(64 * 1024, 0x11);
  Uint64 offered = 0;
  // Offers 16 chunks of 64 KiB, 1 MiB, per pass, ignoring readiness; the 256 MiB cap keeps memory
  // bounded if the cut never comes.
  bool cut = RunUntil([&] {
    if (client.Got(msg_ConnectionClosed)) return true;
    if (offered < (256ull << 20)) {
      for (int i = 0; i < 16 && UTransport::IsConnected(client.t); ++i) {
        UTransport::Send(client.t, chunk.data(), static_cast<Uint32>(chunk.size()));
        offered += chunk.size();
      }
    }
    return client.Got(msg_ConnectionClosed);
  });
  ::close(far);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(UTransport::IsConnected(client.t));
  EXPECT_TRUE(UTransport::GetCloseError(client.t).Is(errClassNetwork, errConnectionLost));
  EXPECT_EQ(UTransport::GetUnsentSize(client.t), 0u);
}

TEST_F(Transport, ConnectThatNeverCompletesTimesOut) {
  // A listener whose accept queue is full drops further connection attempts, so a
  // connect to it stays in progress.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 with four connecting fillers fills the accept queue, so the system drops
  // further attempts.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // Runs the loop for 50 ms so the fillers' handshakes complete before the client connects.
  UEventLoop::RunUntilFor([] { return false; }, 50);  // let the handshakes settle

  Peer client;
  client.Attach(UTransport::New(kTransportTCP));
  SInternetAddress target = SInternetAddress::Loopback(ntohs(sa.sin_port));
  UTransport::StartConnect(client.t, &target, sizeof target);
  UEventLoop::RunUntilIdle();
  // Some systems complete the connect regardless; the test then skips instead of failing.
  if (UTransport::GetConnectStatus(client.t) != kConnectInProgress) {
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
    GTEST_SKIP() << "the system completed the connect anyway";
  }
  // Moves the test clock past the connect timeout instead of waiting for it in real time.
  UClock::Advance(UTransport::GetConnectTimeout());
  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionFailed); }));
  EXPECT_EQ(client.events, (std::vector<Uint32>{msg_ConnectionFailed}));
  try {
    UTransport::GetConnectStatus(client.t);
    ADD_FAILURE() << "no error";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassNetwork, errTimedOut)) << e.errClass << "/" << e.id;
  }
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST_F(Transport, PausedReaderIsToldOnceAndHearsTheCloseAfterReading) {
  RawListener raw;
  Peer client;
  int far = ConnectToRaw(raw, client);
  ASSERT_GE(far, 0);
  // The far end sends five bytes and closes at once, so data and end of stream arrive together.
  ASSERT_EQ(::send(far, "hello", 5, 0), 5);
  ::close(far);  // data, then the close

  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_DataArrived); }));
  // The owner does not read: the loop goes quiet instead of repeating the news.
  UEventLoop::RunUntilFor([] { return false; }, 30);
  UEventLoop::RunUntilIdle();
  EXPECT_EQ(client.events, (std::vector<Uint32>{msg_ConnectionEstablished, msg_DataArrived}));
  // The close is held back while unread data remains, so the connection still reports as
  // connected.
  EXPECT_TRUE(UTransport::IsConnected(client.t));

  char buf[16];
  EXPECT_EQ(UTransport::GetReceiveSize(client.t), 5u);
  EXPECT_EQ(UTransport::Receive(client.t, buf, sizeof buf), 5u);
  // Draining the five bytes lets the held-back close be delivered.
  ASSERT_TRUE(RunUntil([&] { return client.Got(msg_ConnectionClosed); }));
  EXPECT_EQ(client.events.back(), msg_ConnectionClosed);
  EXPECT_FALSE(UTransport::IsConnected(client.t));
}

TEST_F(Transport, DatagramsToAddressesAndNames) {
  Peer receiver, sender;
  receiver.Attach(UTransport::New(kTransportUDP));
  SInternetAddress any = SInternetAddress::Any(0);
  UTransport::Listen(receiver.t, &any, sizeof any);
  const Uint16 port = UTransport::GetLocalAddress(receiver.t).port;
  std::vector<std::string> got;
  receiver.on = [&](Uint32 id) {
    if (id != msg_DataArrived) return;
    char buf[2048];
    while (Uint32 n = UTransport::Receive(receiver.t, buf, sizeof buf)) got.emplace_back(buf, n);
  };
  sender.Attach(UTransport::New(kTransportUDP));
  SInternetAddress literal = SInternetAddress::Loopback(port);
  // A send to a literal address goes out at once and returns the byte count.
  EXPECT_EQ(UTransport::SendUnit(sender.t, &literal, sizeof literal, "literal", 7), 7u);
  SInternetNameAddress name = SInternetNameAddress::Make("localhost", port);
  UTransport::SendUnit(sender.t, &name, name.Size(), "by-name", 7);   // looked up on the helper
  UTransport::SendUnit(sender.t, &name, name.Size(), "blocking", 8);  // a lookup is pending: resolved at once
  ASSERT_TRUE(RunUntil([&] { return got.size() == 3; }));
  // Arrival order of the three datagrams is not fixed, so they are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"blocking", "by-name", "literal"}));
}

TEST_F(Transport, DisposingDuringLookupIgnoresTheLateAnswer) {
  for (int i = 0; i < 5; ++i) {
    TTransport t = UTransport::New(kTransportTCP);
    Peer watcher;
    UTransport::SetMessageHandler(t, Peer::Proc, &watcher);
    SInternetNameAddress a = SInternetNameAddress::Make("localhost", 9);
    // Disposal follows immediately, while the name lookup is still pending.
    UTransport::StartConnect(t, &a, a.Size());
    UTransport::Dispose(t);
    EXPECT_TRUE(watcher.events.empty());
  }
  // Let the helpers answer; nothing may reach the freed transports.
  UEventLoop::RunUntilFor([] { return false; }, 200);
  // After 200 ms for the lookups to answer, no message may still be queued for the disposed
  // transports.
  EXPECT_EQ(UMessageSys::GetCount(), 0u);
}

TEST_F(Transport, OutOfDescriptorsOnAcceptBacksOffInsteadOfSpinning) {
  Peer listener, client;
  const Uint16 port = ListenOn(listener);
  int requests = 0;
  TransportPtr accepted;
  listener.on = [&](Uint32 id) {
    if (id != msg_ConnectionRequest) return;
    ++requests;
    accepted.reset(UTransport::Accept(listener.t));
  };
  // Created before the limit is lowered, so the client's socket already exists.
  client.Attach(UTransport::New(kTransportTCP));

  // No descriptor left for the accepted socket (every one below the limit is in use).
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest free number; setting the soft limit to it leaves no free descriptor
  // below the limit, so accept fails.
  int probe = ::dup(0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  SInternetAddress target = SInternetAddress::Loopback(port);
  UTransport::StartConnect(client.t, &target, sizeof target);
  ASSERT_TRUE(RunUntil([&] { return requests == 1 && client.Got(msg_ConnectionEstablished); }));
  // The accept failed, so the callback stored nothing, yet the request was counted once.
  EXPECT_EQ(accepted, nullptr);
  // Idle now: the listener is not watched while backing off, so this returns at once.
  UEventLoop::RunUntilIdle();
  UEventLoop::RunUntilFor([] { return false; }, 30);
  // Still one request: while backing off, the listener is not retried.
  EXPECT_EQ(requests, 1);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // After the limit is restored, advancing the clock by 100 ends the back-off, so the listener is
  // retried and a second request notification follows.
  UClock::Advance(100);
  ASSERT_TRUE(RunUntil([&] { return accepted != nullptr; }));
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(UTransport::IsConnected(accepted.get()));
}

TEST_F(Transport, DescriptorLimitIsRaisedToTheHardLimit) {
  // Sets the soft descriptor limit equal to the hard limit.
  UTransport::RaiseDescriptorLimit();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

TEST_F(Transport, LocalAddressOfAWildcardListenerIsNotTheWildcard) {
  Peer listener;
  ListenOn(listener);
  char text[32];
  Uint32 n = UTransport::GetLocalAddressText(listener.t, text, sizeof text);
  std::string s(text, n);
  in_addr parsed{};
  // The text must parse as an IPv4 address whatever the host's setup.
  EXPECT_EQ(::inet_pton(AF_INET, s.c_str(), &parsed), 1) << s;
  char host[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  // The not-wildcard check runs only when the host name resolves to an IPv4 address, since
  // otherwise the transport may have no better address to report.
  if (::gethostname(host, sizeof host - 1) == 0 && ::getaddrinfo(host, nullptr, &hints, &list) == 0) {
    ::freeaddrinfo(list);
    EXPECT_NE(s, "0.0.0.0");
  }
}

}  // namespace
