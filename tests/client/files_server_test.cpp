// The file browser and transfers against the real corvane-server program: browsing,
// information, folder operations, downloads and uploads byte for byte, resumes and the
// queue.
#include <gtest/gtest.h>

#include <filesystem>

#include "files_fixture.h"
#include "tests/server/server_harness.h"

namespace {

using namespace cv;
using namespace cv::client;
using cvtest::AdminPassword;
using cvtest::FilesClient;
using cvtest::Loopback;
using cvtest::Pattern;
using cvtest::ServerProcess;
using cvtest::Slurp;
using cvtest::TempFolder;
using cvtest::WriteFile;
namespace fs = std::filesystem;

// A task that stays in the list until stopped: what a queued transfer waits behind.
class HoldingTask : public CMyTask {
 public:
  explicit HoldingTask(CMyApplication& app) : CMyTask(app, "Holding") {}
};

class FilesWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    UMessageSys::Clear();
    UTransport::Init();
    serverDir_ = tmp_ / "srv";
    files_ = serverDir_ + "/Files";
    fs::create_directories(files_ + "/Docs/Deep");
    fs::create_directories(files_ + "/Uploads");
    WriteFile(files_ + "/readme.txt", std::string("Hello files\n"));
    WriteFile(files_ + "/empty.bin", std::string());
    WriteFile(files_ + "/Docs/notes.txt", std::string("notes"));
  }
  void StartServer(ServerProcess& s) {
    ASSERT_TRUE(s.StartServer(serverDir_)) << s.Stderr();
    current_ = &s;
    if (password_.empty()) password_ = AdminPassword(s.Stderr());
    ASSERT_FALSE(password_.empty()) << s.Stderr();
  }
  void StartServer() { StartServer(server_); }
  // Connected as the administrator, root window listed.
  void Connect(FilesClient& c) {
    ASSERT_TRUE(c.ConnectAndWait(Loopback(current_->Port()), "admin", password_));
    c.app.Command(cmdShowFiles);
    ASSERT_TRUE(c.WaitIdle());
    ASSERT_NE(c.files.RootWindow(), nullptr);
  }
  ::testing::AssertionResult WaitDownloaded(FilesClient& c, const std::string& name) {
    if (c.WaitFor([&] { return c.app.Tasks().empty() && fs::exists(c.DownloadPath(name)); }, 20000))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << name << " not downloaded;";
    for (const auto& a : c.views.shell.alerts) failure << " alert " << a.id << ": " << a.text;
    for (const auto& [id, row] : c.views.tasks.rows)
      failure << " row: " << row.text << " " << row.value << "/" << row.maximum;
    for (CMyTask* t : c.app.Tasks()) failure << " step " << t->step;
    failure << " server: " << current_->Stderr();
    return failure;
  }

  TempFolder tmp_;
  std::string serverDir_, files_, password_;
  ServerProcess server_;
  ServerProcess* current_ = &server_;
};

TEST_F(FilesWithServer, BrowsingListsFoldersWithIconsAndReusesOrBringsWindowsForward) {
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  EXPECT_EQ(c.views.tasks.ProgressOf("Listing root folder...").front(), "0/0");
  auto& shell = c.filesShell;
  ASSERT_EQ(shell.folders.size(), 1u);
  const auto& root = *shell.folders[0];
  EXPECT_EQ(root.title, "Files");
  std::map<std::string, Int16> icons;
  for (const auto& i : root.items) icons[i.name] = i.icon;
  EXPECT_EQ(
      icons,
      (std::map<std::string, Int16>{
          {"Docs", kIconFolder}, {"Uploads", kIconDropBox}, {"empty.bin", kIconFile}, {"readme.txt", kIconText}}));

  // "Show Files" again: the same window to the front, no second listing.
  c.app.Command(cmdShowFiles);
  EXPECT_EQ(root.fronts, 1);
  EXPECT_TRUE(c.app.Tasks().empty());

  CMyFolderWin& rootWin = *c.files.RootWindow();
  rootWin.Open("Docs");
  ASSERT_TRUE(c.WaitIdle());
  ASSERT_EQ(shell.folders.size(), 2u);
  EXPECT_EQ(shell.folders[1]->title, "Docs");
  EXPECT_EQ(shell.folders[1]->Names(), (std::vector<std::string>{"Deep", "notes.txt"}));
  EXPECT_FALSE(c.views.tasks
                   .ProgressOf("Listing folder \xD2"
                               "Docs\xD3")
                   .empty());

  // Opening it again finds the open window.
  rootWin.Open("Docs");
  EXPECT_EQ(shell.folders[1]->fronts, 1);
  EXPECT_TRUE(c.app.Tasks().empty());

  // With the reuse key the window itself moves into the sub-folder.
  CMyFolderWin* docs = c.files.FindWindow({"Docs"});
  ASSERT_NE(docs, nullptr);
  docs->Open("Deep", modAlt);
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_EQ(shell.folders.size(), 2u);
  EXPECT_EQ(shell.folders[1]->title, "Deep");
  EXPECT_EQ(c.files.FindWindow({"Docs"}), nullptr);
  EXPECT_EQ(c.files.FindWindow({"Docs", "Deep"}), docs);

  // A file added on the server shows after a refresh.
  WriteFile(files_ + "/Docs/Deep/late.txt", std::string("x"));
  docs->Refresh();
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_EQ(shell.folders[1]->Names(), (std::vector<std::string>{"late.txt"}));

  // A disconnect closes every folder window.
  c.app.Disconnect();
  EXPECT_FALSE(shell.folders[0]->open);
  EXPECT_FALSE(shell.folders[1]->open);
  EXPECT_TRUE(c.files.Windows().empty());
}

