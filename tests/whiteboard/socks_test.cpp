// A whiteboard guest joins its host through a real SOCKS5 proxy (microsocks) on
// loopback, by its firewall option or by the override for one run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/events.h"
#include "framework/src/socks.h"
#include "framework/transport.h"
#include "tests/framework/socks_proxy_process.h"
#include "whiteboard/whiteboard.h"

namespace cv::pw {
namespace {

using cvtest::SocksProxyProcess;

Bytes T(const std::string& s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }

struct SRecorder : IMyBoardWindow, IMyChatWindow, IMyUserInfoWindow, IMyShell {
  std::vector<Bytes> lines;
  std::vector<SError> errors;
  void BoardChanged(const SArea&) override {}
  void ShowStatus(Uint16) override {}
  void ShowLocalAddress(const Bytes&) override {}
  void UsersChanged(const std::vector<SMyUser>&) override {}
  void AppendLine(const Bytes& l) override { lines.push_back(l); }
  void Clear() override { lines.clear(); }
  void Show(const SMyUser&, bool) override {}
  void Alert(Uint16, const char*) override {}
  void ShowError(const SError& e) override { errors.push_back(e); }
  void PlaySound(Uint16) override {}
  void ConfirmRedirectIncoming(Uint32, const Bytes&) override {}
  void CloseRedirectIncoming(Uint32) override {}
  void ConfirmRedirect(const Bytes&, const Bytes&, const Bytes&) override {}
  void ConfirmErase() override {}
  bool Heard(const std::string& text) const {
    for (const Bytes& l : lines)
      if (l.find(T(text)) != Bytes::npos) return true;
    return false;
  }
};

struct SCopy {
  SRecorder rec;
  std::unique_ptr<CMyWhiteboard> wb;
  explicit SCopy(const std::string& name, SMyPrefs prefs = {}) {
    prefs.name = T(name);
    wb = std::make_unique<CMyWhiteboard>(SMyViews{&rec, &rec, &rec, &rec}, prefs, 0);
    wb->Start();
  }
  CMyWhiteboard* operator->() { return wb.get(); }
  bool InSession() const { return wb->GuestState() == CMyWhiteboard::EGuestState::inSession; }
};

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
    if (!SocksProxyProcess::Available()) GTEST_SKIP() << SocksProxyProcess::kMissing;
    UTransport::Init();
  }
  void TearDown() override {
    UEventLoop::RunUntilIdle();
    UMessageSys::Clear();
  }
  SocksProxyProcess proxy_;
};

TEST_F(WhiteboardThroughProxy, GuestJoinsChatsAndLosesTheSessionWithTheProxy) {
  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  SCopy host("Hostess");
  SCopy guest("Guest", ViaFirewall(proxy_.Firewall("ann:secret")));
  guest->SetConnectPort(host->ListeningPort());
  guest->Connect("127.0.0.1");
  ASSERT_TRUE(Until([&] { return guest.InSession() && host->Users().size() == 2; })) << guest.rec.errors.size();
  const std::string text = "hello through the proxy";
  guest->SendChat(ByteView(T(text).data(), text.size()));
  EXPECT_TRUE(Until([&] { return host.rec.Heard(text); }));

  proxy_.Stop();
  EXPECT_TRUE(Until([&] { return !guest.InSession(); }));
}

TEST_F(WhiteboardThroughProxy, TheOverrideWinsOverTheSavedOptionAndAWrongPasswordIsReported) {
  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  SCopy host("Hostess");
  // The saved option points at a proxy that is not there.
  SCopy guest("Guest", ViaFirewall("127.0.0.1:1"));
  guest->SetFirewallOverride(proxy_.Firewall("ann:secret"));
  guest->SetConnectPort(host->ListeningPort());
  guest->Connect("127.0.0.1");
  ASSERT_TRUE(Until([&] { return guest.InSession(); }));
  EXPECT_EQ(guest->Prefs().firewall, T("127.0.0.1:1"));

  SCopy refused("Refused");
  refused->SetFirewallOverride(proxy_.Firewall("ann:wrong"));
  refused->SetConnectPort(host->ListeningPort());
  refused->Connect("127.0.0.1");
  ASSERT_TRUE(Until([&] { return !refused.rec.errors.empty(); }));
  EXPECT_TRUE(refused.rec.errors.front().Is(errClassNetwork, errProxyLoginRefused));
  EXPECT_FALSE(refused.InSession());
}

}  // namespace
}  // namespace cv::pw
