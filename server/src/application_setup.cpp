// The command line, the program's folder and the accounts a fresh server starts with.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "framework/places.h"
#include "server/application.h"

namespace cv {

namespace {

// At most five digits, so v cannot overflow. "0" is accepted and means any free port, while
// "65535" is refused. For example, "08080" gives 8080.
bool ParsePort(std::string_view text, Uint16& port) {
  if (text.empty() || text.size() > 5) return false;
  Uint32 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + Uint32(c - '0');
  }
  // The transfer port is one above, so the highest port is not usable.
  if (v > 65534) return false;
  port = Uint16(v);
  return true;
}

}  // namespace

// out starts from its defaults on each call. Only options beginning with "--" may carry an inline
// "=value". takeValue otherwise consumes the next argument by advancing i. The first problem stops
// the parse with a message in error.
bool ParseServerCommandLine(std::span<const std::string_view> args, SServerCommandLine& out, std::string& error) {
  out = SServerCommandLine{};
  bool sawAdmin = false, sawGuest = false, sawName = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    bool inlineValue = false;
    if (a.starts_with("--")) {
      std::size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        inlineValue = true;
      }
    }
    auto takeValue = [&](std::string_view option) -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        error = "option " + std::string(option) + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      out.action = SServerCommandLine::Help;
    } else if (a == "--version") {
      // Help wins over version whatever their order.
      if (out.action != SServerCommandLine::Help) out.action = SServerCommandLine::Version;
    } else if (a == "--headless") {
      out.headless = true;
    } else if (a == "--dir") {
      if (!takeValue(a)) return false;
      if (value.empty()) {
        error = "option --dir needs a folder";
        return false;
      }
      out.dir = std::string(value);
    } else if (a == "--port") {
      if (!takeValue(a)) return false;
      Uint16 port = 0;
      if (!ParsePort(value, port)) {
        error = "bad port \"" + std::string(value) + "\" (use 0 to 65534)";
        return false;
      }
      out.port = port;
    } else if (a == "--tracker") {
      if (!takeValue(a)) return false;
      if (value.empty() || value.size() > 255) {
        error = "option --tracker needs HOST or HOST:PORT (at most 255 characters)";
        return false;
      }
      out.tracker = std::string(value);
    } else if (a == "--password-file") {
      if (!takeValue(a)) return false;
      if (value.empty() || value.size() > 255 || value == "." || value == ".." ||
          value.find('/') != std::string_view::npos) {
        error = "option --password-file needs a file name inside the folder (no \"/\")";
        return false;
      }
      out.passwordFile = std::string(value);
    } else if (a == "--unsent-budget") {
      if (!takeValue(a)) return false;
      Uint64 mib = 0;
      // Seven digits at most caps the value at 9999999. The digits are checked before any is added
      // up.
      bool ok = !value.empty() && value.size() <= 7;
      for (char c : value) ok = ok && c >= '0' && c <= '9';
      if (ok)
        for (char c : value) mib = mib * 10 + Uint64(c - '0');
      if (!ok || mib == 0) {
        error = "bad unsent budget \"" + std::string(value) + "\" (use 1 to 9999999 MiB)";
        return false;
      }
      // MiB to bytes. For example, 256 gives 268435456.
      out.unsentBudget = mib << 20;
    } else if (a == "--add-account") {
      if (!takeValue(a)) return false;
      if (value.empty() || value.size() > kAccountLoginMax || !IsSafeAccountLogin(value)) {
        error = "bad login \"" + std::string(value) + "\" (1 to 32 characters, no \"/\")";
        return false;
      }
      // --add-account switches the action only from Run, so a --help or --version already seen
      // keeps its action.
      if (out.action == SServerCommandLine::Run) out.action = SServerCommandLine::AddAccount;
      out.accountLogin = std::string(value);
    } else if (a == "--name") {
      if (!takeValue(a)) return false;
      if (value.size() > kAccountNameMax) {
        error = "name too long (at most 64 characters)";
        return false;
      }
      out.accountName = std::string(value);
      sawName = true;
    } else if (a == "--admin") {
      sawAdmin = true;
    } else if (a == "--guest") {
      sawGuest = true;
    } else {
      error = "unknown option \"" + std::string(args[i]) + "\"";
      return false;
    }
  }
  // Account creation needs exactly one of --admin and --guest, and the name defaults to the login.
  // A plain run refuses those three options, while help and version ignore them.
  if (out.action == SServerCommandLine::AddAccount) {
    if (sawAdmin == sawGuest) {
      error = "--add-account needs exactly one of --admin and --guest";
      return false;
    }
    out.accountAdmin = sawAdmin;
    if (!sawName) out.accountName = out.accountLogin;
  } else if (out.action == SServerCommandLine::Run && (sawAdmin || sawGuest || sawName)) {
    error = "--name, --admin and --guest go with --add-account";
    return false;
  }
  return true;
}