TEST_F(FilesWithServer, InfoShowsTheItemAndSaveRenamesAndComments) {
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  c.files.RootWindow()->GetInfo("readme.txt");
  ASSERT_TRUE(c.WaitIdle());
  ASSERT_EQ(c.filesShell.infos.size(), 1u);
  auto info = c.filesShell.infos[0];
  EXPECT_EQ(info->shown.name, "readme.txt");
  EXPECT_EQ(info->shown.labels, "Type:\rCreator:\rSize:\rCreated:\rModified:\r\rComments:");
  EXPECT_NE(info->shown.values.find("\r<1K (12 bytes)\r"), std::string::npos) << info->shown.values;
  EXPECT_EQ(info->shown.icon, kIconText);
  EXPECT_FALSE(info->shown.isFolder);

  // Renamed: the server's file follows and the folder is listed again.
  info->name = "renamed.txt";
  info->nameEdited = true;
  c.files.InfoWindows()[0]->Save();
  EXPECT_FALSE(info->open);
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_TRUE(fs::exists(files_ + "/renamed.txt"));
  EXPECT_FALSE(fs::exists(files_ + "/readme.txt"));
  const auto names = c.filesShell.folders[0]->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "renamed.txt"), names.end());
  EXPECT_EQ(c.views.shell.CountAlerts("Server Message"), 0u);

  // A folder shows "n/a" for its size; an empty name beeps and keeps the window.
  c.files.RootWindow()->GetInfo("Docs");
  ASSERT_TRUE(c.WaitIdle());
  auto folder = c.filesShell.infos.back();
  EXPECT_TRUE(folder->shown.isFolder);
  EXPECT_NE(folder->shown.values.find("\rn/a\r"), std::string::npos);
  folder->name.clear();
  c.files.InfoWindows()[0]->Save();
  EXPECT_EQ(c.views.shell.beeps, 1);
  EXPECT_TRUE(folder->open);
}

TEST_F(FilesWithServer, NewFolderDeleteAfterConfirmingMoveAndAlias) {
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  CMyFolderWin& root = *c.files.RootWindow();

  root.NewFolder();
  ASSERT_EQ(c.filesShell.newFolderFor.size(), 1u);
  c.files.CreateFolder(root, "Fresh");
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_TRUE(fs::is_directory(files_ + "/Fresh"));
  EXPECT_TRUE(root.Find("Fresh"));

  // Delete asks first; "Cancel" keeps the file, "Delete" removes it.
  root.Delete("empty.bin");
  ASSERT_EQ(c.filesShell.questions.size(), 1u);
  EXPECT_EQ(c.filesShell.questions[0].alert.id, kAlertDeleteFile);
  EXPECT_NE(c.filesShell.questions[0].alert.text.find("empty.bin"), std::string::npos);
  c.filesShell.Answer(2);
  EXPECT_TRUE(c.app.Tasks().empty());
  root.Delete("empty.bin");
  c.filesShell.Answer(1);
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_FALSE(fs::exists(files_ + "/empty.bin"));
  EXPECT_FALSE(root.Find("empty.bin"));
  root.Delete("Fresh");
  EXPECT_EQ(c.filesShell.questions.back().alert.id, kAlertDeleteFolder);
  c.filesShell.Answer(1);
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_FALSE(fs::exists(files_ + "/Fresh"));
  EXPECT_FALSE(c.views.tasks
                   .ProgressOf("Delete folder \xD2"
                               "Fresh\xD3")
                   .empty());

  // A dragged item dropped on a folder item moves; with the alias keys it is aliased.
  root.DropItem({}, "readme.txt", 0, std::string("Docs"));
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_TRUE(fs::exists(files_ + "/Docs/readme.txt"));
  EXPECT_FALSE(root.Find("readme.txt"));
  root.Open("Docs");
  ASSERT_TRUE(c.WaitIdle());
  CMyFolderWin& docs = *c.files.FindWindow({"Docs"});
  root.DropItem({"Docs"}, "notes.txt", modAlt | modShift);
  ASSERT_TRUE(c.WaitIdle());
  EXPECT_TRUE(fs::exists(files_ + "/notes.txt.lnk"));
  EXPECT_TRUE(fs::exists(files_ + "/Docs/notes.txt"));
  EXPECT_TRUE(docs.Find("notes.txt"));
  EXPECT_EQ(c.views.shell.CountAlerts("Server Message"), 0u);
}

