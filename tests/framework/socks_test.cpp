// Connecting through a SOCKS5 proxy: the exchange as a state machine fed in pieces, and
// the transport against a scripted proxy on loopback (a thread with blocking sockets)
// for every reply code and the answers a real proxy would not give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/events.h"
#include "framework/resources.h"
#include "framework/src/socks.h"
#include "framework/transport.h"

using namespace cv;

namespace {

// Builds bytes from small integers, each cast to Uint8, so B({5, 1, 0}) is the three bytes 05 01
// 00.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(Uint8(b));
  return out;
}
// The text's bytes as they are, with no terminator added.
Bytes B(std::string_view text) { return Bytes(reinterpret_cast<const Uint8*>(text.data()), text.size()); }

// A reply with an IPv4 bound address.
Bytes Reply(int code) { return B({5, code, 0, 1, 10, 0, 0, 1, 0x04, 0x38}); }

// Parses with a default port of 0. A text that does not parse fails only as a non-fatal
// expectation, so the test goes on with whatever p then holds.
SSocksProxy Proxy(std::string_view text) {
  SSocksProxy p;
  EXPECT_TRUE(ParseSocksProxy(text, 0, p)) << text;
  return p;
}

// Feeds the proxy's answer one byte at a time, as long as the exchange takes bytes;
// returns how many it took.
std::size_t FeedBytewise(CSocksExchange& x, const Bytes& answer) {
  // Stops at the end of the answer or as soon as Wanted() drops to 0 (done or failed). Callers
  // compare the count with the reply's length to show that bytes after it were not taken.
  std::size_t used = 0;
  while (used < answer.size() && x.Wanted() > 0) used += x.Feed(answer.data() + used, 1);
  return used;
}

// The error texts as the programs ship them.
class WithErrorTexts : public ::testing::Test {
 protected:
  // Compiles the shipped error manifest from the source tree into an in-memory resource file, so
  // UError::MessageText returns the real sentences. A compile error stops the test here.
  void SetUp() override {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/resources/common/errors.rez");
    const std::string manifest((std::istreambuf_iterator<char>(in)), {});
    std::string error;
    file_ = URez::NewInMemory(URez::CompileManifest(manifest, CORVANE_SOURCE_DIR, &error));
    ASSERT_TRUE(error.empty()) << error;
  }
  // Frees the file SetUp opened; file_ starts as nullptr.
  void TearDown() override { URez::Dispose(file_); }
  TRezFile file_ = nullptr;
};

// ---- The firewall text

TEST(SocksProxyText, LoginHostAndPortAreTakenApart) {
  // An empty user means no login is expected. With a default port of 0, a text without a port
  // comes out as 1080.
  struct Case {
    const char* text;
    const char* host;
    Uint16 port;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy", "proxy", 1080, "", ""},
      {"10.0.0.5:9050", "10.0.0.5", 9050, "", ""},
      {"ann:secret@proxy.example:1081", "proxy.example", 1081, "ann", "secret"},
      {"ann:p@ss:w@rd@proxy", "proxy", 1080, "ann", "p@ss:w@rd"},  // the last "@" ends the login
      {"ann:@proxy", "proxy", 1080, "ann", ""},
  };
  for (const Case& c : cases) {
    SSocksProxy p;
    ASSERT_TRUE(ParseSocksProxy(c.text, 0, p)) << c.text;
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
    // The login flag must be set exactly when a user is expected. "ann:@proxy" shows that an empty
    // password still counts as a login.
    EXPECT_EQ(p.login, *c.user != 0) << c.text;
    EXPECT_EQ(p.user, c.user) << c.text;
    EXPECT_EQ(p.password, c.password) << c.text;
  }
  // The same record is parsed again: the port given in the call is used only when the text has
  // none.
  SSocksProxy p;
  ASSERT_TRUE(ParseSocksProxy("proxy", 3128, p));
  EXPECT_EQ(p.port, 3128) << "the record's port is the default";
  ASSERT_TRUE(ParseSocksProxy("proxy:1082", 3128, p));
  EXPECT_EQ(p.port, 1082) << "a port in the text wins";
}

