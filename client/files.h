// The file browser on the client: one folder window per server folder, the
// operations on its items (open, download, upload, delete, new folder, get and set
// info, move and alias by drag and drop), each one a transaction task, and the
// transfers (client/transfer.h) started from it.
//
// The logic never waits for a window: questions (confirmations, "Save File As:") are
// asked through IMyFilesShell with a callback that the front end calls with the
// answer, and the windows' controllers (CMyFolderWin, CMyFileInfoWin, CMyNewFolderWin)
// are called when the user does something.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/application.h"
#include "client/task.h"
#include "client/views.h"
#include "framework/types.h"

namespace cv::client {

// Alerts of corvane.dat for files and transfers.
enum : Int16 {
  kAlertTransferLost = 128,
  kAlertPartialExists = 133,
  kAlertUploadExists = 134,
  kAlertDeleteFile = 140,
  kAlertDeleteFolder = 147,
  kAlertAliasRefused = 148,
};

// Icons of corvane.dat for items and buttons.
enum : Int16 {
  kIconFile = 400,
  kIconFolder = 401,
  kIconPartial = 402,
  kIconArchive = 403,
  kIconText = 404,
  kIconStyledText = 405,
  kIconPicture = 406,
  kIconProgram = 407,
  kIconOwnDocument = 408,
  kIconSegment = 409,
  kIconDropBox = 421,
  kIconAlias = 422,
  kIconDiskImage = 423,
  kIconSound = 424,
  kIconMovie = 425,
  kIconZip = 426,
  kIconDownload = 210,
  kIconUpload = 211,
  kIconDelete = 212,
  kIconGetInfo = 215,
  kIconRefresh = 205,
};

// Modifier keys as the front end reports them with a command.
enum : Uint32 {
  modShift = 0x01,
  modAlt = 0x02,
  modControl = 0x10,
};
// Opening a folder with this held reuses the window; a transfer is queued with the
// queue key; a download asks "Save File As:" with the save-as key; a drop with the
// alias keys makes aliases instead of moving.
inline bool ReuseHeld(Uint32 mods) { return (mods & modAlt) != 0; }
inline bool QueueHeld(Uint32 mods) { return (mods & modShift) != 0; }
inline bool SaveAsHeld(Uint32 mods) { return (mods & modAlt) != 0; }
inline bool AliasHeld(Uint32 mods) { return (mods & modAlt) && (mods & (modShift | modControl)); }

inline constexpr Uint32 kFolderType = FourCC("fldr");
inline constexpr Uint32 kAliasType = FourCC("alis");
inline constexpr std::size_t kItemNameMax = 255;

// A folder path as the protocol carries it: a 16-bit count, then for each component two
// zero bytes, a length byte and the name. Empty for the root.
Bytes EncodeFolderPath(const std::vector<std::string>& components);

// Whether a folder's name marks it as a drop box ("upload" or "drop box", any case).
bool IsDropBoxName(std::string_view name);
// The icon of an item by its type code (and, for a folder, its name).
Int16 IconForItem(Uint32 type, std::string_view name);

// One item of a listing.
struct SMyFileItem {
  Int16 icon = kIconFile;
  Uint32 type = 0;
  Uint32 creator = 0;
  Uint32 size = 0;
  std::string name;  // up to 255 bytes
  bool IsFolder() const { return type == kFolderType; }
  bool operator==(const SMyFileItem&) const = default;
};

// One field 200 of a listing; none when it is too short for its name.
std::optional<SMyFileItem> ParseFileListEntry(ByteView entry);

// What the information window shows.
struct SMyFileInfo {
  std::string name;
  std::string labels;  // "Type:\rCreator:\r..."
  std::string values;  // beside the labels
  std::string comment;
  Int16 icon = kIconFile;
  bool isFolder = false;
};

inline constexpr std::string_view kFileInfoLabels = "Type:\rCreator:\rSize:\rCreated:\rModified:\r\rComments:";
inline constexpr std::string_view kNewFolderTitle = "Create Folder";
inline constexpr std::string_view kNewFolderPrompt = "Enter a name for the new folder:";
inline constexpr std::string_view kSaveAsPrompt = "Save File As:";

// ---- Views

// A folder window ("Files" for the root, else the folder's name).
class IMyFolderView {
 public:
  virtual ~IMyFolderView() = default;
  virtual void SetTitle(std::string_view title) = 0;
  // Replaces the whole list.
  virtual void SetItems(const std::vector<SMyFileItem>& items) = 0;
  virtual void BringToFront() = 0;
};

// An information window; the user edits the name and the comment.
class IMyFileInfoView {
 public:
  virtual ~IMyFileInfoView() = default;
  virtual std::string Name() = 0;
  virtual std::string Comment() = 0;
  virtual bool NameEdited() = 0;
  virtual bool CommentEdited() = 0;
};

class CMyFolderWin;
class CMyFileInfoWin;

class IMyFilesShell {
 public:
  virtual ~IMyFilesShell() = default;
  // Makes the window for a folder; the logic owns it and deletes it to close it.
  virtual std::unique_ptr<IMyFolderView> NewFolderView(CMyFolderWin& window) = 0;
  virtual std::unique_ptr<IMyFileInfoView> NewFileInfoView(CMyFileInfoWin& window, const SMyFileInfo& info) = 0;
  // "Create Folder" for that folder; "Create" calls CMyFilesClient::CreateFolder.
  virtual void OpenNewFolder(CMyFolderWin& window) = 0;
  // A question; answer is called once with the button number (1 = first), or 0 when
  // the window was closed otherwise.
  virtual void Ask(const SMyAlert& alert, std::function<void(int button)> answer) = 0;
  // "Save File As:" in folder (a host path), the name proposed; answer gets the chosen
  // host path, or nothing when cancelled.
  virtual void AskSaveAs(const std::string& folder, std::string_view name,
                         std::function<void(std::optional<std::string> hostPath)> answer) = 0;
};

class CMyFilesClient;

// One folder window's logic: its path, its list (CMyFileListView's items) and its
// commands.
class CMyFolderWin {
 public:
  CMyFolderWin(CMyFilesClient& files, std::vector<std::string> path);
  ~CMyFolderWin();
  CMyFolderWin(const CMyFolderWin&) = delete;
  CMyFolderWin& operator=(const CMyFolderWin&) = delete;

