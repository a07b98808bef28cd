// corvane-server: parses the command line, builds the application object and runs it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/events.h"
#include "framework/transport.h"
#include "server/application.h"
#ifdef CORVANE_SERVER_WINDOWS
#include "toolkit/server/frontend.h"
#endif

namespace {

// Creates one account from the command line and returns the exit code: 0 when created, 1 when the
// store refuses or fails, 2 when the password is too long.
int AddAccount(const cv::SServerCommandLine& cmd, const std::string& folder) {
  std::string password;
  // The prompt is printed only when standard input is a terminal, so a piped-in password produces
  // no stray prompt text.
  if (::isatty(STDIN_FILENO)) std::fprintf(stderr, "Password for %s: ", cmd.accountLogin.c_str());
  std::getline(std::cin, password);
  // A trailing CR from a CRLF line end would otherwise become part of the stored password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.size() > cv::kAccountPasswordMax) {
    std::fprintf(stderr, "corvane-server: password too long (at most 32 characters)\n");
    return 2;
  }
  try {
    cv::CMyAccountStore store(folder + "/Users");
    std::error_code ec;
    // The error-code form keeps this call from throwing when the folder exists or cannot be made;
    // a real failure then surfaces from Create instead.
    std::filesystem::create_directories(store.Folder(), ec);
    store.Create(cv::MakeAccount(cmd.accountLogin, cmd.accountName, password,
                                 cmd.accountAdmin ? cv::AdminPrivileges() : cv::GuestPrivileges()));
  } catch (const cv::SError& e) {
    // A duplicate login gets its own message; every other store error is reported by its class and
    // ID.
    if (e.Is(cv::errClassFiles, cv::errNameExists))
      std::fprintf(stderr, "corvane-server: an account with login \"%s\" exists already\n", cmd.accountLogin.c_str());
    else
      std::fprintf(stderr, "corvane-server: cannot create the account (ID %hi/%hi)\n", e.errClass, e.id);
    return 1;
  }
  std::fprintf(stderr, "corvane-server: account \"%s\" created\n", cmd.accountLogin.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name in argv[0] is skipped; the views point into argv's strings rather than
  // copying them.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  cv::SServerCommandLine cmd;
  std::string error;
  // A parse failure prints the error followed by the usage text and exits with 2.
  if (!cv::ParseServerCommandLine(args, cmd, error)) {
    std::fprintf(stderr, "corvane-server: %s\n%s", error.c_str(), cv::ServerUsageText().c_str());
    return 2;
  }
  // Help and version are answered before the folder is checked, so they work even where the folder
  // is unusable.
  if (cmd.action == cv::SServerCommandLine::Help) {
    std::fputs(cv::ServerUsageText().c_str(), stdout);
    return 0;
  }
  if (cmd.action == cv::SServerCommandLine::Version) {
    std::printf("corvane-server %s\n", CORVANE_VERSION);
    return 0;
  }
  const std::string programFolder = cv::ProgramFolder();
  // An explicit directory replaces the program folder for data only; the resource folder below
  // stays the program folder.
  const std::string folder = cmd.dir.empty() ? programFolder : cmd.dir;
  // A folder the server cannot keep its files in ends it before anything starts.
  if (std::string why = cv::PrepareServerFolder(folder); !why.empty()) {
    std::fprintf(stderr, "corvane-server: %s\n", why.c_str());
    return cv::kExitStateFolder;
  }
  // Account creation needs the prepared folder but neither the transport nor the application
  // object.
  if (cmd.action == cv::SServerCommandLine::AddAccount) return AddAccount(cmd, folder);

  cv::SServerSettings settings;
  settings.folder = folder;
  settings.resourceFolder = programFolder;
  settings.port = cmd.port;
  settings.tracker = cmd.tracker;
  settings.unsentBudget = cmd.unsentBudget;
#ifdef CORVANE_SERVER_WINDOWS
  if (!cmd.headless) {
    std::string why;
    // When windows can be opened, the windowed server takes over and its result becomes the exit
    // code; otherwise the reason is printed and the headless path below continues.
    if (cv::CanOpenServerWindows(&why)) return cv::RunServerWithWindows(argc, argv, std::move(settings));
    std::fprintf(stderr, "corvane-server: %s; running headless\n", why.c_str());
  }
#endif
  settings.headless = true;
  try {
    // The transport and signal watching are set up before the application is built; signal
    // watching is stopped again once Run returns.
    cv::UTransport::Init();
    cv::UEventLoop::WatchSignals();
    cv::CMyApplication app(settings);
    app.Start();
    cv::CMyAccountStore& store = app.Accounts();
    // Called after Start; the returned password is non-empty only when the first accounts were
    // just created.
    std::string password = cv::CreateFirstAccounts(store);
    if (!password.empty()) {
      std::fprintf(stderr,
                   "corvane-server: first start: created account \"admin\" with password \"%s\" "
                   "(shown only once) and account \"guest\" without a password\n",
                   password.c_str());
      if (!cmd.passwordFile.empty()) {
        // WritePasswordFile returns an empty string on success; a failure is only reported and the
        // server still runs.
        const std::string why = cv::WritePasswordFile(folder, cmd.passwordFile, password);
        if (why.empty())
          std::fprintf(stderr, "corvane-server: the password is also in %s/%s\n", folder.c_str(),
                       cmd.passwordFile.c_str());
        else
          std::fprintf(stderr, "corvane-server: %s\n", why.c_str());
      }
    }
    std::fprintf(stderr, "corvane-server: listening on %s port %u (transfers on %u), folder %s\n",
                 app.LocalAddressText().c_str(), unsigned(app.Port()), unsigned(app.TransferPort()), folder.c_str());
    // Flushing makes the listening line visible before Run blocks in the event loop.
    std::fflush(stderr);
    app.Run();
    cv::UEventLoop::StopWatchingSignals();
  } catch (const cv::SError& e) {
    std::fprintf(stderr, "corvane-server: cannot start: %s (ID %hi/%hi", cv::UError::MessageText(e).c_str(), e.errClass,
                 e.id);
    // The system code is shown only when it is non-zero.
    if (e.systemCode) std::fprintf(stderr, " [%li]", long(e.systemCode));
    std::fprintf(stderr, ")\n");
    return 1;
  }
  return 0;
}