// Refused: an empty text or host, an empty, zero, too large or non-numeric port, a login without a
// colon or with an empty user or host, and a 256-byte user, one more than a one-byte length can
// carry.
TEST(SocksProxyText, MalformedTextIsRefused) {
  const std::string longUser(256, 'u');
  const std::vector<std::string> texts = {"",          ":1080",     "proxy:",    "proxy:0", "proxy:65536",
                                          "proxy:80x", "ann@proxy", ":pw@proxy", "ann:pw@", longUser + ":pw@proxy"};
  for (const std::string& text : texts) {
    SSocksProxy p;
    EXPECT_FALSE(ParseSocksProxy(text, 0, p)) << text;
  }
}

// ---- The exchange, byte by byte

TEST(SocksExchange, WithoutLoginTheRequestNamesTheTargetAndBytesAfterTheReplyAreLeft) {
  // Greeting 5, 1, 0 is version 5 offering one method, method 0 (no login). The request for
  // chat.example carries length 12 and port 5500 = 0x15 * 256 + 0x7C.
  CSocksExchange x(Proxy("proxy"), "chat.example", 5500);
  EXPECT_EQ(x.TakeOutput(), B({5, 1, 0}));
  EXPECT_EQ(x.TakeOutput(), Bytes()) << "taken once";
  // The method reply is two bytes: version and chosen method.
  EXPECT_EQ(x.Wanted(), 2u);
  EXPECT_EQ(x.Feed(B({5, 0}).data(), 2), 2u);
  // Version 5, connect command 1, reserved 0, address type 3 (domain name), then the name's
  // length.
  Bytes request = B({5, 1, 0, 3, 12});
  request += B("chat.example");
  request += B({0x15, 0x7C});
  EXPECT_EQ(x.TakeOutput(), request);

  // The reply and the first bytes of the target's stream in one piece: the exchange
  // takes the reply only.
  Bytes answer = Reply(0) + B("TRTPHOTL");
  // An IPv4 reply is 4 header bytes, 4 address bytes and 2 port bytes = 10, so only 10 of the 18
  // are taken.
  EXPECT_EQ(x.Feed(answer.data(), answer.size()), 10u);
  EXPECT_TRUE(x.Done());
  EXPECT_EQ(x.Wanted(), 0u);
  // Once done, the exchange takes nothing; the remaining 8 bytes are the caller's to pass on.
  EXPECT_EQ(x.Feed(answer.data() + 10, answer.size() - 10), 0u);
}

// With a login, the greeting offers methods 0 and 2, and a chosen method 2 leads to the
// sub-exchange: version 1, user length 3, "ann", password length 6, "secret".
TEST(SocksExchange, LoginThenRequestByAddressInSingleBytes) {
  CSocksExchange x(Proxy("ann:secret@proxy"), "192.168.1.20", 2007);
  EXPECT_EQ(x.TakeOutput(), B({5, 2, 0, 2}));
  EXPECT_EQ(FeedBytewise(x, B({5, 2})), 2u);
  Bytes login = B({1, 3});
  login += B("ann");
  login += B({6});
  login += B("secret");
  EXPECT_EQ(x.TakeOutput(), login);
  EXPECT_EQ(FeedBytewise(x, B({1, 0})), 2u);
  // A numeric target goes out as address type 1 with its four bytes; port 2007 = 0x07 * 256 +
  // 0xD7.
  EXPECT_EQ(x.TakeOutput(), B({5, 1, 0, 1, 192, 168, 1, 20, 0x07, 0xD7}));
  // Bound addresses of every kind, including a domain name of the longest length.
  Bytes longName = B({5, 0, 0, 3, 255}) + Bytes(255, 'n') + B({0, 80});
  EXPECT_EQ(FeedBytewise(x, longName + B("rest")), longName.size());
  EXPECT_TRUE(x.Done());
}