  const std::vector<std::string>& Path() const { return path_; }
  Bytes PathBytes() const { return EncodeFolderPath(path_); }
  std::string Title() const { return path_.empty() ? std::string("Files") : path_.back(); }
  const std::vector<SMyFileItem>& Items() const { return items_; }
  const SMyFileItem* Find(std::string_view name) const;
  IMyFolderView& View() { return *view_; }

  // Double-click: a folder opens (a window of its own, or this one with the reuse
  // key), a file downloads.
  void Open(std::string_view name, Uint32 mods = 0);
  void Refresh();
  void Download(std::string_view name, Uint32 mods = 0);
  // Local files (host paths) to upload into this folder; alert 134 for a name the list
  // already holds (button 2 stops the remaining files).
  void Upload(std::vector<std::string> hostPaths, Uint32 mods = 0);
  // Alert 140 or 147, then CMyDeleteFileTask.
  void Delete(std::string_view name);
  void GetInfo(std::string_view name);
  void NewFolder();
  // Items dragged from a folder window (source path, name) dropped here or on a
  // folder item of this window (intoFolder names it): move, or alias with the keys.
  void DropItem(const std::vector<std::string>& sourcePath, std::string_view name, Uint32 mods,
                std::optional<std::string> intoFolder = std::nullopt);

  // ---- Used by the tasks
  void SetListing(std::vector<SMyFileItem> items);
  void Retarget(std::vector<std::string> path);

 private:
  void UploadFrom(std::shared_ptr<std::vector<std::string>> paths, std::size_t index, bool queued);

  CMyFilesClient& files_;
  std::vector<std::string> path_;
  std::vector<SMyFileItem> items_;
  std::unique_ptr<IMyFolderView> view_;
};

// The information window's "Save".
class CMyFileInfoWin {
 public:
  CMyFileInfoWin(CMyFilesClient& files, std::vector<std::string> path, std::string name);
  void Attach(std::unique_ptr<IMyFileInfoView> view) { view_ = std::move(view); }
  // An empty name beeps; otherwise the edited entries go in CMySetFileInfoTask and the
  // window closes.
  void Save();
  void Close();
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Path() const { return path_; }
  IMyFileInfoView* View() { return view_.get(); }

 private:
  CMyFilesClient& files_;
  std::vector<std::string> path_;
  std::string name_;
  std::unique_ptr<IMyFileInfoView> view_;
};

// The file browser as a service of the application: the "Show Files" command, the
// windows, and the download folder.
class CMyFilesClient : public IMyConnectionListener {
 public:
  CMyFilesClient(CMyApplication& app, IMyFilesShell& shell);
  ~CMyFilesClient() override;
  CMyFilesClient(const CMyFilesClient&) = delete;
  CMyFilesClient& operator=(const CMyFilesClient&) = delete;

