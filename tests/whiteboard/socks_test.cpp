// A whiteboard guest joins its host through a real SOCKS5 proxy (microsocks) on
// loopback, by its firewall option or by the override for one run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/events.h"
#include "framework/transport.h"
#include "session_fixture.h"
#include "tests/framework/socks_proxy_process.h"
#include "whiteboard/whiteboard.h"

namespace cv::pw {
namespace {

using cvtest::SocksProxyProcess;

using wbtest::SCopy;
using wbtest::T;

bool InSession(SCopy& c) { return c->GuestState() == CMyWhiteboard::EGuestState::inSession; }
bool Heard(const SCopy& c, const std::string& text) {
  for (const Bytes& l : c.rec.lines)
    if (l.find(T(text)) != Bytes::npos) return true;
  return false;
}

SMyPrefs ViaFirewall(const std::string& firewall) {
  SMyPrefs p;
  p.useFirewall = true;
  p.firewall = T(firewall);
  return p;
}

bool Until(const std::function<bool()>& done) { return UEventLoop::RunUntilFor(done, 10000); }

class WhiteboardThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping before UTransport::Init leaves nothing set up when the proxy program is missing, so
    // TearDown drains and clears an untouched loop.
    if (!SocksProxyProcess::Available()) GTEST_SKIP() << SocksProxyProcess::kMissing;
    UTransport::Init();
  }
  void TearDown() override {
    // Queued work from the test runs before UMessageSys is cleared.
    UEventLoop::RunUntilIdle();
    UMessageSys::Clear();
  }
  SocksProxyProcess proxy_;
};

TEST_F(WhiteboardThroughProxy, GuestJoinsChatsAndLosesTheSessionWithTheProxy) {
  // The proxy takes only the login "ann" with "secret"; each guest below passes these credentials
  // in its firewall string.
  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  SCopy host("Hostess");
  SCopy guest("Guest", ViaFirewall(proxy_.Firewall("ann:secret")));
  guest.Join(host);
  // Waits for both sides, since the guest can be in session before the host lists it; two users
  // means host and guest. On failure it prints how many errors the guest recorded.
  ASSERT_TRUE(Until([&] { return InSession(guest) && host->Users().size() == 2; })) << guest.rec.errors.size();
  const std::string text = "hello through the proxy";
  guest->SendChat(ByteView(T(text).data(), text.size()));
  EXPECT_TRUE(Until([&] { return Heard(host, text); }));

  // Stopping the proxy cuts the guest's only path to the host, so it has to leave the session.
  proxy_.Stop();
  EXPECT_TRUE(Until([&] { return !InSession(guest); }));
}

TEST_F(WhiteboardThroughProxy, TheOverrideWinsOverTheSavedOptionAndAWrongPasswordIsReported) {
  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  SCopy host("Hostess");
  // The saved option points at a proxy that is not there.
  SCopy guest("Guest", ViaFirewall("127.0.0.1:1"));
  // Set before Join, the override replaces the unreachable saved address for this run.
  guest->SetFirewallOverride(proxy_.Firewall("ann:secret"));
  guest.Join(host);
  ASSERT_TRUE(Until([&] { return InSession(guest); }));
  // The saved option stays as it was, so the override lasts this run only.
  EXPECT_EQ(guest->Prefs().firewall, T("127.0.0.1:1"));

  SCopy refused("Refused");
  refused->SetFirewallOverride(proxy_.Firewall("ann:wrong"));
  refused.Join(host);
  // Waits for a recorded error rather than a state, since a refused login never reaches the
  // session.
  ASSERT_TRUE(Until([&] { return !refused.rec.errors.empty(); }));
  EXPECT_TRUE(refused.rec.errors.front().Is(errClassNetwork, errProxyLoginRefused));
  EXPECT_FALSE(InSession(refused));
}

}  // namespace
}  // namespace cv::pw