TEST_F(FilesWithServer, DownloadsAndUploadsAreByteExact) {
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  WriteFile(files_ + "/big.bin", big);
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  CMyFolderWin& root = *c.files.RootWindow();
  for (const char* name : {"readme.txt", "empty.bin", "big.bin"}) {
    SCOPED_TRACE(name);
    root.Open(name);  // a file opens by downloading
    ASSERT_TRUE(WaitDownloaded(c, name));
    EXPECT_EQ(Slurp(c.DownloadPath(name)), Slurp(files_ + "/" + name));
    EXPECT_FALSE(fs::exists(c.DownloadPath(std::string(name) + ".cpf")));
  }
  EXPECT_EQ(c.views.shell.sounds.back(), kSoundTransferDone);
  EXPECT_TRUE(c.views.shell.alerts.empty());
  // The big one showed its rate line at some point, or at least its bytes.
  const auto progress = c.views.tasks.ProgressOf(
      "Downloading \xD2"
      "big.bin\xD3");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::to_string(big.size() + 56 + 74 + 7) + "/" + std::to_string(big.size() + 56 + 74 + 7));
  EXPECT_GE(c.app.Prefs().downloaded, big.size());

  // Uploads into the drop box.
  const std::string local = tmp_ / "local";
  fs::create_directories(local);
  WriteFile(local + "/up-small.txt", std::string("up"));
  WriteFile(local + "/up-empty.bin", std::string());
  WriteFile(local + "/up-big.bin", big);
  root.Open("Uploads");
  ASSERT_TRUE(c.WaitIdle());
  CMyFolderWin& uploads = *c.files.FindWindow({"Uploads"});
  uploads.Upload({local + "/up-small.txt", local + "/up-empty.bin", local + "/up-big.bin"});
  ASSERT_TRUE(c.WaitFor([&] { return c.app.Tasks().empty() && fs::exists(files_ + "/Uploads/up-big.bin"); }, 20000));
  for (const char* name : {"up-small.txt", "up-empty.bin", "up-big.bin"})
    EXPECT_EQ(Slurp(files_ + "/Uploads/" + name), Slurp(local + "/" + name)) << name;
  EXPECT_TRUE(c.views.tasks.HasRow("Uploading \xD2up-big.bin\xD3 (finishing)") ||
              !c.views.tasks.ProgressOf("Uploading \xD2up-big.bin\xD3").empty());
  EXPECT_GE(c.app.Prefs().uploaded, big.size());
  EXPECT_TRUE(c.views.shell.alerts.empty());
}

TEST_F(FilesWithServer, AnInterruptedDownloadKeepsItsPartialFileAndResumesByteExact) {
  const std::string big = Pattern(32 * 1024 * 1024, 7);
  WriteFile(files_ + "/huge.bin", big);
  StartServer();
  auto c = std::make_unique<FilesClient>(tmp_ / "client");
  Connect(*c);
  c->files.RootWindow()->Download("huge.bin");
  // Stop the loop once a first part is in: the rest cannot have arrived.
  ASSERT_TRUE(c->WaitFor([&] {
    for (CMyTask* t : c->app.Tasks())
      if (auto* d = dynamic_cast<CMyDownloadFileTask*>(t); d && d->Received() > 1024 * 1024) return true;
    return false;
  }));
  server_.Signal(SIGKILL);
  // Whichever close is seen first ends the download: the transfer's (alert 128) or the
  // server connection's (alert 131, which ends every task).
  ASSERT_TRUE(c->WaitFor([&] { return c->app.Tasks().empty() && !c->views.shell.alerts.empty(); }, 10000));
  EXPECT_TRUE(c->views.shell.FindAlert(kAlertTransferLost) || c->views.shell.FindAlert(kAlertConnectionLost));
  const std::string partial = c->DownloadPath("huge.bin.cpf");
  ASSERT_TRUE(fs::exists(partial)) << [&] {
    std::string s;
    for (const auto& e : fs::directory_iterator(c->DownloadPath(""))) s += e.path().filename().string() + " ";
    for (const auto& a : c->views.shell.alerts) s += a.text + "; ";
    return s;
  }();
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  EXPECT_EQ(Slurp(partial), big.substr(0, kept));
  c.reset();

  // A fresh server on the same library; the same download asks and resumes.
  ServerProcess second;
  StartServer(second);
  FilesClient again(tmp_ / "client");
  Connect(again);
  again.files.RootWindow()->Download("huge.bin");
  ASSERT_EQ(again.filesShell.questions.size(), 1u);
  EXPECT_EQ(again.filesShell.questions[0].alert.id, kAlertPartialExists);
  again.filesShell.Answer(1);
  ASSERT_TRUE(WaitDownloaded(again, "huge.bin"));
  EXPECT_TRUE(Slurp(again.DownloadPath("huge.bin")) == big);
  EXPECT_FALSE(fs::exists(partial));
  // Fewer bytes moved than the whole file: the transfer started where the partial ended.
  EXPECT_LT(again.app.Prefs().downloaded, big.size());
}

