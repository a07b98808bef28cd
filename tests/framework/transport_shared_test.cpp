// Shared sends: one buffer queued on many connections, written at the end of the pass,
// freed after the last one sent it; and the budget on what all queues hold together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/transport.h"

using namespace cv;

namespace {

constexpr int kWaitMs = 20000;

// For far ends the loop does not watch: pumps without waiting on the loop, until done.
bool Drive(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    UEventLoop::Pump();
    if (done()) return true;
    ::usleep(200);
  }
  return false;
}

// A connected transport and the far end as a plain non-blocking socket that the test
// reads (or does not) at its own pace.
struct Link {
  TTransport t = nullptr;
  int far = -1;
  bool closed = false;
  std::string got;

  Link() = default;
  Link(const Link&) = delete;
  ~Link() {
    UTransport::Dispose(t);
    if (far >= 0) ::close(far);
  }
  static void Proc(void* context, void*, Uint32 id, const void*, Uint32) {
    if (id == msg_ConnectionClosed) static_cast<Link*>(context)->closed = true;
  }
  // Reads at most max bytes of what has arrived; false once the far end saw the close.
  bool Read(std::size_t max = 1 << 20) {
    char buf[65536];
    while (max > 0) {
      const ssize_t n = ::recv(far, buf, std::min(sizeof buf, max), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      got.append(buf, std::size_t(n));
      max -= std::size_t(n);
    }
    return true;
  }
};

class SharedSends : public ::testing::Test {
 protected:
  void SetUp() override {
    UTransport::Init();
    UMessageSys::Clear();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small receive buffers, so that a reader that stops reading is soon behind.
    int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener_, 128), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    sharedBefore_ = UTransport::GetSharedBufferCount();
  }
  void TearDown() override {
    links_.clear();
    ::close(listener_);
    UTransport::SetMaxUnsentSize(8u << 20);
    UTransport::SetUnsentBudget(Uint64(256) << 20);
    UMessageSys::Clear();
  }

  Link& Connect() {
    auto link = std::make_unique<Link>();
    link->t = UTransport::New(kTransportTCP);
    UTransport::SetMessageHandler(link->t, &Link::Proc, link.get());
    SInternetAddress target = SInternetAddress::Loopback(port_);
    UTransport::StartConnect(link->t, &target, sizeof target);
    EXPECT_TRUE(Drive([&] { return UTransport::IsConnected(link->t); }));
    link->far = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(link->far, 0);
    links_.push_back(std::move(link));
    return *links_.back();
  }

  // A shared buffer holding text; the caller's reference.
  static SharedBufferPtr Shared(const std::string& text) {
    SharedBufferPtr b(UTransport::NewSharedBuffer(Uint32(text.size())));
    std::memcpy(b.get(), text.data(), text.size());
    return b;
  }

  int listener_ = -1;
  Uint16 port_ = 0;
  Uint64 sharedBefore_ = 0;
  std::vector<std::unique_ptr<Link>> links_;
};

// What reader r should get for broadcast n: its own prefix, then the shared text; every
// seventh round a private copy follows, so both kinds of entry interleave in one queue.
std::string Prefix(std::size_t r, int n) { return "<" + std::to_string(r) + ":" + std::to_string(n) + ">"; }
std::string Body(int n) { return std::string(std::size_t(1 + (n * 37) % 3000), char('a' + n % 26)) + "|"; }
std::string Private(std::size_t r, int n) { return "[private " + std::to_string(r) + "/" + std::to_string(n) + "]"; }

