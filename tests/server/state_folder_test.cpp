// The server's folder as a service sees it: a folder it cannot use ends the program
// before it listens, with a sentence naming the item; the first admin password can also
// go to a file only its owner reads.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "server/application.h"
#include "server_harness.h"
#include "temp_folder.h"

namespace {

using namespace cv;
using cvtest::ServerProcess;
using cvtest::TempFolder;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

TEST(ServerFolder, UnusableFolderEndsTheServerBeforeItListens) {
  TempFolder tmp;
  cvtest::WriteFile(tmp / "plain", std::string("x"));
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string dir;
    std::function<void()> prepare;
    std::string stderrHas;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a regular file", tmp / "plain", {}, "is not a folder"},
      {"beneath a file", tmp / "plain/srv", {}, "cannot make the server's folder " + tmp / "plain/srv"},
      {"two levels missing", tmp / "a/b", {}, "cannot make the server's folder " + tmp / "a/b"},
      {"Users is a file", tmp / "users-file",
       [&] {
         fs::create_directories(tmp / "users-file");
         cvtest::WriteFile(tmp / "users-file/Users", std::string("x"));
       },
       tmp / "users-file/Users is not a folder"},
      {"owned by another user", tmp / "theirs",
       [&] {
         fs::create_directories(tmp / "theirs");
         ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
       },
       "the folder " + tmp / "theirs" + " belongs to user", true},
      {"Prefs owned by another user", tmp / "prefs",
       [&] {
         fs::create_directories(tmp / "prefs");
         cvtest::WriteFile(tmp / "prefs/Prefs", std::string("x"));
         ASSERT_EQ(::chown((tmp / "prefs/Prefs").c_str(), kNobody, kNobody), 0);
       },
       "the file " + tmp / "prefs/Prefs" + " belongs to user", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;  // only root can give a file away
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless", "--dir", c.dir, "--port", "0"},
                                                 {"--dir", c.dir, "--add-account", "ann", "--admin"}}) {
      ServerProcess p;
      const std::string in = "secret\n";
      p.Spawn(args, tmp / "err", tmp / "out", &in);
      EXPECT_EQ(p.Wait(), kExitStateFolder);
      const std::string err = cvtest::Slurp(tmp / "err");
      EXPECT_NE(err.find("corvane-server: "), std::string::npos) << err;
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
      EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    }
    // Nothing was started in it.
    EXPECT_FALSE(fs::exists(c.dir + "/News.txt"));
  }
}

TEST(ServerFolder, MissingFolderIsMadeBeneathOneThatExists) {
  TempFolder tmp;
  EXPECT_EQ(PrepareServerFolder(tmp / "new"), "");
  EXPECT_TRUE(fs::is_directory(tmp / "new"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "a new server folder is not open to everybody";
  EXPECT_EQ(PrepareServerFolder(tmp / "new"), "");  // and is fine the second time
}

TEST(ServerFolder, PasswordFileNamesArePlainNamesInTheFolder) {
  const struct {
    const char* value;
    bool ok;
  } rows[] = {{"Admin Password", true}, {"pw.txt", true}, {"../pw", false}, {"a/b", false}, {"..", false}, {"", false}};
  for (const auto& row : rows) {
    const std::vector<std::string_view> args = {"--password-file", row.value};
    SServerCommandLine cmd;
    std::string error;
    EXPECT_EQ(ParseServerCommandLine(args, cmd, error), row.ok) << row.value;
    if (row.ok) {
      EXPECT_EQ(cmd.passwordFile, row.value);
    }
  }
}

TEST(ServerFolder, FirstStartWritesThePasswordFileForItsOwnerOnly) {
  UTransport::Init();
  TempFolder tmp;
  const std::string dir = tmp / "srv";
  // Something planted under the name is replaced, not written through.
  fs::create_directories(dir);
  cvtest::WriteFile(tmp / "elsewhere", std::string("keep"));
  fs::create_symlink(tmp / "elsewhere", dir + "/Admin Password");
  {
    ServerProcess server;
    ASSERT_TRUE(server.StartServer(dir, {"--password-file", "Admin Password"})) << server.Stderr();
    const std::string err = server.Stderr();
    const std::string key = "with password \"";
    const std::size_t at = err.find(key);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string password = err.substr(at + key.size(), 12);
    EXPECT_NE(cvtest::Slurp(dir + "/Admin Password").find(password), std::string::npos);
    EXPECT_EQ(cvtest::Slurp(tmp / "elsewhere"), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/Admin Password").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    cvtest::TestClient admin;
    ASSERT_TRUE(admin.Connect(server.Port()));
    EXPECT_EQ(admin.Login("admin", password), 0u);
  }
  // Later starts leave it alone (the operator may have deleted it).
  fs::remove(dir + "/Admin Password");
  ServerProcess again;
  ASSERT_TRUE(again.StartServer(dir, {"--password-file", "Admin Password"})) << again.Stderr();
  EXPECT_FALSE(fs::exists(dir + "/Admin Password"));
}

}  // namespace