// IPv4 (10 bytes), IPv6 with 16 address bytes (22), an empty domain name (7) and "host" (11). The
// trailing 0xEE must never be taken.
TEST(SocksExchange, EveryBoundAddressTypeIsReadToItsEnd) {
  const Bytes replies[] = {Reply(0), B({5, 0, 0, 4}) + Bytes(16, 0) + B({0, 1}), B({5, 0, 0, 3, 0, 0, 1}),
                           B({5, 0, 0, 3, 4}) + B("host") + B({0, 1})};
  for (const Bytes& reply : replies) {
    CSocksExchange x(Proxy("proxy"), "t", 1);
    // The method reply is fed without taking the request output; only the reading of the reply is
    // checked.
    x.Feed(B({5, 0}).data(), 2);
    const Bytes answer = reply + B({0xEE});
    EXPECT_EQ(FeedBytewise(x, answer), reply.size());
    EXPECT_TRUE(x.Done());
  }
}

// Codes 1 to 8 each have their own error id, errProxyReplyBase + code, and sentence. Codes 9 and
// 10 fall to the generic sentence. reasons[0] is never read because code starts at 1.
TEST_F(WithErrorTexts, EachReplyCodeNamesTheTargetAndTheReason) {
  const char* reasons[] = {nullptr,
                           ": general failure.",
                           ": not allowed by its rules.",
                           ": network unreachable.",
                           ": host unreachable.",
                           ": connection refused.",
                           ": time to live expired.",
                           ": command not supported.",
                           ": address type not supported."};
  for (int code = 1; code <= 10; ++code) {
    CSocksExchange x(Proxy("proxy"), "files.example", 5500);
    x.Feed(B({5, 0}).data(), 2);
    FeedBytewise(x, Reply(code));
    ASSERT_TRUE(x.Failed()) << code;
    const std::string text = UError::MessageText(x.Error());
    if (code <= 8) {
      EXPECT_TRUE(x.Error().Is(errClassNetwork, Int16(errProxyReplyBase + code))) << code;
      EXPECT_EQ(text, std::string("The proxy refused the connection to files.example") + reasons[code]);
    } else {
      EXPECT_EQ(text, "The proxy refused the connection to files.example for a reason it did not name.");
    }
  }
}

// Each answer must fail the exchange, leave it wanting nothing and name the proxy host, not the
// target. The greeting is never taken here, so output queued before a failure is dropped as well.
TEST_F(WithErrorTexts, HostileAnswersFailWithTheReasonAndNameTheProxy) {
  struct Case {
    const char* what;
    const char* firewall;
    Bytes answer;
    Int16 id;
  } cases[] = {
      {"not a SOCKS 5 method reply", "proxy", B("HTTP/1.1 400"), errProxyGarbage},
      {"a method it was not offered", "proxy", B({5, 2}), errProxyGarbage},
      {"GSSAPI, never offered", "ann:pw@proxy", B({5, 1}), errProxyGarbage},
      {"no method without a login", "proxy", B({5, 0xFF}), errProxyWantsLogin},
      {"no method even with a login", "ann:pw@proxy", B({5, 0xFF}), errProxyNoMethod},
      {"login refused", "ann:pw@proxy", B({5, 2, 1, 1}), errProxyLoginRefused},
      {"login reply of another protocol", "ann:pw@proxy", B({5, 2, 'H', 'T'}), errProxyGarbage},
      {"reply of another version", "proxy", B({5, 0, 4, 0, 0, 1}), errProxyGarbage},
      {"bound address type 0", "proxy", B({5, 0, 5, 0, 0, 0}), errProxyGarbage},
      {"bound address type 2", "proxy", B({5, 0, 5, 0, 0, 2}), errProxyGarbage},
      {"bound address type 255", "proxy", B({5, 0, 5, 0, 0, 255}), errProxyGarbage},
  };
  for (const Case& c : cases) {
    CSocksExchange x(Proxy(c.firewall), "target", 1);
    const std::size_t used = FeedBytewise(x, c.answer);
    ASSERT_TRUE(x.Failed()) << c.what;
    EXPECT_EQ(x.Wanted(), 0u) << c.what;
    // A failure may be found before the whole answer is read, so fewer bytes may be used.
    EXPECT_LE(used, c.answer.size());
    EXPECT_TRUE(x.Error().Is(errClassNetwork, c.id)) << c.what << ": " << x.Error().id;
    EXPECT_EQ(x.Error().Argument(), "proxy") << c.what;
    EXPECT_EQ(x.TakeOutput(), Bytes()) << c.what << ": nothing more is sent after a failure";
  }
  // Login status 1 is a refusal; its sentence names the proxy host.
  CSocksExchange x(Proxy("ann:pw@proxy"), "target", 1);
  FeedBytewise(x, B({5, 2, 1, 1}));
  EXPECT_EQ(UError::MessageText(x.Error()), "The proxy proxy did not accept the user name and password.");
}

