// The server as the package installs it: started from its install path with a folder of
// its own, it finds its resource file in the data folder and serves a login and a chat.
// tests/packaging/deb_test.sh runs this after `dpkg -i` with CORVANE_INSTALLED_SERVER set;
// elsewhere it is skipped.
#include <cstdlib>
#include <string>

#include "../server/server_harness.h"
#include "../server/temp_folder.h"

namespace {

using namespace cv;

TEST(InstalledServer, StartsFromItsInstallPathAndServesALoginAndAChat) {
  const char* binary = std::getenv("CORVANE_INSTALLED_SERVER");
  if (!binary || !*binary) GTEST_SKIP() << "run by tests/packaging/deb_test.sh with the package installed";
  UTransport::Init();
  cvtest::TempFolder tmp;
  const std::string dir = tmp / "srv";
  cvtest::ServerProcess server{std::string(binary)};
  ASSERT_TRUE(server.StartServer(dir)) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("cannot find the resource file"), std::string::npos) << server.Stderr();

  cvtest::TestClient ann, bob;
  ASSERT_TRUE(ann.Connect(server.Port()));
  ASSERT_TRUE(bob.Connect(server.Port()));
  ASSERT_EQ(ann.Login("", "", "Ann"), 0u);
  ASSERT_EQ(bob.Login("", "", "Bob"), 0u);
  UFieldData line;
  line.AddText(fld::Data, "hello from the package");
  ann.Post(trn::SendChat, line);
  const auto heard = bob.WaitPush(trn::ChatMessage);
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->fields.GetText(fld::Data).find(":  hello from the package"), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
}

}  // namespace
