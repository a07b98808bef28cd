// The client's download and upload of one file through the real server over loopback,
// against the same bytes copied over a plain loopback connection in the same run.
//
//   bench_client_transfer [--mib 1024]
//
// The last line reads "client transfer ratio: download D, upload U": the plain copy's
// time divided by the client's (1 means as fast as the plain copy). --mib 64 gives a
// quick try; 1024 is the measured run.
#include <filesystem>

#include "client/application.h"
#include "client/files.h"
#include "client/transfer.h"
#include "framework/events.h"
#include "framework/transport.h"
#include "plain_copy.h"

namespace {

using namespace cvbench;
using namespace cv;
using namespace cv::client;

// Windows that show nothing: the bench only watches the tasks.
class CQuietViews : public IMyClientShell, public IMyToolbarView, public IMyTasksView, public IMyFilesShell {
 public:
  // Alerts are the only thing these views report: each one's text goes to stderr, so a refused
  // login or failed transfer leaves a trace while every other view call does nothing.
  void ShowAlert(const SMyAlert& alert) override { std::fprintf(stderr, "alert: %s\n", alert.text.c_str()); }
  void Beep() override {}
  void PlaySound(Int16) override {}
  void ShowWindow(EMyWindow) override {}
  void SetWindowTitle(EMyWindow, std::string_view) override {}
  bool GetWindowState(EMyWindow, SMyRect&, bool&) override { return false; }
  void OpenConnect(const SMyConnectForm&, bool) override {}
  void OpenAbout(std::string_view) override {}
  void OpenAgreement(std::string_view) override {}
  void OpenOptions() override {}
  void CloseServerWindows() override {}
  void SetLook(EMyToolbarLook) override {}
  void AddRow(Uint32, const SMyTaskRow&) override {}
  void UpdateRow(Uint32, const SMyTaskRow&) override {}
  void RemoveRow(Uint32) override {}