std::string ServerUsageText() {
  return "usage: corvane-server [--headless] [--dir DIR] [--port PORT] [--tracker HOST:PORT]\n"
         "                      [--password-file NAME] [--unsent-budget MIB]\n"
         "       corvane-server [--dir DIR] --add-account LOGIN [--name NAME] --admin|--guest\n"
         "\n"
         "  --headless          run without windows; log lines go to standard error\n"
         "  --dir DIR           folder holding Users, Files, News.txt, Agreement.txt, Prefs and\n"
         "                      the logs (default: the folder that holds the program)\n"
         "  --port PORT         transaction port; transfers use PORT+1 (default: from Prefs, 5500)\n"
         "  --tracker HOST:PORT announce this server to that tracker for this run (UDP port,\n"
         "                      default 5499), in place of the trackers in Prefs\n"
         "  --password-file NAME on the first start, also write the admin password to DIR/NAME\n"
         "                      (readable by its owner only)\n"
         "  --unsent-budget MIB what the data waiting to go to all clients may hold in memory\n"
         "                      together (default 256); past it the slowest readers are cut\n"
         "  --add-account LOGIN create an account, reading its password from standard input\n"
         "  --name NAME         the account's name (default: the login)\n"
         "  --admin, --guest    every privilege, or reading and sending chat, reading news and\n"
         "                      downloading files\n"
         "  --help, --version   this text, or the version\n";
}

std::string ProgramFolder() { return UPlaces::ProgramFolder(); }

namespace {

// Gives "name (uid)" when the password database knows the id. Otherwise it gives "with id N",
// which fits after "belongs to user".
std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  return "with id " + std::to_string(uid);
}

// Why the item at path cannot be used by this process; empty when it can.
std::string UnusableBecause(const std::string& path, bool isFolder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const char* kind = isFolder ? "the folder" : "the file";
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return kind + (" " + path) + " belongs to user " + UserName(st.st_uid) + ", but the server runs as user " +
           UserName(me);
  if (isFolder && !S_ISDIR(st.st_mode)) return path + " is not a folder";
  // Folders need read, write and search access. Files need read and write access.
  if (::access(path.c_str(), isFolder ? (R_OK | W_OK | X_OK) : (R_OK | W_OK)) != 0)
    return std::string("the server cannot ") + (isFolder ? "write in " : "write ") + kind + " " + path + " (" +
           std::strerror(errno) + ")";
  return {};
}

}  // namespace

std::string PrepareServerFolder(const std::string& folder) {
  struct stat st {};
  // Any stat error other than ENOENT is reported as it is. mkdir makes only the last path
  // component, so a missing parent makes it fail.
  if (::stat(folder.c_str(), &st) != 0) {
    const int missing = errno;
    // A new folder is made only beneath one that exists: a mistyped path is not built.
    if (missing != ENOENT || ::mkdir(folder.c_str(), 0750) != 0)
      return "cannot make the server's folder " + folder + " (" + std::strerror(missing == ENOENT ? errno : missing) +
             ")";
  }
  std::string why = UnusableBecause(folder, true);
  if (!why.empty()) return why + "; give the server a folder of its own with --dir";
  // The subfolders are checked first, then the files. The first problem found is returned.
  for (std::string_view name : {kUsersFolderName, kFilesFolderName})
    if (why = UnusableBecause(folder + "/" + std::string(name), true); !why.empty()) return why;
  for (std::string_view name : {kNewsFileName, kPrefsFileName})
    if (why = UnusableBecause(folder + "/" + std::string(name), false); !why.empty()) return why;
  return {};
}

// Returns an empty string on success, and a message otherwise.
std::string WritePasswordFile(const std::string& folder, const std::string& name, const std::string& password) {
  const std::string path = folder + "/" + name;
  // Replaced, never written through: a link planted in its place is not followed.
  ::unlink(path.c_str());
  // O_EXCL with O_NOFOLLOW makes the open fail, rather than write elsewhere, if anything reappears
  // at the path after the unlink. Mode 0600 leaves the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write the password file " + path + " (" + std::strerror(errno) + ")";
  const std::string text = "Password of the account \"admin\": " + password + "\n";
  // A short write counts as a failure. errno is saved before close can change it.
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const int writeError = errno;
  ::close(fd);
  if (!ok) return "cannot write the password file " + path + " (" + std::strerror(writeError) + ")";
  return {};
}

// Sets every privilege listed in PrivilegeTable.
SPrivilegeSet AdminPrivileges() {
  SPrivilegeSet s;
  for (const SPrivilegeInfo& p : PrivilegeTable()) s.Set(p.bit);
  return s;
}

// Gives exactly the four privileges named in the --guest help text.
SPrivilegeSet GuestPrivileges() {
  SPrivilegeSet s;
  for (EPrivilege p : {CanReadChat, CanSendChat, CanReadNews, CanDownloadFiles}) s.Set(p);
  return s;
}

// The login, name and password are each cut to their maximum before use.
SUserData MakeAccount(std::string_view login, std::string_view name, std::string_view plainPassword,
                      const SPrivilegeSet& access) {
  SUserData u;
  u.login = std::string(login.substr(0, std::min(login.size(), kAccountLoginMax)));
  u.name = std::string(name.substr(0, std::min(name.size(), kAccountNameMax)));
  u.password = ComplementText(plainPassword.substr(0, std::min(plainPassword.size(), kAccountPasswordMax)));
  u.access = access;
  return u;
}

std::string RandomPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 12; ++i) out += kAlphabet[pick(device)];
  return out;
}

// Any entry in the users folder means accounts already exist, and the function returns an empty
// string. If the folder cannot be opened, ec is set, the loop does not run, and both accounts are
// created. The admin password is returned in plain text.
std::string CreateFirstAccounts(CMyAccountStore& store) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(store.Folder(), ec)) {
    (void)entry;
    return {};
  }
  std::string password = RandomPassword();
  store.Create(MakeAccount("admin", "Administrator", password, AdminPrivileges()));
  store.Create(MakeAccount(kGuestLogin, "Guest", "", GuestPrivileges()));
  return password;
}

}  // namespace cv