TEST_F(SharedSends, EveryReaderGetsEveryBroadcastOnceInOrderEvenOneByteAtATime) {
  constexpr std::size_t kReaders = 24;
  constexpr int kRounds = 300;
  for (std::size_t r = 0; r < kReaders; ++r) Connect();
  std::vector<std::string> expected(kReaders);
  for (int n = 0; n < kRounds; ++n) {
    SharedBufferPtr body = Shared(Body(n));
    for (std::size_t r = 0; r < kReaders; ++r) {
      const std::string p = Prefix(r, n);
      UTransport::SendShared(links_[r]->t, p.data(), Uint32(p.size()), body.get());
      expected[r] += p + Body(n);
      if (n % 7 == 0) {
        const std::string extra = Private(r, n);
        UTransport::Send(links_[r]->t, extra.data(), Uint32(extra.size()));
        expected[r] += extra;
      }
    }
    // Nothing goes out before the pass ends: the pushes of a pass leave together.
    if (n == 0) {
      links_[0]->Read();
      EXPECT_TRUE(links_[0]->got.empty());
      EXPECT_GT(UTransport::GetUnsentSize(links_[0]->t), 0u);
    }
    // Several rounds per pass now and then, as when many requests arrive at once.
    if (n % 3 == 2) UEventLoop::Pump();
  }
  // The last reader takes one byte per call; the others all they can.
  ASSERT_TRUE(Drive([&] {
    bool done = true;
    for (std::size_t r = 0; r < kReaders; ++r) {
      if (r == kReaders - 1)
        for (int k = 0; k < 2048; ++k) links_[r]->Read(1);
      else
        links_[r]->Read();
      done = done && links_[r]->got.size() >= expected[r].size();
    }
    return done;
  }));
  for (std::size_t r = 0; r < kReaders; ++r) {
    links_[r]->Read();
    EXPECT_EQ(links_[r]->got, expected[r]) << "reader " << r;
    EXPECT_EQ(UTransport::GetUnsentSize(links_[r]->t), 0u);
  }
  // Sent everywhere: no buffer and no queued byte is left behind.
  EXPECT_EQ(UTransport::GetSharedBufferCount(), sharedBefore_);
  EXPECT_EQ(UTransport::GetHeldUnsentMemory(), 0u);
}

TEST_F(SharedSends, BufferLivesUntilTheLastQueueHasSentIt) {
  Link& quick = Connect();
  Link& slow = Connect();
  // Bigger than both sockets' buffers, so the slow reader keeps part of it queued.
  const std::string text(4u << 20, 'z');
  {
    SharedBufferPtr body = Shared(text);
    UTransport::SendShared(quick.t, nullptr, 0, body.get());
    UTransport::SendShared(slow.t, nullptr, 0, body.get());
  }  // the caller's reference is gone; the queues hold theirs
  EXPECT_EQ(UTransport::GetSharedBufferCount(), sharedBefore_ + 1);
  ASSERT_TRUE(Drive([&] {
    quick.Read();
    return quick.got.size() == text.size();
  }));
  EXPECT_EQ(UTransport::GetSharedBufferCount(), sharedBefore_ + 1) << "the slow reader still holds it";
  ASSERT_TRUE(Drive([&] {
    slow.Read();
    return slow.got.size() == text.size();
  }));
  EXPECT_EQ(slow.got, text);
  EXPECT_EQ(UTransport::GetSharedBufferCount(), sharedBefore_);

  // A long run of broadcasts to readers that keep up leaves nothing growing behind.
  for (int n = 0; n < 2000; ++n) {
    SharedBufferPtr body = Shared(Body(n));
    UTransport::SendShared(quick.t, nullptr, 0, body.get());
    UTransport::SendShared(slow.t, nullptr, 0, body.get());
    UEventLoop::Pump();
    quick.Read();
    slow.Read();
    ASSERT_LE(UTransport::GetSharedBufferCount(), sharedBefore_ + 64) << "round " << n;
  }
  ASSERT_TRUE(Drive([&] {
    quick.Read();
    slow.Read();
    return UTransport::GetSharedBufferCount() == sharedBefore_;
  }));
  EXPECT_EQ(UTransport::GetHeldUnsentMemory(), 0u);
}

TEST_F(SharedSends, ReaderCutMidFrameGetsNothingAfterTheCut) {
  UTransport::SetMaxUnsentSize(256u << 10);
  Link& stuck = Connect();
  Link& other = Connect();
  std::string expected;
  int n = 0;
  ASSERT_TRUE(Drive([&] {
    const std::string frame = "{frame " + std::to_string(n) + ":" + std::string(5000, 'f') + "}";
    SharedBufferPtr body = Shared(frame);
    const std::string header = "#" + std::to_string(n);
    for (Link* l : {&stuck, &other}) UTransport::SendShared(l->t, header.data(), Uint32(header.size()), body.get());
    expected += header + frame;
    ++n;
    other.Read();
    return stuck.closed || n > 10000;
  }));
  ASSERT_TRUE(stuck.closed);
  EXPECT_TRUE(UTransport::GetCloseError(stuck.t).Is(errClassNetwork, errConnectionLost));
  // Broadcasts after the cut are refused by the cut connection, taken by the other.
  for (int k = 0; k < 20; ++k, ++n) {
    const std::string frame = "{late " + std::to_string(n) + "}";
    SharedBufferPtr body = Shared(frame);
    UTransport::SendShared(stuck.t, nullptr, 0, body.get());
    UTransport::SendShared(other.t, nullptr, 0, body.get());
    expected += frame;
  }
  ASSERT_TRUE(Drive([&] {
    other.Read();
    return other.got.size() >= expected.size();
  }));
  EXPECT_EQ(other.got, expected);
  // The cut reader finds a prefix of the same stream, then the end: a frame torn by the
  // cut is never continued by a later one.
  ASSERT_TRUE(Drive([&] { return !stuck.Read(); }));
  ASSERT_LT(stuck.got.size(), expected.size());
  EXPECT_EQ(stuck.got, expected.substr(0, stuck.got.size()));
  EXPECT_EQ(UTransport::GetSharedBufferCount(), sharedBefore_);
}

