// Where the programs find their files (see framework/places.h).
#include "framework/places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/errors.h"

#ifndef CORVANE_DATADIR
// Used by InstalledDataFolder when no test override is set; a build may define its own value.
#define CORVANE_DATADIR "/usr/local/share/corvane"
#endif

namespace cv::UPlaces {

namespace fs = std::filesystem;

namespace {

// Guards both test overrides. ProgramFolder holds it only while checking its override, so the link
// read and the fallback run unlocked.
std::mutex gLock;
std::string gProgramFolder;  // test override
std::string gDataFolder;     // test override

// Taken relative to the folder above the program's folder. For example, a program in /opt/x/bin
// gives /opt/x/share/corvane.
constexpr std::string_view kDataBelowPrefix = "share/corvane";

// Resolves "." and ".." textually, without touching the disk, then drops trailing slashes but
// keeps a lone "/". For example, "/a/b/../c/" becomes "/a/c".
std::string Normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  // An empty path is false before any filesystem call, and the error_code overload turns access
  // errors into false instead of throwing.
  return !path.empty() && fs::is_directory(path, ec);
}

// An absolute path from the environment, or empty.
std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// Tries HOME first, then the password database entry, then "/". An entry that does not fit in the
// 4096-byte buffer makes getpwuid_r fail, which also falls back to "/".
std::string HomeFolder() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

std::string ConfigHome() {
  std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
  // A relative or unset XDG_CONFIG_HOME is ignored, giving HOME/.config.
  return base.empty() ? Normal(fs::path(HomeFolder()) / ".config") : base;
}

// Makes the folder (and those above it) when missing; true when it then is a folder this
// user may create files in.
bool MakeWritableFolder(const std::string& path, bool privateFolder) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    fs::create_directories(path, ec);
    // Only the last folder gets 0700; parents made by create_directories keep the default mode. An
    // existing folder is never re-moded.
    if (privateFolder) ::chmod(path.c_str(), 0700);
  }
  // access checks the real user's write and search rights, which are both needed to create files
  // inside.
  return fs::is_directory(path, ec) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// "a", "a and b", "a, b and c".
std::string ListText(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // " and " goes before the last item and ", " before the others; for three items, i=1 adds ", "
    // and i=2 adds " and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The value of KEY="..." in a user-dirs.dirs file, with $HOME expanded; empty when the
// file does not set it to an absolute or $HOME-relative path.
std::string UserDirsValue(const std::string& file, std::string_view key, const std::string& home) {
  std::ifstream in(file);
  std::string line, found;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    std::string_view rest = std::string_view(line).substr(i);
    // The key must be followed directly by '=', so a longer key with the same prefix, or spaces
    // around '=', does not match.
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    rest.remove_prefix(key.size() + 1);
    if (rest.size() < 2 || rest.front() != '"') continue;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = rest.substr(1, close - 1);
    std::string path;
    if (value == "$HOME") {
      path = home;
    } else if (value.starts_with("$HOME/")) {
      // substr(5) keeps the slash, so "$HOME/Downloads" becomes home + "/Downloads".
      path = home + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      // Relative values and other variables are skipped, not expanded.
      continue;
    }
    found = Normal(path);  // the last assignment wins, as when the shell reads the file
  }
  return found;
}

}  // namespace

std::string ProgramFolder() {
  {
    std::lock_guard lock(gLock);
    if (!gProgramFolder.empty()) return gProgramFolder;
  }
  char buf[PATH_MAX];
  // readlink does not add a terminator; the returned length n is used instead.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Without the link, the current folder stands in, or "." when even that fails.
  if (n <= 0) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
  }
  return Normal(fs::path(std::string(buf, std::size_t(n))).parent_path());
}

std::string InstalledDataFolder() {
  std::lock_guard lock(gLock);
  return gDataFolder.empty() ? std::string(CORVANE_DATADIR) : gDataFolder;
}

bool IsInstalled() { return IsFolder(Normal(fs::path(ProgramFolder()) / ".." / kDataBelowPrefix)); }

// Order is the caller's folders, then the program folder, its sibling share folder and the
// installed data folder. Duplicates after normalisation keep only their first position.
std::vector<std::string> ResourceFolders(std::span<const std::string> first) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& folder) {
    if (folder.empty()) return;
    const std::string n = Normal(folder);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const std::string& f : first) add(f);
  const std::string program = ProgramFolder();
  add(program);
  add(Normal(fs::path(program) / ".." / kDataBelowPrefix));
  add(InstalledDataFolder());
  return out;
}

std::optional<std::string> FindResourceFile(std::string_view name, std::span<const std::string> first,
                                            std::string* problem) {
  const std::vector<std::string> folders = ResourceFolders(first);
  for (const std::string& folder : folders) {
    const std::string path = Normal(fs::path(folder) / std::string(name));
    std::error_code ec;
    // The first folder holding a regular file of that name wins; folders and broken links are
    // passed over.
    if (fs::is_regular_file(path, ec)) return path;
  }
  if (problem) *problem = "cannot find the resource file \"" + std::string(name) + "\" in " + ListText(folders);
  return std::nullopt;
}

TRezFile OpenResourceFile(std::string_view name, std::span<const std::string> first, std::string& problem,
                          std::string* path) {
  // Cleared first, so an empty problem after a null result never comes from an earlier call.
  problem.clear();
  const std::optional<std::string> found = FindResourceFile(name, first, &problem);
  if (path) *path = found.value_or(std::string());
  if (!found) return nullptr;
  try {
    return URez::OpenFile(*found);
  } catch (const SError& e) {
    problem =
        "cannot read the resource file " + *found + ": " + UError::MessageText(e) + " (" + UError::IdText(e) + ")";
    return nullptr;
  }
}

std::string ConfigFolder(std::string_view app) { return Normal(fs::path(ConfigHome()) / std::string(app)); }

SUserFolder UserFolder(std::string_view dir, std::string_view app) {
  SUserFolder out;
  const bool explicitDir = !dir.empty();
  const std::string candidate = explicitDir ? Normal(std::string(dir)) : ProgramFolder();
  // Without an explicit folder, the program folder is used only for an uninstalled copy.
  // Otherwise, or when it cannot be written, the private config folder is used.
  if ((explicitDir || !IsInstalled()) && MakeWritableFolder(candidate, false)) {
    out.path = candidate;
    return out;
  }
  out.path = ConfigFolder(app);
  out.configFolder = true;
  MakeWritableFolder(out.path, true);
  // A note is given only when the caller named a folder that failed; the quiet fallback for
  // installed copies gets none.
  if (explicitDir) out.note = "cannot write in the folder " + candidate + "; using " + out.path + " instead";
  return out;
}

std::string DownloadFolder() {
  const std::string home = HomeFolder();
  // Order is the user-dirs.dirs entry, then the environment variable, then HOME/Downloads.
  std::string path = UserDirsValue(ConfigHome() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR", home);
  if (path.empty()) path = AbsoluteEnv("XDG_DOWNLOAD_DIR");
  if (path.empty()) path = Normal(fs::path(home) / "Downloads");
  return path;
}

// Setting an empty folder restores the normal lookup, since ProgramFolder only uses a non-empty
// override.
void SetProgramFolderForTesting(std::string_view folder) {
  std::lock_guard lock(gLock);
  gProgramFolder = folder;
}

void SetInstalledDataFolderForTesting(std::string_view folder) {
  std::lock_guard lock(gLock);
  gDataFolder = folder;
}

}  // namespace cv::UPlaces