// ---- The transport against a scripted proxy

constexpr int kWaitMs = 20000;  // an upper bound only

// One accepted connection on a loopback port, served by a script on its own thread.
class ScriptedProxy {
 public:
  using Script = std::function<void(ScriptedProxy&)>;
  // Binds port 0 so the system picks a free loopback port, read back with getsockname before the
  // thread starts. The thread captures this, so the object must stay where it is while the thread
  // runs.
  explicit ScriptedProxy(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      // Accepts at most one client. If the destructor shuts the listener down first, accept fails
      // and the script never runs.
      fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return;
      // The 20-second receive limit makes Read and AwaitHangUp return even if the client never
      // writes or hangs up.
      timeval tv{20, 0};  // a test that goes wrong must not hang here
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      script(*this);
      ::shutdown(fd_, SHUT_RDWR);  // the script's end is the proxy's hang-up
    });
  }
  // The listener is shut down before the join so a blocked accept returns. It is closed only after
  // the thread has stopped using it.
  ~ScriptedProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    Finish();
    ::close(listener_);
  }
  // Waits for the script to end and hangs up.
  void Finish() {
    // Safe to call twice: the join happens once and fd_ is set to -1 after closing.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Uint16 Port() const { return port_; }
  // Reads exactly n bytes (fewer when the client hangs up); they are kept in Heard.
  Bytes Read(std::size_t n) {
    Bytes got(n, 0);
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
      if (r <= 0) break;
      have += std::size_t(r);
    }
    got.resize(have);
    // heard_ gathers every read in order, so a test can compare all the client sent at once after
    // Finish.
    heard_ += got;
    return got;
  }
  // Reads a request that names its target by a domain name.
  Bytes ReadRequest() {
    // Five bytes reach the name's length byte; then come the name and its 2-byte port. For
    // chat.example that is 5 + 12 + 2 = 19 bytes.
    Bytes head = Read(5);
    if (head.size() < 5) return head;
    return head + Read(head[4] + 2u);
  }
  // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE; send results are
  // ignored. Bytewise writes are 2 ms apart so they tend to arrive in separate pieces that the
  // client must put together.
  void Write(const Bytes& b, bool bytewise = false) {
    if (!bytewise) {
      (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      return;
    }
    for (Uint8 c : b) {
      (void)!::send(fd_, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Blocks until the client hangs up (or the receive time limit passes).
  void AwaitHangUp() {
    // recv returns 0 on hang-up and -1 when the time limit passes; either ends the wait.
    Uint8 c;
    while (::recv(fd_, &c, 1, 0) > 0) {
    }
  }
  // Read only after Finish has joined the thread.
  const Bytes& Heard() const { return heard_; }

 private:
  int listener_ = -1;
  // Atomic because the proxy thread sets it and the test thread reads and closes it in Finish.
  std::atomic<int> fd_{-1};
  Uint16 port_ = 0;
  std::thread thread_;
  Bytes heard_;
};

// Records each transport message id in order and all data received.
struct Client {
  TTransport t = nullptr;
  std::vector<Uint32> events;
  std::string received;

  Client() {
    t = UTransport::New(kTransportTCP);
    // The handler gets this as its context, so a Client must not be moved after construction.
    UTransport::SetMessageHandler(t, Proc, this);
  }
  ~Client() { UTransport::Dispose(t); }
  // On each data message, it drains the transport until Receive returns 0.
  static void Proc(void* context, void*, Uint32 id, const void*, Uint32) {
    auto* c = static_cast<Client*>(context);
    c->events.push_back(id);
    if (id != msg_DataArrived) return;
    char buf[256];
    while (Uint32 n = UTransport::Receive(c->t, buf, sizeof buf)) c->received.append(buf, n);
  }
  // The firewall text gets kDefaultSocksPort when it names no port. Unusable texts make
  // StartConnectViaFirewall throw SError.
  void Connect(std::string_view firewall, std::string_view target = "chat.example:5500") {
    const SInternetNameAddress to = SInternetNameAddress::Make(target);
    const SInternetNameAddress fw = SInternetNameAddress::Make(firewall, kDefaultSocksPort);
    UTransport::StartConnectViaFirewall(t, &to, to.Size(), &fw, fw.Size());
  }
  // True once either final message has come, whichever it was.
  bool Ended() const {
    return std::find_if(events.begin(), events.end(), [](Uint32 id) {
             return id == msg_ConnectionEstablished || id == msg_ConnectionFailed;
           }) != events.end();
  }
  // Runs the event loop until the connect ends; false if kWaitMs passes first.
  bool WaitEnd() {
    return UEventLoop::RunUntilFor([&] { return Ended(); }, kWaitMs);
  }
  // The error the failed connect reports; (0, 0) when it did not fail.
  SError Failure() const {
    try {
      UTransport::GetConnectStatus(t);
    } catch (const SError& e) {
      return e;
    }
    return SError(0, 0);
  }
};

std::string Local(Uint16 port) { return "127.0.0.1:" + std::to_string(port); }

// Transport tests with the shipped error texts; the message queue is cleared on both sides so no
// test sees another's messages.
class SocksTransport : public WithErrorTexts {
 protected:
  void SetUp() override {
    WithErrorTexts::SetUp();
    UTransport::Init();
    UMessageSys::Clear();
  }
  void TearDown() override {
    UMessageSys::Clear();
    // Sets the clock's test offset back to zero so a test that advances the clock leaves later
    // tests on normal time.
    UClock::SetTestOffset(0);
    WithErrorTexts::TearDown();
  }
};

// The method reply arrives byte by byte; the SOCKS reply shares a segment with "HELLO ", and
// "WORLD" follows byte by byte. The client must pass on only the target's stream.
TEST_F(SocksTransport, ReplyInSingleBytesThenTheTargetsStreamArrivesWhole) {
  ScriptedProxy proxy([](ScriptedProxy& p) {
    p.Read(3);
    p.Write(B({5, 0}), true);
    p.ReadRequest();
    // The reply and the target's first bytes in one segment, then more.
    p.Write(Reply(0) + B("HELLO "));
    p.Write(B("WORLD"), true);
    const Bytes ping = p.Read(4);
    p.Write(B("got ") + ping);
    p.AwaitHangUp();
  });
  Client c;
  c.Connect(Local(proxy.Port()));
  // Right after the start, before the loop runs, the connect is still in progress.
  EXPECT_EQ(UTransport::GetConnectStatus(c.t), kConnectInProgress);
  ASSERT_TRUE(c.WaitEnd());
  ASSERT_EQ(c.events.front(), msg_ConnectionEstablished) << UError::MessageText(c.Failure());
  EXPECT_TRUE(UTransport::IsConnected(c.t));
  EXPECT_EQ(UTransport::GetConnectStatus(c.t), kConnectDone);
  UTransport::Send(c.t, "ping", 4);
  // 19 is the length of "HELLO WORLDgot ping": 5 + 1 + 5 + 8.
  ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return c.received.size() >= 19; }, kWaitMs)) << c.received;
  EXPECT_EQ(c.received, "HELLO WORLDgot ping");
  // The hang-up ends the script's AwaitHangUp, so Finish can join.
  UTransport::Disconnect(c.t);
  proxy.Finish();
  // The greeting, then the request for chat.example:5500, then the "ping" written after the
  // connect.
  Bytes expected = B({5, 1, 0, 5, 1, 0, 3, 12});
  expected += B("chat.example");
  expected += B({0x15, 0x7C});
  EXPECT_EQ(proxy.Heard(), expected + B("ping"));
}

