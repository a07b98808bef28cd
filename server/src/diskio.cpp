/*
 * Wraps POSIX and std::filesystem calls in small helpers that either succeed or raise a system
 * error built from errno through RaiseErrno. Descriptors are held in SFd, so they close on every
 * path, including a raise midway. Whole-file replacement is handed to UFileSys::SaveWhole, and
 * IsSaveLeftover and RemoveSaveLeftovers find and delete the temporary files such a save can
 * leave. FindNameIgnoringCase maps a name onto the spelling found on disk.
 */
#include "server/src/diskio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "framework/errors.h"
#include "framework/filesys.h"

namespace cv::diskio {

namespace {

[[noreturn]] void RaiseErrno(int code) { UError::RaiseSystem(code, "diskio", 0); }

// Loops because write may store fewer than n bytes. An interrupted call (EINTR) is retried, and
// any other failure raises. With n of 0, no call is made.
void WriteAll(int fd, const Uint8* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      RaiseErrno(errno);
    }
    p += w;
    n -= std::size_t(w);
  }
}

// Folds only ASCII 'A'–'Z' (adding 32 turns 'A' into 'a'). Every other byte, including those above
// 127, must match exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = Uint8(a[i]), y = Uint8(b[i]);
    if (x >= 'A' && x <= 'Z') x = Uint8(x + 32);
    if (y >= 'A' && y <= 'Z') y = Uint8(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Closes the descriptor on every path out.
struct SFd {
  int fd = -1;
  ~SFd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor back and clears fd, so the destructor no longer closes it.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

// Adds '/' only when folder is non-empty and doesn't already end in one: "logs" and "a" give
// "logs/a", "logs/" and "a" also give "logs/a", and an empty folder gives just "a".
std::string Join(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// stat follows symbolic links, and any stat failure gives false rather than raising.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) RaiseErrno(errno);
}

Bytes ReadUpTo(const std::string& path, std::size_t max) {
  SFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) RaiseErrno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) RaiseErrno(errno);
  // A folder opens read-only without error, so it is refused here, before any read.
  if (S_ISDIR(st.st_mode)) RaiseErrno(EISDIR);
  // The buffer is sized to max up front and trimmed to what was read. A max of 0 returns empty
  // without reading.
  Bytes out(max, 0);
  std::size_t got = 0;
  while (got < max) {
    ssize_t r = ::read(f.fd, out.data() + got, max - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      RaiseErrno(errno);
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  out.resize(got);
  return out;
}

void SaveWhole(const std::string& path, ByteView data) {
  // One atomic save for the whole program: the file layer's, reached from the folder's path.
  const std::filesystem::path target = std::filesystem::absolute(path);
  // Rebuilds the parent folder as the file layer's path text: the components of the absolute path
  // without its root, joined by '\r'. For "/srv/data/a.dat" that is "srv\rdata", which must
  // already exist as a folder.
  std::string folderText;
  for (const auto& part : target.parent_path().relative_path()) {
    if (!folderText.empty()) folderText += '\r';
    folderText += part.string();
  }
  UFileSys::TFSRefPtr folder(
      UFileSys::New(EFSBase::SystemRoot, folderText, std::nullopt, fsMustExist | fsMustBeFolder));
  UFileSys::SaveWhole(folder.get(), target.filename().string(), data);
}

void AppendWithHeader(const std::string& path, std::string_view header, std::string_view record) {
  SFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (f.fd < 0) RaiseErrno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) RaiseErrno(errno);
  std::string out;
  // The header goes in only when the file was empty at the fstat, whether this call created it or
  // it already existed.
  if (st.st_size == 0) out.assign(header);
  out.append(record);
  WriteAll(f.fd, reinterpret_cast<const Uint8*>(out.data()), out.size());
  // Closing through Release lets a failed close raise, which the destructor would not do.
  if (::close(f.Release()) != 0) RaiseErrno(errno);
}

// Only the first 180 characters of name take part. For "News.txt", ".News.txt.812.3.tmp" matches,
// while "News.txt.tmp" (no leading dot) does not.
bool IsSaveLeftover(std::string_view entry, std::string_view name) {
  // UFileSys::SaveWhole names them "." name "." pid "." counter ".tmp".
  return entry.starts_with("." + std::string(name.substr(0, 180)) + ".") && entry.ends_with(".tmp");
}

std::size_t RemoveSaveLeftovers(const std::string& folder, std::string_view name) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that can't be opened sets ec and yields no entries, so the count is 0. A match must
  // also be a regular file, and failed unlinks are not counted.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!IsSaveLeftover(entry.path().filename().string(), name) || !entry.is_regular_file(ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed += 1;
  }
  return removed;
}

void RenameNoReplace(const std::string& from, const std::string& to) {
  // Only EINVAL and ENOSYS fall through to the two-step path. A taken name fails here with EEXIST
  // and raises.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) RaiseErrno(errno);
  // A file system without the flag: the check and the rename are not one step, which the
  // single-threaded server can live with.
  struct stat st {};
  // lstat rather than stat, so a dangling symbolic link at the target still counts as taken.
  if (::lstat(to.c_str(), &st) == 0) RaiseErrno(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) RaiseErrno(errno);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // remove_all reports no error for a path that doesn't exist, so a missing tree is not a failure.
  std::filesystem::remove_all(path, ec);
  if (ec) RaiseErrno(ec.value());
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) RaiseErrno(errno);
}

void RemoveFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) RaiseErrno(errno);
}

std::string FindNameIgnoringCase(const std::string& folder, std::string_view name) {
  struct stat st {};
  // The exact spelling is tried first, so no folder scan happens when it exists.
  if (::lstat(Join(folder, name).c_str(), &st) == 0) return std::string(name);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  std::string found;
  // Returns the first match in readdir order. A folder that can't be opened, or no match, gives
  // empty text.
  while (dirent* e = ::readdir(d)) {
    if (EqualIgnoringCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace cv::diskio
