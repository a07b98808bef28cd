// The file browser: folder windows, the information and new-folder windows, and the
// transaction tasks behind them.
#include "client/files.h"

#include <algorithm>
#include <filesystem>

#include "client/transfer.h"
#include "framework/errors.h"
#include "framework/text.h"
#include "protocol/catalogue.h"

namespace cv::client {

namespace {

// Each listing entry has a fixed header of kListEntryFixed bytes: the type at offset 0, the
// creator at 4, the size at 8 and the 16-bit name length at 18. The name starts at byte 20.
// Entries longer than kListEntryMax are cut to that size.
constexpr std::size_t kListEntryFixed = 20;
constexpr std::size_t kListEntryMax = 276;
constexpr std::size_t kTypeTextMax = 31;
constexpr std::size_t kCreatorTextMax = 15;
constexpr std::size_t kTitleMax = 300;

std::string FieldText(const UFieldData& f, Uint16 id, std::size_t max) { return f.GetText(id, max); }

// word must already be lowercase, since lowered is compared byte for byte.
bool Contains(std::string_view lowered, std::string_view word) { return lowered.find(word) != std::string_view::npos; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  UText::MakeLowercase(out.data(), out.size());
  return out;
}

// path is taken by value, so the caller's path is left unchanged.
std::vector<std::string> Child(std::vector<std::string> path, std::string_view name) {
  path.emplace_back(name);
  return path;
}

// Items in the root folder are requested with no FilePath field at all.
UFieldData ItemRequest(const std::vector<std::string>& path, std::string_view name) {
  UFieldData f;
  f.AddText(fld::FileName, name);
  if (!path.empty()) f.AddField(fld::FilePath, EncodeFolderPath(path));
  return f;
}

std::string StampText(const UFieldData& f, Uint16 id) {
  ByteView b = f.GetField(id);
  // Dates need at least 8 bytes. A shorter or missing field gives an empty text.
  if (b.size() < 8) return {};
  return UDateTime::StampText(ReadStamp(b.data()), UDateTime::dateFixedLong | UDateTime::timeLong);
}

}  // namespace

// ---- Names, paths and icons

std::string TitleWithName(const char* tmpl, std::string_view name) {
  // FmtN caps the finished title at kTitleMax characters, whatever the name's length.
  const SCountedString counted = UText::ToCounted(name);
  return UText::FmtN(kTitleMax, tmpl, counted.data());
}

// The result is a big-endian 16-bit count, then, for each component, two zero bytes, one length
// byte and the name bytes. For example, {"a","bc"} becomes 00 02, 00 00 01 'a', 00 00 02 'b' 'c'.
Bytes EncodeFolderPath(const std::vector<std::string>& components) {
  Bytes out;
  // An empty path yields no bytes. Callers then leave the field out, or, like MoveRequest, send
  // the two-byte zero count themselves.
  if (components.empty()) return out;
  // At most 0xFFFF components are written, and each name is cut to 255 bytes to fit its length
  // byte.
  const std::size_t count = std::min<std::size_t>(components.size(), 0xFFFF);
  out.push_back(Uint8(count >> 8));
  out.push_back(Uint8(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& c = components[i];
    const std::size_t n = std::min<std::size_t>(c.size(), 255);
    out.push_back(0);
    out.push_back(0);
    out.push_back(Uint8(n));
    out.insert(out.end(), c.begin(), c.begin() + std::ptrdiff_t(n));
  }
  return out;
}

bool IsDropBoxName(std::string_view name) {
  // The match is case-insensitive and finds substrings, so "Uploads" and "My Drop Box" both count.
  const std::string lowered = Lowered(name);
  return Contains(lowered, "upload") || Contains(lowered, "drop box");
}

Int16 IconForItem(Uint32 type, std::string_view name) {
  // The name matters only for folders, where it chooses between the drop box and plain folder
  // icons. Unlisted types get the generic file icon.
  switch (type) {
    case kFolderType:
      return IsDropBoxName(name) ? kIconDropBox : kIconFolder;
    case FourCC("CVft"):
      return kIconPartial;
    case FourCC("SIT!"):
    case FourCC("SITD"):
      return kIconArchive;
    case FourCC("TEXT"):
      return kIconText;
    case FourCC("ttro"):
      return kIconStyledText;
    case FourCC("8BPS"):
    case FourCC("GIFf"):
    case FourCC("JPEG"):
    case FourCC("PICT"):
      return kIconPicture;
    case FourCC("APPL"):
    case FourCC("DEXE"):
      return kIconProgram;
    case FourCC("CVbm"):
    case FourCC("CVss"):
    case FourCC("CVtb"):
      return kIconOwnDocument;
    case FourCC("Seg1"):
    case FourCC("Seg2"):
    case FourCC("Seg3"):
    case FourCC("SegN"):
      return kIconSegment;
    case kAliasType:
      return kIconAlias;
    case FourCC("dImg"):
    case FourCC("rohd"):
      return kIconDiskImage;
    case FourCC("MP3 "):
    case FourCC("Mp3 "):
    case FourCC("SwaT"):
    case FourCC("mp3!"):
      return kIconSound;
    case FourCC("MooV"):
      return kIconMovie;
    case FourCC("ZIP "):
      return kIconZip;
    default:
      return kIconFile;
  }
}

std::optional<SMyFileItem> ParseFileListEntry(ByteView entry) {
  // Entries longer than kListEntryMax are cut before parsing, so the room left for a name is at
  // most 256 bytes.
  if (entry.size() > kListEntryMax) entry = entry.first(kListEntryMax);
  if (entry.size() < kListEntryFixed) return std::nullopt;
  SMyFileItem item;
  item.type = ReadU32(entry.data());
  item.creator = ReadU32(entry.data() + 4);
  item.size = ReadU32(entry.data() + 8);
  // Bytes 12 to 17 of the header are not read.
  const std::size_t n = ReadU16(entry.data() + 18);
  const std::size_t room = entry.size() - kListEntryFixed;
  // A name longer than the entry holds is cut to what arrived, then to 255.
  const std::size_t take = std::min({n, room, kItemNameMax});
  item.name.assign(reinterpret_cast<const char*>(entry.data() + kListEntryFixed), take);
  // Entries without a name are dropped from the listing.
  if (item.name.empty()) return std::nullopt;
  item.icon = IconForItem(item.type, item.name);
  return item;
}

// ---- CMyFolderWin

CMyFolderWin::CMyFolderWin(CMyFilesClient& files, std::vector<std::string> path)
    : files_(files), path_(std::move(path)) {
  // The shell makes the view for this window, and the title comes from the path given.
  view_ = files_.Shell().NewFolderView(*this);
  view_->SetTitle(Title());
}

CMyFolderWin::~CMyFolderWin() = default;

const SMyFileItem* CMyFolderWin::Find(std::string_view name) const {
  // Names are matched exactly. The returned pointer lasts only until the next SetListing or
  // Retarget.
  for (const SMyFileItem& i : items_)
    if (i.name == name) return &i;
  return nullptr;
}

void CMyFolderWin::SetListing(std::vector<SMyFileItem> items) {
  items_ = std::move(items);
  view_->SetItems(items_);
}

void CMyFolderWin::Retarget(std::vector<std::string> path) {
  path_ = std::move(path);
  // The old items are cleared so that they never show under the new folder's title while the new
  // listing is on its way.
  items_.clear();
  view_->SetTitle(Title());
  view_->SetItems(items_);
}

void CMyFolderWin::Refresh() {
  CMyApplication& app = files_.App();
  if (!app.IsConnected()) return;
  // Each call starts a new listing task. Its reply fills whichever window has this path when it
  // arrives.
  app.StartTask<CMyGetFileListTask>(files_, path_);
}

void CMyFolderWin::Open(std::string_view name, Uint32 mods) {
  const SMyFileItem* item = Find(name);
  if (!item || !files_.App().IsConnected()) return;
  if (!item->IsFolder()) {
    Download(name, mods);
    return;
  }
  std::vector<std::string> path = Child(path_, name);
  // A folder already open in some window is brought to the front rather than opened twice.
  if (CMyFolderWin* open = files_.FindWindow(path)) {
    open->View().BringToFront();
    return;
  }
  // With the reuse modifier this window turns into the child folder. Otherwise a new window opens,
  // and both ways start a listing.
  if (ReuseHeld(mods)) {
    Retarget(path);
    Refresh();
  } else {
    files_.OpenWindow(std::move(path)).Refresh();
  }
}

void CMyFolderWin::Download(std::string_view name, Uint32 mods) {
  const SMyFileItem* item = Find(name);
  if (!item || !files_.App().IsConnected()) return;
  // A folder sent here is opened instead. Open in turn sends files back here, and each side checks
  // IsFolder first, so the two never loop.
  if (item->IsFolder()) {
    Open(name, mods);
    return;
  }
  files_.Download(path_, *item, mods);
}

void CMyFolderWin::Upload(std::vector<std::string> hostPaths, Uint32 mods) {
  if (!files_.App().IsConnected() || hostPaths.empty()) return;
  // The paths are shared so that an answer to an existing-file alert can resume the list where it
  // stopped.
  UploadFrom(std::make_shared<std::vector<std::string>>(std::move(hostPaths)), 0, files_.QueueTransfers(mods));
}

void CMyFolderWin::UploadFrom(std::shared_ptr<std::vector<std::string>> paths, std::size_t index, bool queued) {
  CMyFilesClient& files = files_;
  const std::vector<std::string> folder = path_;
  // Files are sent in order until one collides with an existing name. The rest wait for the user's
  // answer.
  for (; index < paths->size(); ++index) {
    const std::string& hostPath = (*paths)[index];
    const std::string name(LastPathComponent(hostPath));
    // The server keeps an unfinished upload as "name.cpf".
    if (Find(name) || Find(name + std::string(kPartialExtension))) {
      // The answer may come after this window has closed: only the files client and
      // the folder's path are kept.
      files.Shell().Ask(files.App().MakeAlert(kAlertUploadExists, name),
                        [&files, folder, paths, index, queued](int button) {
                          if (!files.App().IsConnected()) return;
                          // Button 1 replaces the file on the server, and button 2 cancels the
                          // rest. Any other answer skips only this file. Skipping or replacing
                          // goes on with the next file, but only while a window for the folder is
                          // still open.
                          if (button == 1) {
                            files.App().StartTask<CMyUploadFileTask>(folder, (*paths)[index], true, queued);
                          } else if (button == 2) {
                            return;  // the remaining files are not sent
                          }
                          if (CMyFolderWin* w = files.FindWindow(folder)) w->UploadFrom(paths, index + 1, queued);
                        });
      return;
    }
    try {
      files.App().StartTask<CMyUploadFileTask>(folder, hostPath, false, queued);
    } catch (const SError& e) {
      // A file that fails to start is reported, and the loop goes on with the next one.
      files.App().Error(e);
    }
  }
}

void CMyFolderWin::Delete(std::string_view name) {
  const SMyFileItem* item = Find(name);
  if (!item || !files_.App().IsConnected()) return;
  const bool folder = item->IsFolder();
  CMyFilesClient& files = files_;
  const std::vector<std::string> path = path_;
  const std::string itemName(name);
  files.Shell().Ask(files.App().MakeAlert(folder ? kAlertDeleteFolder : kAlertDeleteFile, name),
                    [&files, path, itemName, folder](int button) {
                      // Only button 1 deletes. The connection is checked again because the answer
                      // may come after a disconnect.
                      if (button != 1 || !files.App().IsConnected()) return;
                      files.App().StartTask<CMyDeleteFileTask>(files, path, itemName, folder);
                    });
}

void CMyFolderWin::GetInfo(std::string_view name) {
  if (!Find(name) || !files_.App().IsConnected()) return;
  files_.App().StartTask<CMyGetFileInfoTask>(files_, path_, name);
}

void CMyFolderWin::NewFolder() {
  if (files_.App().IsConnected()) files_.Shell().OpenNewFolder(*this);
}

void CMyFolderWin::DropItem(const std::vector<std::string>& sourcePath, std::string_view name, Uint32 mods,
                            std::optional<std::string> intoFolder) {
  CMyApplication& app = files_.App();
  // Drops without a connection or a name are ignored.
  if (!app.IsConnected() || name.empty()) return;
  std::vector<std::string> dest = path_;
  if (intoFolder) {
    // A drop onto an item counts only when that item is a folder in this listing. Otherwise the
    // whole drop is ignored.
    const SMyFileItem* target = Find(*intoFolder);
    if (!target || !target->IsFolder()) return;
    dest.push_back(*intoFolder);
  }
  // An alias is made even when the destination is the source folder. Only a move onto the same
  // folder is skipped.
  if (AliasHeld(mods)) {
    app.StartTask<CMyMakeFileAliasTask>(files_, sourcePath, name, dest);
  } else {
    // Onto the folder it is already in: nothing to move.
    if (dest == sourcePath) return;
    app.StartTask<CMyMoveFileTask>(files_, sourcePath, name, dest);
  }
}

// ---- CMyFileInfoWin

CMyFileInfoWin::CMyFileInfoWin(CMyFilesClient& files, std::vector<std::string> path, std::string name)
    : files_(files), path_(std::move(path)), name_(std::move(name)) {}

void CMyFileInfoWin::Save() {
  if (!view_) return;
  const std::string newName = view_->Name();
  // An empty name only beeps, and the window stays open.
  if (newName.empty()) {
    files_.App().Beep();
    return;
  }
  std::optional<std::string> name, comment;
  // The new name is sent only when it was edited and differs from the current one. The comment is
  // sent whenever it was edited.
  if (view_->NameEdited() && newName != name_) name = newName;
  if (view_->CommentEdited()) {
    comment = view_->Comment();
    // An empty field would not be sent at all: one zero byte clears the comment.
    if (comment->empty()) comment = std::string(1, '\0');
  }
  // Everything the task needs is copied into locals before CloseInfo, since nothing of this object
  // may be used after that call.
  CMyFilesClient& files = files_;
  const std::vector<std::string> path = path_;
  const std::string current = name_;
  files.CloseInfo(*this);  // this is gone now
  if (!files.App().IsConnected()) return;
  try {
    // The task names the item by its current name. The new name, if any, travels in a separate
    // field.
    files.App().StartTask<CMySetFileInfoTask>(files, path, current, name, comment);
  } catch (const SError& e) {
    files.App().Error(e);
  }
}

void CMyFileInfoWin::Close() { files_.CloseInfo(*this); }

// ---- CMyFilesClient

CMyFilesClient::CMyFilesClient(CMyApplication& app, IMyFilesShell& shell) : app_(app), shell_(shell) {
  // Both commands and the connection listener are registered for this object's lifetime. The
  // destructor removes them.
  app_.AddCommandHandler(cmdShowFiles, [this] { ShowFiles(); });
  app_.AddCommandHandler(cmdCloseFolders, [this] { CloseAll(); });
  app_.AddConnectionListener(*this);
}

CMyFilesClient::~CMyFilesClient() {
  app_.RemoveCommandHandler(cmdShowFiles);
  app_.RemoveCommandHandler(cmdCloseFolders);
  app_.RemoveConnectionListener(*this);
  // Tasks that fill these windows must not outlive them.
  for (CMyTask* task : app_.Tasks())
    if (dynamic_cast<CMyGetFileListTask*>(task) || dynamic_cast<CMyGetFileInfoTask*>(task) ||
        dynamic_cast<CMyFileOpTask*>(task))
      app_.StopTask(task->Id());
}

// Every folder and info window closes with the connection.
void CMyFilesClient::Disconnected() { CloseAll(); }

void CMyFilesClient::ShowFiles() {
  if (!app_.IsConnected()) return;
  // There is only one root window. Showing the files again brings it forward.
  if (root_) {
    root_->View().BringToFront();
    return;
  }
  OpenWindow({}).Refresh();
}

CMyFolderWin* CMyFilesClient::FindWindow(const std::vector<std::string>& path) {
  // The empty path always means the root window, which is kept apart from folders_.
  if (path.empty()) return root_.get();
  for (auto& w : folders_)
    if (w->Path() == path) return w.get();
  return nullptr;
}

CMyFolderWin& CMyFilesClient::OpenWindow(std::vector<std::string> path) {
  // An already open window for the path is returned instead of a second one.
  if (CMyFolderWin* w = FindWindow(path)) return *w;
  if (path.empty()) {
    root_ = std::make_unique<CMyFolderWin>(*this, std::move(path));
    return *root_;
  }
  folders_.push_back(std::make_unique<CMyFolderWin>(*this, std::move(path)));
  return *folders_.back();
}

void CMyFilesClient::CloseWindow(CMyFolderWin& window) {
  // The window is destroyed here, so the caller must not use it afterwards.
  if (root_.get() == &window) {
    root_.reset();
    return;
  }
  std::erase_if(folders_, [&](const auto& w) { return w.get() == &window; });
}

void CMyFilesClient::CloseAll() {
  root_.reset();
  folders_.clear();
  // Info windows close along with the folder windows.
  infos_.clear();
}

std::vector<CMyFolderWin*> CMyFilesClient::Windows() {
  std::vector<CMyFolderWin*> out;
  if (root_) out.push_back(root_.get());
  for (auto& w : folders_) out.push_back(w.get());
  return out;
}

void CMyFilesClient::OpenInfo(std::vector<std::string> path, const SMyFileInfo& info) {
  // No check is made for an open info window on the same item, so several can coexist. The window
  // is owned before its view is made and attached.
  infos_.push_back(std::make_unique<CMyFileInfoWin>(*this, std::move(path), info.name));
  CMyFileInfoWin& w = *infos_.back();
  w.Attach(shell_.NewFileInfoView(w, info));
}

void CMyFilesClient::CloseInfo(CMyFileInfoWin& window) {
  std::erase_if(infos_, [&](const auto& w) { return w.get() == &window; });
}

std::vector<CMyFileInfoWin*> CMyFilesClient::InfoWindows() {
  std::vector<CMyFileInfoWin*> out;
  for (auto& w : infos_) out.push_back(w.get());
  return out;
}

void CMyFilesClient::CreateFolder(CMyFolderWin& window, std::string_view name) {
  if (!app_.IsConnected() || name.empty()) return;
  try {
    // The name is cut to kItemNameMax, and empty names are refused above.
    app_.StartTask<CMyNewFolderTask>(*this, window.Path(), name.substr(0, std::min(name.size(), kItemNameMax)));
  } catch (const SError& e) {
    app_.Error(e);
  }
}

bool CMyFilesClient::QueueTransfers(Uint32 mods) const {
  // Transfers queue when the preference is set or the queue modifier is held.
  return (app_.Prefs().options & optQueueTransfers) || QueueHeld(mods);
}

std::string CMyFilesClient::DownloadFolder() {
  // An empty user choice falls back to the download base joined with DownloadFolderName.
  const std::filesystem::path folder = !app_.UserDownloadFolder().empty()
                                           ? std::filesystem::path(app_.UserDownloadFolder())
                                           : std::filesystem::path(app_.DownloadBase()) / app_.DownloadFolderName();
  std::error_code ec;
  // The folder is created when missing. A failure raises a system error that carries the error
  // code.
  std::filesystem::create_directories(folder, ec);
  if (ec) UError::RaiseSystem(ec.value(), "CMyFilesClient::DownloadFolder", __LINE__);
  return folder.string();
}

namespace {

bool HostFileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing. An error reading the path counts as
  // missing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

void CMyFilesClient::Download(const std::vector<std::string>& path, const SMyFileItem& item, Uint32 mods) {
  if (!app_.IsConnected()) return;
  const bool queued = QueueTransfers(mods);
  // Aliases are refused with an alert, before any folder is touched.
  if (item.type == kAliasType) {
    app_.ShowAlert(kAlertAliasRefused, item.name);
    return;
  }
  try {
    // The download folder is made first, so every later existence check looks inside a folder that
    // exists.
    const std::string folder = DownloadFolder();
    if (SaveAsHeld(mods)) return SaveAs(path, item, queued);
    const std::string local = LocalFileName(item.name);
    const std::string base = (std::filesystem::path(folder) / local).string();
    // With a partial file, or no file at all, DownloadTo handles it, and the partial file leads to
    // the resume question. A complete file with no partial goes to the Save As dialog instead.
    if (HostFileExists(base + std::string(kPartialExtension)) || !HostFileExists(base))
      return DownloadTo(path, item, folder, local, queued);
    SaveAs(path, item, queued);
  } catch (const SError& e) {
    app_.Error(e);
  }
}

// localName's partial file: alert 133 when it exists (resume, replace or cancel), else a
// new download.
void CMyFilesClient::DownloadTo(const std::vector<std::string>& path, const SMyFileItem& item,
                                const std::string& folder, const std::string& localName, bool queued) {
  const std::string partial = (std::filesystem::path(folder) / (localName + std::string(kPartialExtension))).string();
  // The lambda keeps its own copies of every argument, because it may run later from the alert's
  // answer.
  auto start = [this, path, item, folder, localName, queued](bool resume) {
    if (!app_.IsConnected()) return;
    try {
      app_.StartTask<CMyDownloadFileTask>(path, item.name, folder, localName, resume, queued);
    } catch (const SError& e) {
      app_.Error(e);
    }
  };
  if (!HostFileExists(partial)) return start(false);
  // Button 1 resumes the partial file, and button 2 starts over. Any other answer cancels.
  shell_.Ask(app_.MakeAlert(kAlertPartialExists, localName), [start](int button) {
    if (button == 1) start(true);
    if (button == 2) start(false);
  });
}

void CMyFilesClient::SaveAs(const std::vector<std::string>& path, const SMyFileItem& item, bool queued) {
  const std::string folder = DownloadFolder();
  shell_.AskSaveAs(folder, item.name, [this, path, item, queued](std::optional<std::string> chosen) {
    if (!chosen || !app_.IsConnected()) return;
    const std::filesystem::path p(*chosen);
    const std::string dir = p.parent_path().string();
    // The chosen name passes through LocalFileName like an automatic one, and the target is built
    // from the adjusted name.
    const std::string name = LocalFileName(p.filename().string());
    const std::string target = (p.parent_path() / name).string();
    // A complete file at the target is removed. A partial file next to it instead goes to
    // DownloadTo's resume question.
    if (HostFileExists(target) && !HostFileExists(target + std::string(kPartialExtension))) {
      // The user chose to replace it.
      std::error_code ec;
      std::filesystem::remove(target, ec);
    }
    DownloadTo(path, item, dir, name, queued);
  });
}

// ---- Tasks

CMyGetFileListTask::CMyGetFileListTask(CMyApplication& app, CMyFilesClient& files, std::vector<std::string> path)
    : CMyTransactTask(app,
                      path.empty() ? std::string("Listing root folder...")
                                   : TitleWithName("Listing folder \xD2%#s\xD3", path.back()),
                      trn::GetFileList,
                      [&] {
                        // The request is built while path is still intact, because the base class
                        // is initialized before path is moved into path_.
                        UFieldData f;
                        if (!path.empty()) f.AddField(fld::FilePath, EncodeFolderPath(path));
                        return f;
                      }()),
      files_(files),
      path_(std::move(path)) {}

void CMyGetFileListTask::Process() {
  // Until the reply arrives, each pass returns without doing anything.
  if (!ReplyArrived()) return;
  // If the window for this path has closed, the reply is dropped and the task still finishes.
  if (CMyFolderWin* w = files_.FindWindow(path_)) {
    std::vector<SMyFileItem> items;
    const UFieldData& f = Fields();
    // Fields are numbered from 1. Only name-with-info fields are parsed, and unparseable entries
    // are skipped.
    for (std::size_t i = 1, n = f.GetFieldCount(); i <= n; ++i) {
      if (f.GetNthFieldId(i) != fld::FileNameWithInfo) continue;
      if (auto item = ParseFileListEntry(f.GetNthField(i))) items.push_back(std::move(*item));
    }
    w->SetListing(std::move(items));
  }
  Finish();
}

// The request names the item by the folder path and name that ItemRequest encodes.
CMyGetFileInfoTask::CMyGetFileInfoTask(CMyApplication& app, CMyFilesClient& files, std::vector<std::string> path,
                                       std::string_view name)
    : CMyTransactTask(app, TitleWithName("Get info for file/folder \xD2%#s\xD3", name), trn::GetFileInfo,
                      ItemRequest(path, name)),
      files_(files),
      path_(std::move(path)) {}

void CMyGetFileInfoTask::Process() {
  if (!ReplyArrived()) return;
  const UFieldData& f = Fields();
  SMyFileInfo info;
  info.name = FieldText(f, fld::FileName, kItemNameMax);
  const SCountedString type = UText::ToCounted(FieldText(f, fld::FileTypeString, kTypeTextMax));
  const SCountedString creator = UText::ToCounted(FieldText(f, fld::FileCreatorString, kCreatorTextMax));
  info.comment = FieldText(f, fld::FileComment, kItemNameMax);
  Uint32 typeCode = 0;
  ByteView tc = f.GetField(fld::FileType);
  if (tc.size() >= 4) typeCode = ReadU32(tc.data());
  const SCountedString created = UText::ToCounted(StampText(f, fld::FileCreateDate));
  const SCountedString modified = UText::ToCounted(StampText(f, fld::FileModifyDate));
  info.isFolder = typeCode == kFolderType;
  info.labels = std::string(kFileInfoLabels);
  info.icon = IconForItem(typeCode, info.name);
  if (info.isFolder) {
    // Values are joined with carriage returns in the order type, creator, size, created and
    // modified. Folders show "n/a" for the size.
    info.values = UText::Fmt("%#s\r%#s\rn/a\r%#s\r%#s", type.data(), creator.data(), created.data(), modified.data());
  } else {
    const Uint32 size = f.GetInteger(fld::FileSize);
    const SCountedString shortSize = UText::ToCounted(UText::SizeText(size, UText::sizeLessThan1K));
    // The size is capped at 0x7FFFFFFF to fit the signed integer that IntegerText takes.
    const SCountedString bytes = UText::ToCounted(UText::IntegerText(Int32(std::min<Uint32>(size, 0x7FFFFFFF)), true));
    info.values = UText::Fmt("%#s\r%#s\r%#s (%#s bytes)\r%#s\r%#s", type.data(), creator.data(), shortSize.data(),
                             bytes.data(), created.data(), modified.data());
  }
  // A reply without a name still names the item asked about.
  if (info.name.empty()) info.name = "untitled";
  files_.OpenInfo(path_, info);
  Finish();
}

// refresh lists the folders whose windows are listed again once the reply arrives.
CMyFileOpTask::CMyFileOpTask(CMyApplication& app, CMyFilesClient& files, std::string_view title, Uint16 type,
                             UFieldData request, std::vector<std::vector<std::string>> refresh)
    : CMyTransactTask(app, title, type, std::move(request)), files_(files), refresh_(std::move(refresh)) {}

void CMyFileOpTask::Process() {
  if (!ReplyArrived()) return;
  // The task finishes before any refresh, so each new listing task starts from a finished
  // operation.
  Finish();
  // What changed is shown: the folders the operation touched are listed again.
  for (const auto& path : refresh_)
    if (CMyFolderWin* w = files_.FindWindow(path)) w->Refresh();
}

namespace {

UFieldData SetInfoRequest(const std::vector<std::string>& path, std::string_view name,
                          const std::optional<std::string>& newName, const std::optional<std::string>& comment) {
  // Only the changes requested are added. An absent name or comment is left out of the request.
  UFieldData f = ItemRequest(path, name);
  if (newName) f.AddText(fld::FileNewName, *newName);
  if (comment) f.AddText(fld::FileComment, *comment);
  return f;
}

UFieldData MoveRequest(const std::vector<std::string>& from, std::string_view name,
                       const std::vector<std::string>& to) {
  UFieldData f = ItemRequest(from, name);
  // The root as a destination is an empty path: a count of zero.
  const Bytes dest = to.empty() ? Bytes{0, 0} : EncodeFolderPath(to);
  f.AddField(fld::FileNewPath, dest);
  return f;
}

}  // namespace

// Renaming or commenting changes only the item's own folder, so just that folder is listed again.
CMySetFileInfoTask::CMySetFileInfoTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                                       std::string_view name, std::optional<std::string> newName,
                                       std::optional<std::string> comment)
    : CMyFileOpTask(app, files, TitleWithName("Set info for file/folder \xD2%#s\xD3", name), trn::SetFileInfo,
                    SetInfoRequest(path, name, newName, comment), {path}) {}

// A deletion refreshes the folder the item was in.
CMyDeleteFileTask::CMyDeleteFileTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                                     std::string_view name, bool isFolder)
    : CMyFileOpTask(app, files, TitleWithName(isFolder ? "Delete folder \xD2%#s\xD3" : "Delete file \xD2%#s\xD3", name),
                    trn::DeleteFile, ItemRequest(path, name), {path}) {}

// The new folder appears in the listing of the folder it was made in.
CMyNewFolderTask::CMyNewFolderTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& path,
                                   std::string_view name)
    : CMyFileOpTask(app, files, TitleWithName("Create folder \xD2%#s\xD3", name), trn::NewFolder,
                    ItemRequest(path, name), {path}) {}

// A move changes both folders, so both the source and the destination are listed again.
CMyMoveFileTask::CMyMoveFileTask(CMyApplication& app, CMyFilesClient& files, const std::vector<std::string>& from,
                                 std::string_view name, const std::vector<std::string>& to)
    : CMyFileOpTask(app, files, TitleWithName("Move file/folder \xD2%#s\xD3", name), trn::MoveFile,
                    MoveRequest(from, name, to), {from, to}) {}

// An alias leaves the source unchanged, so only the destination folder is listed again.
CMyMakeFileAliasTask::CMyMakeFileAliasTask(CMyApplication& app, CMyFilesClient& files,
                                           const std::vector<std::string>& from, std::string_view name,
                                           const std::vector<std::string>& to)
    : CMyFileOpTask(app, files, TitleWithName("Make alias of \xD2%#s\xD3", name), trn::MakeFileAlias,
                    MoveRequest(from, name, to), {to}) {}

}  // namespace cv::client