TEST_F(FilesWithServer, AnExistingFileAsksForANameAndAnInterruptedUploadResumes) {
  const std::string big = Pattern(2 * 1024 * 1024 + 5, 3);
  // The server holds the first part of an upload that was cut off.
  WriteFile(files_ + "/Uploads/part.bin.cpf", big.substr(0, 700000));
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  c.files.RootWindow()->Open("Uploads");
  ASSERT_TRUE(c.WaitIdle());
  CMyFolderWin& uploads = *c.files.FindWindow({"Uploads"});
  const std::string local = tmp_ / "local";
  fs::create_directories(local);
  WriteFile(local + "/part.bin", big);
  uploads.Upload({local + "/part.bin"});
  ASSERT_EQ(c.filesShell.questions.size(), 1u);
  EXPECT_EQ(c.filesShell.questions[0].alert.id, kAlertUploadExists);
  c.filesShell.Answer(1);
  ASSERT_TRUE(c.WaitFor([&] { return c.app.Tasks().empty() && fs::exists(files_ + "/Uploads/part.bin"); }, 20000));
  EXPECT_TRUE(Slurp(files_ + "/Uploads/part.bin") == big);
  EXPECT_LT(c.app.Prefs().uploaded, big.size());

  // A complete local file of the same name: "Save File As:" in the download folder.
  c.files.RootWindow()->Download("readme.txt");
  ASSERT_TRUE(WaitDownloaded(c, "readme.txt"));
  c.files.RootWindow()->Download("readme.txt");
  ASSERT_EQ(c.filesShell.saveAs.size(), 1u);
  EXPECT_EQ(c.filesShell.saveAs[0].name, "readme.txt");
  EXPECT_EQ(fs::path(c.filesShell.saveAs[0].folder), fs::path(c.DownloadPath("")).parent_path());
  c.filesShell.saveAs[0].answer(c.DownloadPath("copy.txt"));
  ASSERT_TRUE(WaitDownloaded(c, "copy.txt"));
  EXPECT_EQ(Slurp(c.DownloadPath("copy.txt")), "Hello files\n");
}

TEST_F(FilesWithServer, AQueuedTransferWaitsForTheTaskBeforeItOrStartNow) {
  StartServer();
  FilesClient c(tmp_ / "client");
  Connect(c);
  c.app.Prefs().options |= optQueueTransfers;
  HoldingTask& hold = c.app.StartTask<HoldingTask>();
  c.files.RootWindow()->Download("readme.txt");
  ASSERT_EQ(c.app.Tasks().size(), 2u);
  auto* queued = dynamic_cast<CMyDownloadFileTask*>(c.app.Tasks()[1]);
  ASSERT_NE(queued, nullptr);
  EXPECT_TRUE(c.views.tasks.HasRow("Downloading \xD2readme.txt\xD3 (queued)"));
  c.WaitFor([] { return false; }, 300);
  EXPECT_TRUE(queued->IsQueued());
  EXPECT_FALSE(fs::exists(c.DownloadPath("readme.txt")));

  // The start-now button starts it behind the holder.
  c.app.StartTaskNow(queued->Id());
  ASSERT_TRUE(c.WaitFor([&] { return fs::exists(c.DownloadPath("readme.txt")); }));
  EXPECT_EQ(c.views.tasks.ProgressOf("Downloading \xD2readme.txt\xD3 (queued)")[1], "0/10");

  // The next queued one starts by itself once the holder has gone.
  c.files.RootWindow()->Download("empty.bin", modShift);
  c.WaitFor([] { return false; }, 300);
  EXPECT_FALSE(fs::exists(c.DownloadPath("empty.bin")));
  c.app.StopTask(hold.Id());
  ASSERT_TRUE(WaitDownloaded(c, "empty.bin"));
}

}  // namespace