  void Disconnected() override;

  // "Show Files": the root window to the front, or made and listed.
  void ShowFiles();
  // The open window for a path (none when closed).
  CMyFolderWin* FindWindow(const std::vector<std::string>& path);
  CMyFolderWin* RootWindow() { return root_.get(); }
  CMyFolderWin& OpenWindow(std::vector<std::string> path);
  // The user closed the window (it is deleted here).
  void CloseWindow(CMyFolderWin& window);
  void CloseAll();
  std::vector<CMyFolderWin*> Windows();

  void OpenInfo(std::vector<std::string> path, const SMyFileInfo& info);
  void CloseInfo(CMyFileInfoWin& window);
  std::vector<CMyFileInfoWin*> InfoWindows();
  // "Create" of the new-folder window.
  void CreateFolder(CMyFolderWin& window, std::string_view name);

  // Starts a download of name in the server folder path (the rules of the download
  // folder: partial files, alerts 133 and 148, "Save File As:").
  void Download(const std::vector<std::string>& path, const SMyFileItem& item, Uint32 mods);

  // The download folder's host path: "Leeched Goods" beside the client when it exists,
  // else "Downloads", made when missing.
  std::string DownloadFolder();

  CMyApplication& App() { return app_; }
  IMyFilesShell& Shell() { return shell_; }
  bool QueueTransfers(Uint32 mods) const;

 private:
  void DownloadTo(const std::vector<std::string>& path, const SMyFileItem& item, const std::string& folder,
                  const std::string& localName, bool queued);
  void SaveAs(const std::vector<std::string>& path, const SMyFileItem& item, bool queued);

  CMyApplication& app_;
  IMyFilesShell& shell_;
  std::unique_ptr<CMyFolderWin> root_;
  std::vector<std::unique_ptr<CMyFolderWin>> folders_;
  std::vector<std::unique_ptr<CMyFileInfoWin>> infos_;
};

// ---- Tasks

// "Listing root folder..." or "Listing folder “name”": fills the path's window.
class CMyGetFileListTask : public CMyTransactTask {
 public:
  CMyGetFileListTask(CMyApplication& app, CMyFilesClient& files, std::vector<std::string> path);
  void Process() override;

 private:
  CMyFilesClient& files_;
  std::vector<std::string> path_;
};

// "Get info for file/folder “name”": opens the information window.
class CMyGetFileInfoTask : public CMyTransactTask {
 public:
  CMyGetFileInfoTask(CMyApplication& app, CMyFilesClient& files, std::vector<std::string> path, std::string_view name);
  void Process() override;

 private:
  CMyFilesClient& files_;
  std::vector<std::string> path_;
};

// The operations whose reply carries nothing but an error: set info, delete, new
// folder, move and alias. A success refreshes the windows it touched.
class CMyFileOpTask : public CMyTransactTask {
 public:
  CMyFileOpTask(CMyApplication& app, CMyFilesClient& files, std::string_view title, Uint16 type, UFieldData request,
                std::vector<std::vector<std::string>> refresh);
  void Process() override;

 private:
  CMyFilesClient& files_;
  std::vector<std::vector<std::string>> refresh_;
};

// The named tasks: each builds its request and title.
class CMySetFileInfoTask : public CMyFileOpTask {
 public:
  CMySetFileInfoTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                     std::string_view name, std::optional<std::string> newName, std::optional<std::string> comment);
};
class CMyDeleteFileTask : public CMyFileOpTask {
 public:
  CMyDeleteFileTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                    std::string_view name, bool isFolder);
};
class CMyNewFolderTask : public CMyFileOpTask {
 public:
  CMyNewFolderTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                   std::string_view name);
};
class CMyMoveFileTask : public CMyFileOpTask {
 public:
  CMyMoveFileTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& from,
                  std::string_view name, const std::vector<std::string>& to);
};
class CMyMakeFileAliasTask : public CMyFileOpTask {
 public:
  CMyMakeFileAliasTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& from,
                       std::string_view name, const std::vector<std::string>& to);
};

// A title with one "%#s" filled by name (cut to fit).
std::string TitleWithName(const char* tmpl, std::string_view name);

}  // namespace cv::client