// Code 9 has no sentence of its own, so std::min leaves code unchanged up to 9.
TEST_F(SocksTransport, EveryReplyCodeFailsTheConnectWithItsSentence) {
  for (int code = 1; code <= 9; ++code) {
    ScriptedProxy proxy([code](ScriptedProxy& p) {
      p.Read(3);
      p.Write(B({5, 0}));
      p.ReadRequest();
      p.Write(Reply(code));
      p.AwaitHangUp();
    });
    Client c;
    c.Connect(Local(proxy.Port()), "files.example:5501");
    ASSERT_TRUE(c.WaitEnd()) << code;
    // The failure must be the only message, with no established message first.
    EXPECT_EQ(c.events, (std::vector<Uint32>{msg_ConnectionFailed})) << code;
    EXPECT_FALSE(UTransport::IsConnected(c.t));
    const SError e = c.Failure();
    EXPECT_EQ(e.errClass, errClassNetwork) << code;
    EXPECT_EQ(e.id, errProxyReplyBase + std::min(code, 9)) << code;
    EXPECT_NE(UError::MessageText(e).find("to files.example"), std::string::npos) << UError::MessageText(e);
    proxy.Finish();  // the client hung up: the proxy's read ended
  }
}

// Four bytes: a greeting offering methods 0 and 2. The login is 2 + 3 + 1 + 6 = 12 bytes: version,
// user length, "ann", password length, "secret".
TEST_F(SocksTransport, LoginIsSentAndARefusalIsReported) {
  ScriptedProxy proxy([](ScriptedProxy& p) {
    p.Read(4);
    p.Write(B({5, 2}));
    p.Read(2 + 3 + 1 + 6);
    p.Write(B({1, 1}));
    p.AwaitHangUp();
  });
  Client c;
  c.Connect("ann:secret@" + Local(proxy.Port()));
  ASSERT_TRUE(c.WaitEnd());
  EXPECT_EQ(c.events, (std::vector<Uint32>{msg_ConnectionFailed}));
  EXPECT_EQ(UError::MessageText(c.Failure()), "The proxy 127.0.0.1 did not accept the user name and password.");
  proxy.Finish();
  Bytes expected = B({5, 2, 0, 2, 1, 3});
  expected += B("ann");
  expected += B({6});
  expected += B("secret");
  EXPECT_EQ(proxy.Heard(), expected);
}

