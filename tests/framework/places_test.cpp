/*
 * Tests where the program looks for its resource files, its user folder and its download folder,
 * each run inside a scratch tree made fresh for every test. The fixture points the program-folder
 * and installed-data-folder overrides into that tree and sets HOME to a folder in it. It also
 * saves HOME, XDG_CONFIG_HOME and XDG_DOWNLOAD_DIR so they can be put back. Most tests build files
 * or folders in the tree, set environment variables row by row, and compare the UPlaces result
 * with the path that the layout implies.
 */
#include "framework/places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace cv {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  // Parent folders are made first, so a file can be written into a place that does not exist yet,
  // such as share_, which SetUp never creates.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch tree standing for an installation: <root>/prefix/bin is the program's
// folder, <root>/prefix/share/corvane its data folder, <root>/built-in the compiled-in
// one; HOME and XDG_CONFIG_HOME point into the tree. Everything is put back afterwards.
class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why tmpl is taken from its data()
    // and read back as the root.
    std::string tmpl = (fs::temp_directory_path() / "corvane-places-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    bin_ = root_ / "prefix/bin";
    share_ = root_ / "prefix/share/corvane";
    builtIn_ = root_ / "built-in";
    fs::create_directories(bin_);
    UPlaces::SetProgramFolderForTesting(bin_.string());
    UPlaces::SetInstalledDataFolderForTesting(builtIn_.string());
    // Each variable is stored as nullopt when it was unset, so TearDown can unset it again instead
    // of setting it to an empty string.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }
  void TearDown() override {
    UPlaces::SetProgramFolderForTesting("");
    UPlaces::SetInstalledDataFolderForTesting("");
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // Owner permissions are added back on the root before removal so that remove_all can still
    // enter it. Both calls take an error_code, so a failed cleanup does not throw from TearDown.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path root_, bin_, share_, builtIn_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Places, ResourceFileIsTakenFromTheFirstPlaceThatHoldsIt) {
  const fs::path own = root_ / "own";
  fs::create_directories(own);
  // The caller's own folder is passed as the first place to search, ahead of bin, share and
  // built-in.
  const std::string first[] = {own.string()};
  // Each row adds the file to one more place, from the last searched to the first.
  const struct {
    fs::path addTo;
    fs::path expected;
  } rows[] = {
      {builtIn_, builtIn_},
      {share_, share_},
      {bin_, bin_},
      {own, own},
  };
  // Before any row has run, no place holds the file, so nothing is found.
  EXPECT_FALSE(UPlaces::FindResourceFile("cvserver.dat", first));
  // After each write, the newly added place is the earliest one that holds the file. For example,
  // once built-in and share both hold it, share is returned because it is searched first.
  for (const auto& row : rows) {
    WriteText(row.addTo / "cvserver.dat", "x");
    EXPECT_EQ(UPlaces::FindResourceFile("cvserver.dat", first), (row.expected / "cvserver.dat").string());
  }
  // A folder of that name is not the file.
  fs::create_directories(root_ / "other/corvane.dat");
  const std::string other[] = {(root_ / "other").string()};
  EXPECT_FALSE(UPlaces::FindResourceFile("corvane.dat", other));
}

TEST_F(Places, MissingResourceFileNamesItAndEveryPlaceLooked) {
  // The empty entry and the repeated bin entry check how the list is cleaned up.
  const std::string first[] = {(root_ / "state").string(), "", bin_.string()};
  // The result is {state, bin, share, built-in}: the empty string is dropped, bin appears once,
  // and share is listed even though nothing has created it.
  EXPECT_EQ(UPlaces::ResourceFolders(first),
            (std::vector<std::string>{(root_ / "state").string(), bin_.string(), share_.string(), builtIn_.string()}));
  std::string problem;
  TRezFile f = UPlaces::OpenResourceFile("Paintwav.dat", first, problem);
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(problem.find("\"Paintwav.dat\""), std::string::npos) << problem;
  // The problem text must name every folder that ResourceFolders reports, not just the first.
  for (const std::string& folder : UPlaces::ResourceFolders(first))
    EXPECT_NE(problem.find(folder), std::string::npos) << folder << " missing from: " << problem;
}

TEST_F(Places, DamagedResourceFileIsReportedWithItsPath) {
  // Thirty-nine bytes of filler is too short to be a valid store, the same size the resources test
  // rejects, so the file is found but cannot be opened.
  WriteText(share_ / "corvane.dat", std::string(39, 'K'));
  std::string problem, path;
  // The out-parameter path is filled with the file that was found even when opening it fails, so
  // the report can name the file.
  EXPECT_EQ(UPlaces::OpenResourceFile("corvane.dat", {}, problem, &path), nullptr);
  EXPECT_EQ(path, (share_ / "corvane.dat").string());
  EXPECT_NE(problem.find(path), std::string::npos) << problem;

  // A whole file opens, and nothing is left to report.
  TRezFile empty = URez::NewInMemory();
  const Bytes image = URez::Image(empty);
  URez::Dispose(empty);
  // An image written out from an empty in-memory store replaces the damaged bytes at the same
  // path.
  std::ofstream(share_ / "corvane.dat", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  TRezFile f = UPlaces::OpenResourceFile("corvane.dat", {}, problem, &path);
  EXPECT_NE(f, nullptr) << problem;
  // The problem text from the failed open above must be cleared by a successful call, not left
  // behind.
  EXPECT_TRUE(problem.empty());
  URez::Dispose(f);
}

TEST_F(Places, UserFilesStayBesideAProgramThatRunsFromItsOwnFolder) {
  // share_ was never created here, so the program is not seen as installed and an empty given
  // folder falls back to the program's own folder.
  const UPlaces::SUserFolder u = UPlaces::UserFolder("", "corvane");
  EXPECT_EQ(u.path, bin_.string());
  EXPECT_FALSE(u.configFolder);
  EXPECT_TRUE(u.note.empty());
}

TEST_F(Places, InstalledProgramKeepsUserFilesInTheConfigurationFolder) {
  // Creating share/corvane beside the bin folder is what makes IsInstalled hold in this scratch
  // layout.
  fs::create_directories(share_);
  ASSERT_TRUE(UPlaces::IsInstalled());
  // $XDG_CONFIG_HOME when it is absolute, else ~/.config.
  const struct {
    const char* xdg;
    std::string expected;
  } rows[] = {
      {nullptr, (root_ / "home/.config/paintwave").string()},
      {"relative/config", (root_ / "home/.config/paintwave").string()},
      {"", (root_ / "home/.config/paintwave").string()},
      {"/ABS", (root_ / "xdg/paintwave").string()},
  };
  for (const auto& row : rows) {
    if (!row.xdg)
      ::unsetenv("XDG_CONFIG_HOME");
    else
      ::setenv("XDG_CONFIG_HOME", row.xdg[0] == '/' ? (root_ / "xdg").c_str() : row.xdg, 1);
    const UPlaces::SUserFolder u = UPlaces::UserFolder("", "paintwave");
    EXPECT_EQ(u.path, row.expected) << (row.xdg ? row.xdg : "(unset)");
    EXPECT_TRUE(u.configFolder);
    EXPECT_TRUE(u.note.empty());
    // The folder must exist after UserFolder returns, with owner-only 0700 permissions.
    struct stat st {};
    ASSERT_EQ(::stat(u.path.c_str(), &st), 0) << u.path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "settings folder readable by others";
  }
}

TEST_F(Places, GivenFolderIsMadeAndUsedOrReplacedWithANote) {
  fs::create_directories(share_);  // installed: the given folder still wins
  const fs::path given = root_ / "mine/deeper";
  // A given folder two levels deep that does not exist yet is created and used as it is, and it
  // does not count as the config folder.
  UPlaces::SUserFolder u = UPlaces::UserFolder(given.string(), "corvane");
  EXPECT_EQ(u.path, given.string());
  EXPECT_FALSE(u.configFolder);
  EXPECT_TRUE(fs::is_directory(given));

  // Beneath a file no folder can be made, whoever runs the test.
  WriteText(root_ / "plain", "x");
  u = UPlaces::UserFolder((root_ / "plain/sub").string(), "corvane");
  EXPECT_EQ(u.path, (root_ / "home/.config/corvane").string());
  EXPECT_TRUE(u.configFolder);
  // The note names both the folder that was refused and the folder used in its place.
  EXPECT_NE(u.note.find((root_ / "plain/sub").string()), std::string::npos) << u.note;
  EXPECT_NE(u.note.find(u.path), std::string::npos) << u.note;
}

TEST_F(Places, DownloadFolderFollowsUserDirsFile) {
  const std::string home = (root_ / "home").string();
  const struct {
    const char* file;  // content of ~/.config/user-dirs.dirs; nullptr: no file
    const char* env;   // XDG_DOWNLOAD_DIR; nullptr: unset
    std::string expected;
  } rows[] = {
      {nullptr, nullptr, home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", nullptr, home + "/Telechargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", nullptr, "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", nullptr, home + "/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", nullptr, home},
      // Relative and unquoted values are not paths xdg-user-dirs writes: ignored.
      {"XDG_DOWNLOAD_DIR=\"dl\"\nXDG_DOWNLOAD_DIR=$HOME/x\n", nullptr, home + "/Downloads"},
      {"XDG_DOWNLOAD_DIRX=\"/wrong\"\n", "/from/env", "/from/env"},
      {nullptr, "relative", home + "/Downloads"},
  };
  for (const auto& row : rows) {
    const fs::path file = root_ / "home/.config/user-dirs.dirs";
    std::error_code ec;
    // The file from the previous row is removed first. The error_code absorbs the case where no
    // row wrote one.
    fs::remove(file, ec);
    if (row.file) WriteText(file, row.file);
    if (row.env)
      ::setenv("XDG_DOWNLOAD_DIR", row.env, 1);
    else
      ::unsetenv("XDG_DOWNLOAD_DIR");
    EXPECT_EQ(UPlaces::DownloadFolder(), row.expected) << (row.file ? row.file : "(no file)");
  }
  // The file is looked for under $XDG_CONFIG_HOME when that is set.
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  WriteText(root_ / "xdg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n");
  EXPECT_EQ(UPlaces::DownloadFolder(), home + "/Elsewhere");
}

}  // namespace
}  // namespace cv
