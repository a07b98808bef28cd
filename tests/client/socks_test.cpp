// The client through a real SOCKS5 proxy (microsocks) to the real corvane-server on
// loopback: login and chat, the --socks override, and a proxy login it refuses.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "client/chat.h"
#include "client_fixture.h"
#include "protocol/catalogue.h"
#include "tests/framework/socks_proxy_process.h"
#include "tests/server/server_harness.h"

namespace {

using namespace cv;
using namespace cv::client;
using cvtest::ChatClient;
using cvtest::Loopback;
using cvtest::ServerProcess;
using cvtest::SocksProxyProcess;
using cvtest::TempFolder;
using cvtest::TestClient;
using cvtest::TestClientApp;

class ClientThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped when the proxy program is not available.
    if (!SocksProxyProcess::Available()) GTEST_SKIP() << SocksProxyProcess::kMissing;
    UMessageSys::Clear();
    UTransport::Init();
    const std::string dir = tmp_ / "srv";
    std::filesystem::create_directories(dir);
    // Each account is made by a separate run of the server program, with the password given on its
    // input and ended by a newline. That run must exit with 0 before the real server starts.
    for (const char* account : {"alice", "bob"}) {
      ServerProcess p;
      const std::string password = std::string(account) + "-pw\n";
      p.Spawn({"--dir", dir, "--add-account", account, "--admin"}, tmp_ / "acct.err", tmp_ / "acct.out", &password);
      ASSERT_EQ(p.Wait(), 0) << cvtest::Slurp(tmp_ / "acct.err");
    }
    ASSERT_TRUE(server_.StartServer(dir)) << server_.Stderr();
  }
  // The message queue is cleared again after the test, so nothing left by these clients reaches
  // the next test.
  void TearDown() override { UMessageSys::Clear(); }
  std::string Server() const { return Loopback(server_.Port()); }

  TempFolder tmp_;
  ServerProcess server_;
  SocksProxyProcess proxy_;
};

TEST_F(ClientThroughProxy, LogsInAndChatsAndLosesTheServerWithTheProxy) {
  ASSERT_TRUE(proxy_.Start());
  ChatClient alice(tmp_ / "alice");
  alice.c.app.Prefs().userName = "alice";
  // Alice's firewall setting sends her connection through the proxy.
  alice.c.app.Prefs().firewall = proxy_.Firewall();
  ASSERT_TRUE(alice.c.ConnectAndWait(Server(), "alice", "alice-pw"));
  EXPECT_TRUE(alice.c.views.shell.alerts.empty());
  ASSERT_TRUE(alice.WaitFor([&] { return alice.views.userList.Named("alice"); }));

  // Bob connects directly with a raw test client and logs in with hand-built fields, so only
  // alice's side goes through the proxy.
  TestClient bob;  // directly
  ASSERT_TRUE(bob.Connect(server_.Port()));
  UFieldData login;
  login.AddText(fld::UserLogin, cv::client::ComplementText("bob"));
  login.AddText(fld::UserPassword, cv::client::ComplementText("bob-pw"));
  login.AddText(fld::UserName, "bob");
  login.AddInteger(fld::UserIconId, 200);
  // code starts at 99, so a 0 afterwards shows the reply set it.
  Uint32 code = 99;
  ASSERT_TRUE(bob.Request(trn::Login, login, nullptr, &code));
  ASSERT_EQ(code, 0u);
  ASSERT_TRUE(alice.WaitFor([&] { return alice.views.userList.Named("bob"); }));

  alice.views.publicChat.entry = "through the proxy";
  alice.chat.SendPublic(false);
  auto heard = bob.WaitPush(trn::ChatMessage);
  ASSERT_TRUE(heard);
  // Public chat reaches bob as "name:" followed by two spaces and the text.
  EXPECT_NE(heard->fields.GetText(fld::Data, 65535).find("alice:  through the proxy"), std::string::npos);
  UFieldData line;
  line.AddText(fld::Data, "and back");
  bob.Post(trn::SendChat, line);
  ASSERT_TRUE(alice.WaitFor([&] { return alice.views.publicChat.text.find("bob:  and back") != std::string::npos; }));

  // The connection runs through the proxy: without it, the server is gone.
  proxy_.Stop();
  // Once the proxy is stopped, alice's connection is lost, which shows it was running through the
  // proxy.
  EXPECT_TRUE(alice.WaitFor([&] { return !alice.c.app.IsConnected(); }));
}

TEST_F(ClientThroughProxy, SocksOnTheCommandLineWinsForThisRunAndLeavesTheSavedSettingAlone) {
  SMyClientCommandLine line;
  std::string error;
  // Both a missing value and an empty value for --socks are rejected.
  const std::vector<std::string_view> bad[] = {{"--socks"}, {"--socks", ""}};
  for (const auto& args : bad) EXPECT_FALSE(ParseClientCommandLine(args, line, error)) << args.size();
  EXPECT_NE(ClientUsageText().find("--socks [USER:PASSWORD@]HOST[:PORT]"), std::string::npos);

  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  const std::string firewall = proxy_.Firewall("ann:secret");
  const std::string folder = tmp_ / "c";
  const std::vector<std::string_view> args = {"--dir", folder, "--socks", firewall};
  ASSERT_TRUE(ParseClientCommandLine(args, line, error)) << error;
  SMyClientSettings settings = SettingsFromCommandLine(line);
  // The resource folder is set to the build's program folder, since these settings come from the
  // command line alone.
  settings.resourceFolder = CORVANE_BIN_DIR;
  TestClientApp c(settings);
  // The saved setting names a proxy that is not there.
  const std::string saved = "127.0.0.1:" + std::to_string(cvtest::UnusedPort());
  c.app.Prefs().firewall = saved;
  ASSERT_TRUE(c.ConnectAndWait(Server(), "bob", "bob-pw"));
  EXPECT_TRUE(c.views.shell.alerts.empty());
  // The override applies to this run only and does not change the saved setting.
  EXPECT_EQ(c.app.Prefs().firewall, saved);
}

TEST_F(ClientThroughProxy, AWrongProxyPasswordShowsAnAlertThatSaysSo) {
  ASSERT_TRUE(proxy_.Start("ann", "secret"));
  TestClientApp c(tmp_ / "c");
  c.app.Prefs().firewall = proxy_.Firewall("ann:wrong");
  c.app.ConnectTo(Server(), "", "");
  ASSERT_TRUE(c.WaitFor([&] { return c.views.shell.FindAlert(kAlertNetworkError) != nullptr; }));
  const SMyAlert* alert = c.views.shell.FindAlert(kAlertNetworkError);
  // The alert names the proxy host and says the user name and password were not accepted.
  EXPECT_EQ(alert->text, "The proxy 127.0.0.1 did not accept the user name and password.");
  EXPECT_EQ(alert->text.find("wrong"), std::string::npos) << "the password is never shown";
  EXPECT_FALSE(c.app.IsConnected());

  // No login at all, to a proxy that wants one.
  TestClientApp d(tmp_ / "d");
  d.app.Prefs().firewall = proxy_.Firewall();
  d.app.ConnectTo(Server(), "", "");
  ASSERT_TRUE(d.WaitFor([&] { return d.views.shell.FindAlert(kAlertNetworkError) != nullptr; }));
  // Without any login, the alert must begin with the proxy asking for a user name.
  EXPECT_EQ(d.views.shell.FindAlert(kAlertNetworkError)->text.rfind("The proxy 127.0.0.1 asks for a user name", 0), 0u);
}

}  // namespace