// The second case announces a 200-byte name but sends one byte before hanging up, so the reply
// ends early and counts as closed, not garbage.
TEST_F(SocksTransport, AProxyThatHangsUpOrTalksNonsenseEndsTheConnect) {
  struct Case {
    const char* what;
    ScriptedProxy::Script script;
    Int16 id;
  } cases[] = {
      {"hangs up after the greeting", [](ScriptedProxy& p) { p.Read(3); }, errProxyClosed},
      {"hangs up inside the reply",
       [](ScriptedProxy& p) {
         p.Read(3);
         p.Write(B({5, 0}));
         p.ReadRequest();
         p.Write(B({5, 0, 0, 3, 200, 'x'}));
       },
       errProxyClosed},
      {"answers as a web server",
       [](ScriptedProxy& p) {
         p.Read(3);
         p.Write(B("HTTP/1.0 400 Bad Request\r\n\r\n"));
         p.AwaitHangUp();
       },
       errProxyGarbage},
      {"picks a method it was not offered",
       [](ScriptedProxy& p) {
         p.Read(3);
         p.Write(B({5, 2}));
         p.AwaitHangUp();
       },
       errProxyGarbage},
      {"replies with an unknown address type",
       [](ScriptedProxy& p) {
         p.Read(3);
         p.Write(B({5, 0}));
         p.ReadRequest();
         p.Write(B({5, 0, 0, 7, 1, 2, 3, 4, 5, 6}));
         p.AwaitHangUp();
       },
       errProxyGarbage},
  };
  // Each script is moved into its proxy, so each case runs once.
  for (Case& c : cases) {
    ScriptedProxy proxy(std::move(c.script));
    Client client;
    client.Connect(Local(proxy.Port()));
    ASSERT_TRUE(client.WaitEnd()) << c.what;
    EXPECT_EQ(client.events, (std::vector<Uint32>{msg_ConnectionFailed})) << c.what;
    const SError e = client.Failure();
    EXPECT_TRUE(e.Is(errClassNetwork, c.id)) << c.what << ": " << e.errClass << "/" << e.id;
    // The error's argument is the proxy's host, not the target.
    EXPECT_EQ(e.Argument(), "127.0.0.1") << c.what;
    // The client's hang-up ends scripts that wait in AwaitHangUp, so Finish does not wait for the
    // time limit.
    UTransport::Disconnect(client.t);
    proxy.Finish();
  }
}