  class CFolder : public IMyFolderView {
   public:
    void SetTitle(std::string_view) override {}
    void SetItems(const std::vector<SMyFileItem>&) override {}
    void BringToFront() override {}
  };
  // The files client gets a real, do-nothing folder view object here, while a file info view comes
  // back as null.
  std::unique_ptr<IMyFolderView> NewFolderView(CMyFolderWin&) override { return std::make_unique<CFolder>(); }
  std::unique_ptr<IMyFileInfoView> NewFileInfoView(CMyFileInfoWin&, const SMyFileInfo&) override { return nullptr; }
  void OpenNewFolder(CMyFolderWin&) override {}
  // A partial file from an earlier run is replaced.
  void Ask(const SMyAlert&, std::function<void(int)> answer) override { answer(2); }
  void AskSaveAs(const std::string&, std::string_view,
                 std::function<void(std::optional<std::string>)> answer) override {
    // Every save-as prompt is declined.
    answer(std::nullopt);
  }
};

// Pulls the admin password out of the server's error output: the text after `account "admin" with
// password "` up to the next quote. It returns empty when that phrase is absent, and runs to the
// end of the text when no closing quote follows.
std::string AdminPassword(const std::string& err) {
  const std::string key = "account \"admin\" with password \"";
  std::size_t at = err.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return err.substr(at, err.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  // The cast comes before the multiplications, so the byte count is computed in 64 bits; --mib 64
  // gives 67,108,864 bytes.
  const std::uint64_t size = std::uint64_t(Arg(argc, argv, "--mib", 1024)) * 1024 * 1024;
  TempFolder tmp;
  const std::string serverDir = tmp.Path() + "/srv";
  const std::string clientDir = tmp.Path() + "/client";
  // The bench file sits at the root of the server's Files folder, and Uploads must already exist
  // as the upload's target.
  std::filesystem::create_directories(serverDir + "/Files/Uploads");
  std::filesystem::create_directories(clientDir);
  const std::string source = serverDir + "/Files/bench.bin";
  if (!WriteFile(source, size)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  // The yardstick is one pair, sending from the file, taken before the server starts so that
  // nothing else competes with it.
  const double plain = PlainCopy(source, size, 1, true);
  if (plain <= 0) {
    std::fprintf(stderr, "the plain copy failed\n");
    return 1;
  }

  ServerChild server;
  if (!server.Start(serverDir)) return 1;
  // The password is read from the file serverDir + ".err".
  const std::string password = AdminPassword(Slurp(serverDir + ".err"));

  UTransport::Init();
  CQuietViews views;
  SMyClientSettings settings;
  settings.folder = clientDir;
  // One quiet object serves as the shell, the toolbar and the tasks view.
  cv::client::CMyApplication app(settings, SMyCoreViews{views, views, views});
  CMyFilesClient files(app, views);
  app.Start();
  app.ConnectTo("127.0.0.1:" + std::to_string(server.Port()), "admin", password);
  // This is true when no task is unfinished, so it is also true with an empty task list.
  auto idle = [&] {
    for (CMyTask* t : app.Tasks())
      if (!t->IsFinished()) return false;
    return true;
  };
  constexpr int kLimitMs = 600000;
  // Logging in counts as done only once the connection is up and every task, the login task
  // included, has finished, within 10,000 ms.
  if (!UEventLoop::RunUntilFor([&] { return app.IsConnected() && idle(); }, 10000)) {
    std::fprintf(stderr, "cannot log in\n");
    return 1;
  }

  const std::string downloads = files.DownloadFolder();
  Clock::time_point start = Clock::now();
  // An empty path means the server's root folder; the file is saved as bench.bin in the client's
  // download folder.
  app.StartTask<CMyDownloadFileTask>(std::vector<std::string>{}, "bench.bin", downloads, "bench.bin", false, false);
  // The timed span runs from the task's start until no task is left unfinished, so it includes the
  // task's setup as well as the stream.
  const bool downloaded = UEventLoop::RunUntilFor(idle, kLimitMs);
  const double download = MsSince(start) / 1000.0;
  std::error_code ec;
  // The error_code overload keeps a missing file from throwing; its failure value cannot equal
  // size, so the check fails instead.
  if (!downloaded || std::filesystem::file_size(downloads + "/bench.bin", ec) != size) {
    std::fprintf(stderr, "the download did not complete\n");
    return 1;
  }

  start = Clock::now();
  // The upload sends back the copy just downloaded, into the server's Uploads folder.
  app.StartTask<CMyUploadFileTask>(std::vector<std::string>{"Uploads"}, downloads + "/bench.bin", false, false);
  const bool uploaded = UEventLoop::RunUntilFor(idle, kLimitMs);
  const double upload = MsSince(start) / 1000.0;
  // The server names the file once the connection has closed.
  const std::string stored = serverDir + "/Files/Uploads/bench.bin";
  // The loop polls up to 500 times, 10 ms apart, for the stored file to reach its full size.
  for (int i = 0; i < 500 && std::filesystem::file_size(stored, ec) != size; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!uploaded || std::filesystem::file_size(stored, ec) != size) {
    std::fprintf(stderr, "the upload did not complete\n");
    return 1;
  }
  app.Disconnect();

  const double mib = double(size) / (1024.0 * 1024.0);
  std::printf("plain loopback copy: %.0f MiB in %.2f s (%.0f MiB/s)\n", mib, plain, mib / plain);
  std::printf("client download:     %.0f MiB in %.2f s (%.0f MiB/s)\n", mib, download, mib / download);
  std::printf("client upload:       %.0f MiB in %.2f s (%.0f MiB/s)\n", mib, upload, mib / upload);
  // Each ratio is the plain copy's time divided by the client's: a 2 s plain copy against a 4 s
  // download prints 0.50.
  std::printf("client transfer ratio: download %.2f, upload %.2f\n", plain / download, plain / upload);
  return 0;
}