TEST_F(SharedSends, BudgetCutsTheReaderFurthestBehindAndKeepsTheOthers) {
  UTransport::SetUnsentBudget(1u << 20);
  Link& reader = Connect();
  Link& never = Connect();  // stops reading at once: furthest behind
  Link& later = Connect();  // stops reading after 256 KiB
  std::string expected;
  int n = 0;
  ASSERT_TRUE(Drive([&] {
    const std::string chunk = std::to_string(n) + ":" + std::string(16 * 1024, char('A' + n % 26));
    SharedBufferPtr body = Shared(chunk);
    for (Link* l : {&reader, &never, &later}) UTransport::SendShared(l->t, nullptr, 0, body.get());
    expected += chunk;
    ++n;
    reader.Read();
    if (later.got.size() < (256u << 10)) later.Read((256u << 10) - later.got.size());
    return never.closed || n > 4000;
  }));
  ASSERT_TRUE(never.closed) << "held " << UTransport::GetHeldUnsentMemory() << " after " << n;
  EXPECT_TRUE(UTransport::GetCloseError(never.t).Is(errClassNetwork, errConnectionLost));
  EXPECT_FALSE(later.closed);
  EXPECT_FALSE(reader.closed);
  EXPECT_LE(UTransport::GetHeldUnsentMemory(), Uint64(1u << 20));
  ASSERT_TRUE(Drive([&] {
    reader.Read();
    return reader.got.size() >= expected.size();
  }));
  EXPECT_EQ(reader.got, expected);
  // The one that fell behind later catches up once it reads again.
  ASSERT_TRUE(Drive([&] {
    later.Read();
    return later.got.size() >= expected.size();
  }));
  EXPECT_EQ(later.got, expected);
  EXPECT_EQ(UTransport::GetHeldUnsentMemory(), 0u);
}

// A handler that always posts more work must not hold back what was queued before.
struct Chain {
  static constexpr int kMaxRuns = 10'000'000;
  Link* link = nullptr;
  SharedBufferPtr body;
  int runs = 0;
  bool sentDuringChain = false;
  static void Proc(void* context, void*, Uint32, const void*, Uint32) {
    auto* c = static_cast<Chain*>(context);
    if (c->runs++ == 0) {
      UTransport::SendShared(c->link->t, nullptr, 0, c->body.get());
    } else if (UTransport::GetUnsentSize(c->link->t) == 0) {
      c->sentDuringChain = true;
      return;
    }
    if (c->runs < kMaxRuns) UMessageSys::Post(7777, nullptr, 0, 0, &Chain::Proc, c, nullptr);
  }
};

TEST_F(SharedSends, WritesGoOutWhileABusyLoopKeepsPostingWork) {
  Link& l = Connect();
  Chain chain;
  chain.link = &l;
  chain.body = Shared("round one");
  UMessageSys::Post(7777, nullptr, 0, 0, &Chain::Proc, &chain, nullptr);
  UEventLoop::Pump();
  EXPECT_TRUE(chain.sentDuringChain) << "after " << chain.runs << " runs";
  ASSERT_TRUE(Drive([&] {
    l.Read();
    return l.got == "round one";
  }));
}

TEST_F(SharedSends, MisuseRaises) {
  Link& l = Connect();
  SharedBufferPtr body = Shared("x");
  const char prefix[UTransport::kMaxSharedPrefix + 1] = {};
  for (auto call : std::vector<std::function<void()>>{
           [&] { UTransport::SendShared(l.t, nullptr, 0, nullptr); },
           [&] { UTransport::SendShared(l.t, prefix, UTransport::kMaxSharedPrefix + 1, body.get()); },
           [&] { UTransport::SendShared(l.t, nullptr, 4, body.get()); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error raised";
    } catch (const SError& e) {
      EXPECT_TRUE(e.Is(errClassGeneral, errBadArgument));
    }
  }
  EXPECT_EQ(UTransport::GetUnsentSize(l.t), 0u);
}

}  // namespace