// Set on the proxy thread and read on the test thread, hence atomic.
TEST_F(SocksTransport, AStalledExchangeTimesOutLikeADirectConnect) {
  std::atomic<bool> greeted{false};
  ScriptedProxy proxy([&](ScriptedProxy& p) {
    p.Read(3);
    greeted = true;
    p.AwaitHangUp();  // and never answers
  });
  Client c;
  c.Connect(Local(proxy.Port()));
  // The proxy's thread cannot wake the loop: look in short turns.
  for (int i = 0; i < kWaitMs / 5 && !greeted; ++i) UEventLoop::RunUntilFor([] { return false; }, 5);
  ASSERT_TRUE(greeted);
  // With nothing left to handle, no message may have come yet: the stalled exchange is still in
  // progress.
  UEventLoop::RunUntilIdle();
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(UTransport::GetConnectStatus(c.t), kConnectInProgress);
  // Moving the clock forward by the connect timeout makes the stall time out without a real wait.
  UClock::Advance(UTransport::GetConnectTimeout());
  ASSERT_TRUE(c.WaitEnd());
  EXPECT_EQ(c.events, (std::vector<Uint32>{msg_ConnectionFailed}));
  EXPECT_EQ(UError::MessageText(c.Failure()), "The proxy 127.0.0.1 did not answer in time.");
  proxy.Finish();
}

// A port is taken by listening on an ephemeral one; the listener is freed at the end of the block,
// so a connect there is refused with ECONNREFUSED.
TEST_F(SocksTransport, AProxyThatIsNotThereOrCannotBeReadIsNamed) {
  Uint16 unused;
  {
    TransportPtr l(UTransport::New(kTransportTCP));
    SInternetAddress any = SInternetAddress::Any(0);
    UTransport::Listen(l.get(), &any, sizeof any);
    unused = UTransport::GetLocalAddress(l.get()).port;
  }
  Client c;
  c.Connect(Local(unused));
  ASSERT_TRUE(c.WaitEnd());
  EXPECT_EQ(c.events, (std::vector<Uint32>{msg_ConnectionFailed}));
  EXPECT_TRUE(c.Failure().Is(errClassNetwork, errProxyNotRunning));
  EXPECT_EQ(c.Failure().systemCode, ECONNREFUSED);
  // rfind at position 0 checks that the sentence starts this way; more text may follow.
  EXPECT_EQ(UError::MessageText(c.Failure()).rfind("The proxy 127.0.0.1 refused the connection.", 0), 0u);

  // Unusable firewall texts are refused at once, without showing a password.
  for (const char* text : {"ann:secret@proxy:99999", "proxy:", "ann@proxy"}) {
    Client bad;
    try {
      bad.Connect(text);
      ADD_FAILURE() << text;
    } catch (const SError& e) {
      EXPECT_TRUE(e.Is(errClassNetwork, errProxyBadAddress)) << text;
      EXPECT_EQ(UError::MessageText(e).find("secret"), std::string::npos) << UError::MessageText(e);
    }
  }
  // An unusable target is refused as by a direct connect.
  Client noPort;
  // A target without a port fails as a direct connect would, with errBadAddress, before the proxy
  // is used.
  const SInternetNameAddress to = SInternetNameAddress::Make("chat.example");
  const SInternetNameAddress fw = SInternetNameAddress::Make("proxy", 1080);
  try {
    UTransport::StartConnectViaFirewall(noPort.t, &to, to.Size(), &fw, fw.Size());
    ADD_FAILURE() << "a target without a port was accepted";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassNetwork, errBadAddress));
  }
}

}  // namespace
