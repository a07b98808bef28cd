// Where the programs find their files: the resource file that comes with the program, the
// folder for per-user files (preferences, bookmarks) and the user's download folder.
//
// A program runs either from its own folder (a build tree, or a folder unpacked anywhere),
// with its resource file and its settings beside it, or installed (bin/ beside
// share/corvane/), where it cannot write beside itself: then per-user files go to the
// user's configuration folder and downloads to the user's download folder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/resources.h"

namespace cv::UPlaces {

// The folder that holds the running program.
std::string ProgramFolder();
// The data folder compiled in at build time (<prefix>/share/corvane).
std::string InstalledDataFolder();
// True when the program is installed: its folder has ../share/corvane beside it.
bool IsInstalled();

// The folders searched for a resource file, in order: `first` (a caller's own, such as
// a server's --dir), beside the program, ../share/corvane from the program's folder, and
// the compiled-in data folder. Empty entries and repeats are dropped.
std::vector<std::string> ResourceFolders(std::span<const std::string> first = {});
// The path of name in the first of those folders that holds it as a file. None when no
// folder does; then *problem (when given) says which file and every folder looked in.
std::optional<std::string> FindResourceFile(std::string_view name, std::span<const std::string> first = {},
                                            std::string* problem = nullptr);
// Finds and opens the resource file (its path in *path when found). None when it is
// missing or cannot be read, with a sentence in `problem` naming the file and the places
// looked, or the reason.
TRezFile OpenResourceFile(std::string_view name, std::span<const std::string> first, std::string& problem,
                          std::string* path = nullptr);

// $XDG_CONFIG_HOME/<app>, or ~/.config/<app> (not made here).
std::string ConfigFolder(std::string_view app);

struct SUserFolder {
  std::string path;           // the folder chosen, made when it was missing
  bool configFolder = false;  // true: the user's configuration folder (the fallback)
  std::string note;           // a sentence when an explicitly given folder could not be used
};
// The folder for a program's per-user files. dir (a --dir given by the user) or, without
// one, the program's own folder, when this user can write there (and the program is not
// installed); otherwise ConfigFolder(app). app is "corvane" or "paintwave".
SUserFolder UserFolder(std::string_view dir, std::string_view app);

// The user's download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (what
// `xdg-user-dir DOWNLOAD` answers), else ~/Downloads. Not made here.
std::string DownloadFolder();

// Tests: replace the program's folder and the compiled-in data folder (empty restores).
void SetProgramFolderForTesting(std::string_view folder);
void SetInstalledDataFolderForTesting(std::string_view folder);

}  // namespace cv::UPlaces
