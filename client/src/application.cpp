// The client's application object: start-up, the task list and its processing pass,
// commands, preferences and statistics.
#include "client/application.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "framework/clock.h"
#include "framework/places.h"
#include "framework/text.h"

namespace cv::client {

namespace {

// Asks the application for a processing pass (posted with Replace: at most one pending).
constexpr Uint32 msg_ProcessTasks = 1001;

Uint32 NowSeconds() { return UDateTime::GetSeconds(); }

}  // namespace

// The cleanup timer reports through OnMessage with this object as context. OnMessage tells its
// firing apart from other messages by comparing the sending object with cleanupTimer_.
CMyApplication::CMyApplication(SMyClientSettings settings, SMyCoreViews views)
    : CApplication(settings.documents), settings_(std::move(settings)), views_(views), tasksWindow_(views.tasks) {
  cleanupTimer_.reset(UTimer::New(&CMyApplication::OnMessage, this));
}

// closing_ is set first so that task destructors run from here reach UnregisterTask,
// SetTaskProgress and FinishTask without touching the tasks window or posting a processing pass.
CMyApplication::~CMyApplication() {
  // The process or test is ending: tasks and the connection go without telling anyone.
  closing_ = true;
  // Each round moves the last entry's owner out. When that local goes out of scope, the task is
  // destroyed, and its destructor unregisters the entry. An entry with no owner, or one its task
  // did not remove, is popped on the next round.
  while (!tasks_.empty()) {
    std::unique_ptr<CMyTask> owner = std::move(tasks_.back().owner);
    if (!owner) tasks_.pop_back();
  }
  // The connection and the timer go before the flush, so neither can post anything new afterwards.
  connection_.reset();
  cleanupTimer_.reset();
  // Drops messages still queued for this handler and object, such as a pending msg_ProcessTasks,
  // so none is delivered to a destroyed application.
  UMessageSys::Flush(&CMyApplication::OnMessage, this);
  URez::Dispose(rezFile_);
}

// The resource folder from the settings is searched before the settings folder. A failure only
// prints the reason to stderr and leaves rezFile_ empty.
void CMyApplication::OpenResourceFile() {
  // Without it the built-in alert and error texts serve.
  const std::string firstFolders[] = {settings_.resourceFolder, settings_.folder};
  std::string problem;
  rezFile_ = UPlaces::OpenResourceFile(kResourceFileName, firstFolders, problem);
  if (!rezFile_) std::fprintf(stderr, "corvane: %s; using the built-in texts\n", problem.c_str());
}

void CMyApplication::Start() {
  // A resource file opened earlier is kept rather than opened twice.
  if (!rezFile_) OpenResourceFile();
  prefs_ = LoadClientPrefs(settings_.folder);
  // The toolbar is always shown. The other four windows appear only when the loaded preferences
  // mark them visible.
  views_.shell.ShowWindow(winToolbar);
  for (EMyWindow w : {winTasks, winNews, winChat, winOnlineUsers})
    if (prefs_.IsVisible(w)) views_.shell.ShowWindow(w);
  RestoreTitles();
  views_.toolbar.SetLook(EMyToolbarLook::Disconnected);
}

void CMyApplication::Quit() {
  // Disconnect runs before SavePrefs because it adds the current session to prefs_.onlineSeconds,
  // which is then written. A failing save is reported but does not stop the quit.
  Disconnect();
  try {
    SavePrefs();
  } catch (const SError& e) {
    Error(e);
  }
  CApplication::Quit();
}

void CMyApplication::SavePrefs() {
  // Only the windows in kFixedWindows have their rectangle and visibility copied back into prefs_
  // before writing.
  for (EMyWindow w : kFixedWindows) {
    SMyRect rect;
    bool visible = false;
    // A window that was never made (a run without windows) keeps what was loaded.
    if (!views_.shell.GetWindowState(w, rect, visible)) continue;
    prefs_.rects[w] = rect;
    prefs_.SetVisible(w, visible);
  }
  SaveClientPrefs(settings_.folder, prefs_, random_);
}

// ---- Messages

void CMyApplication::OnMessage(void* context, void* object, Uint32 id, const void* data, Uint32 size) {
  // The framework calls this static function with the application as context. Every SError thrown
  // while handling a message is reported through Error instead of leaving the callback.
  auto* self = static_cast<CMyApplication*>(context);
  try {
    if (id == msg_Timer && object == self->cleanupTimer_.get()) {
      self->Cleanup();
    } else if ((id >= msg_DataArrived && id <= msg_ConnectionFailed) || id == msg_ProcessTasks) {
      self->ProcessTasks();
    } else {
      self->HandleMessage(object, id, data, size);
    }
  } catch (const SError& e) {
    self->Error(e);
  }
}

// Repeats OnMessage's routing of network and processing messages for calls that come straight
// here. Menu commands are decoded, and everything else goes to the base class.
void CMyApplication::HandleMessage(void* object, Uint32 id, const void* data, Uint32 size) {
  if ((id >= msg_DataArrived && id <= msg_ConnectionFailed) || id == msg_ProcessTasks) {
    ProcessTasks();
    return;
  }
  if (id == msg_MenuCommand) {
    // The payload carries a Uint32 command code. It is copied out with memcpy, so the data need
    // not be aligned. A null or short payload is ignored.
    if (data && size >= sizeof(Uint32)) {
      Uint32 code;
      std::memcpy(&code, data, sizeof code);
      Command(code);
    }
    return;
  }
  CApplication::HandleMessage(object, id, data, size);
}

void CMyApplication::Timer(TTimer timer) {
  // Timers other than the cleanup timer are ignored.
  if (timer == cleanupTimer_.get()) Cleanup();
}

void CMyApplication::Error(const SError& error) {
  // Silent errors produce nothing. Network errors get a sound, if enabled, and the network alert.
  // Every other class gets a stop alert carrying the framework's alert text.
  if (error.IsSilent()) return;
  if (error.errClass == errClassNetwork) {
    PlaySound(kSoundError, sndError);
    ShowAlert(kAlertNetworkError, UError::MessageText(error));
    return;
  }
  // The framework's report, through the shell so that every alert reaches one place.
  SMyAlert alert;
  alert.kind = SMyAlert::kindStop;
  alert.title = "ERROR";
  alert.text = UError::AlertText(error);
  alert.buttons = {"OK"};
  views_.shell.ShowAlert(alert);
}

// ---- Commands

void CMyApplication::AddCommandHandler(Uint32 command, std::function<void()> handler) {
  // Registering a command again replaces the earlier handler. A registered, non-empty handler
  // takes precedence over the built-in switch in Command.
  commands_[command] = std::move(handler);
}

void CMyApplication::RemoveCommandHandler(Uint32 command) { commands_.erase(command); }

void CMyApplication::Command(Uint32 command) {
  if (auto it = commands_.find(command); it != commands_.end() && it->second) {
    // A copy: the handler may remove itself.
    std::function<void()> handler = it->second;
    handler();
    return;
  }
  switch (command) {
    case cmdConnect:
      // The connect form is filled with the server, login and password of the last ConnectTo.
      views_.shell.OpenConnect(SMyConnectForm{serverText_, login_, password_}, false);
      break;
    case cmdDisconnect:
      Disconnect();
      break;
    case cmdShowNews:
      views_.shell.ShowWindow(winNews);
      break;
    case cmdShowChat:
      views_.shell.ShowWindow(winChat);
      break;
    case cmdShowOnlineUsers:
      views_.shell.ShowWindow(winOnlineUsers);
      break;
    case cmdShowTasks:
      views_.shell.ShowWindow(winTasks);
      break;
    case cmdShowTracker:
      views_.shell.ShowWindow(winTracker);
      break;
    case cmdShowToolbar:
      views_.shell.ShowWindow(winToolbar);
      break;
    case cmdOptions:
      views_.shell.OpenOptions();
      break;
    case cmdAbout:
      views_.shell.OpenAbout(StatisticsText());
      break;
    case cmdQuit:
      QuitRequested();
      break;
    default:
      // Commands of services that are not there (files, accounts) do nothing.
      break;
  }
}

// ---- Tasks

void CMyApplication::Adopt(std::unique_ptr<CMyTask> task) {
  // Hands ownership to the entry of a task already registered. A task not found in the list is
  // deleted when task goes out of scope on return.
  for (SEntry& e : tasks_) {
    if (e.task == task.get()) {
      e.owner = std::move(task);
      return;
    }
  }
}

Uint32 CMyApplication::RegisterTask(CMyTask& task, std::string_view title) {
  // Ids are handed out in sequence, and 0 is skipped after wraparound. For example, with
  // nextTaskId_ at 0xFFFFFFFF, that id is returned and the counter becomes 1 rather than 0.
  const Uint32 id = nextTaskId_++;
  if (nextTaskId_ == 0) nextTaskId_ = 1;
  // The entry starts without an owner. Adopt fills it later, or the caller keeps the task.
  tasks_.push_back(SEntry{id, &task, nullptr});
  // During destruction the task is only listed: it gets no window row and triggers no pass.
  if (closing_) return id;
  tasksWindow_.Add(id, title);
  RequestProcessing();
  return id;
}

void CMyApplication::UnregisterTask(CMyTask& task) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const SEntry& e) { return e.task == &task; });
  // An unknown task, or one already removed, is ignored.
  if (it == tasks_.end()) return;
  const Uint32 id = it->id;
  // The entry's owner is being destroyed (it is what runs this destructor): release it
  // so that erasing the entry does not delete the task a second time.
  (void)it->owner.release();
  tasks_.erase(it);
  if (closing_) return;
  tasksWindow_.Remove(id);
  // A pass is requested so that the task list change is acted on.
  RequestProcessing();
}

void CMyApplication::SetTaskProgress(CMyTask& task, Uint32 value, Uint32 maximum, std::string_view text) {
  if (!closing_) tasksWindow_.Update(task.Id(), value, maximum, text);
}

void CMyApplication::FinishTask(CMyTask& task) {
  if (closing_) return;
  // The row is marked complete now. The finished task itself is removed only when the cleanup
  // timer fires kCleanupDelayMs later and Cleanup destroys it.
  tasksWindow_.Complete(task.Id());
  UTimer::Start(cleanupTimer_.get(), kCleanupDelayMs, false);
}

// Returns a snapshot, so callers can stop or destroy tasks while walking it.
std::vector<CMyTask*> CMyApplication::Tasks() const {
  std::vector<CMyTask*> out;
  for (const SEntry& e : tasks_) out.push_back(e.task);
  return out;
}

CMyTask* CMyApplication::FindTask(Uint32 taskId) const {
  for (const SEntry& e : tasks_)
    if (e.id == taskId) return e.task;
  return nullptr;
}

// For an owned task, the owner is moved to a local before being reset. The destructor's
// UnregisterTask then erases an entry whose unique_ptr is not the one doing the delete. An unowned
// entry is only removed from the list and the window, and the task object is left to whoever holds
// it.
void CMyApplication::DestroyTask(Uint32 taskId) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const SEntry& e) { return e.id == taskId; });
  if (it == tasks_.end()) return;
  if (it->owner) {
    // The destructor unregisters, which removes the entry.
    std::unique_ptr<CMyTask> owner = std::move(it->owner);
    owner.reset();
  } else {
    tasks_.erase(it);
    tasksWindow_.Remove(taskId);
  }
}

void CMyApplication::StopTask(Uint32 taskId) {
  CMyTask* task = FindTask(taskId);
  // Finished tasks are left for Cleanup. Unknown ids do nothing.
  if (!task || task->IsFinished()) return;
  // For a task whose stop ends the connection, Disconnect destroys every dependent task, this one
  // included when it is not independent.
  if (task->StopDisconnects())
    Disconnect();
  else
    DestroyTask(taskId);
}

void CMyApplication::StartTaskNow(Uint32 taskId) {
  CMyTask* task = FindTask(taskId);
  if (task && !task->IsFinished()) task->StartNow();
}

void CMyApplication::Cleanup() {
  // The ids are gathered first because DestroyTask changes tasks_.
  std::vector<Uint32> done;
  for (const SEntry& e : tasks_)
    if (e.task->IsFinished()) done.push_back(e.id);
  for (Uint32 id : done) DestroyTask(id);
}

void CMyApplication::RequestProcessing() {
  if (closing_) return;
  // Replace leaves at most one msg_ProcessTasks queued, however often this is called within one
  // turn of the message loop.
  UMessageSys::Replace(msg_ProcessTasks, nullptr, 0, 0, &CMyApplication::OnMessage, this);
}

void CMyApplication::TaskFailed(Uint32 taskId, const SError& error) {
  Error(error);
  // The task is looked up by id again after the error has been reported. If it is already gone,
  // nothing more happens.
  CMyTask* task = FindTask(taskId);
  if (!task) return;
  // Without its connect or login the connection is of no use.
  if (task->StopDisconnects())
    Disconnect();
  else
    DestroyTask(taskId);
}

void CMyApplication::ProcessTasks() {
  if (processing_) {
    // A pass is running further up the stack (a modal loop inside it): run again later.
    RequestProcessing();
    return;
  }
  // SReset clears processing_ on every way out of the function, including exceptions, so a
  // throwing pass cannot block all later passes.
  processing_ = true;
  struct SReset {
    bool& flag;
    ~SReset() { flag = false; }
  } reset{processing_};

  // The connection counts as lost when the application thinks it is connected but the transaction
  // layer says it is not.
  if (connected_ && connection_ && !UTransaction::IsConnected(connection_.get())) {
    // What arrived before the close is still read: a disconnect notice explains it.
    DispatchIncoming();
    // If the remaining data held a disconnect notice, HandleDisconnectMessage has already
    // disconnected and shown its own alert, so the lost-connection alert appears only without one.
    if (connected_) {
      Disconnect();
      ShowAlert(kAlertConnectionLost);
    }
    return;
  }

  // Only ids are collected, because Process may create or destroy tasks. Each id is looked up
  // again before use, and tasks registered during the pass run in the next one that RegisterTask
  // requests.
  std::vector<Uint32> ids;
  for (const SEntry& e : tasks_)
    if (!e.task->IsFinished()) ids.push_back(e.id);
  for (Uint32 id : ids) {
    CMyTask* task = FindTask(id);
    if (!task || task->IsFinished()) continue;
    try {
      task->Process();
    } catch (const SError& e) {
      // A failing task goes to TaskFailed, and the remaining tasks still get their turn in this
      // pass.
      TaskFailed(id, e);
    }
  }
  // Incoming transactions are handled after every task has had its turn.
  DispatchIncoming();
}

// ---- Settings and statistics

void CMyApplication::UpdateOnlineSeconds() {
  // Adds the seconds since connectTime_ and then moves connectTime_ to now, so repeated calls
  // never count a span twice. For example, connecting at 1000 and calling at 1600 and 1700 adds
  // 600, then 100. A clock that went backwards adds nothing.
  if (!connected_) return;
  const Uint32 now = NowSeconds();
  if (now > connectTime_) prefs_.onlineSeconds += now - connectTime_;
  connectTime_ = now;
}

std::string CMyApplication::StatisticsText() {
  // The running session is added first, so the text includes the current connection.
  UpdateOnlineSeconds();
  const SCountedString downloaded = UText::ToCounted(UText::SizeText(prefs_.downloaded, 1));
  const SCountedString word = UText::ToCounted(DownloadFolderName() == "Leeched Goods" ? "leeched" : "downloaded");
  const SCountedString uploaded = UText::ToCounted(UText::SizeText(prefs_.uploaded, 1));
  const SCountedString chat = UText::ToCounted(UText::SizeText(prefs_.chatBytes, 2));
  const SCountedString online = UText::ToCounted(UText::SecondsText(prefs_.onlineSeconds));
  // Each piece is first made a counted string, because the %#s directive takes that form.
  return UText::Fmt("%#s %#s, %#s uploaded, %#s chat, %#s online", downloaded.data(), word.data(), uploaded.data(),
                    chat.data(), online.data());
}

void CMyApplication::PlaySound(Int16 soundId, Uint32 soundFlag) {
  // Each sound is gated by its own flag in the preferences.
  if (prefs_.SoundOn(soundFlag)) views_.shell.PlaySound(soundId);
}

// ---- The command line

bool ParseClientCommandLine(std::span<const std::string_view> args, SMyClientCommandLine& out, std::string& error) {
  // Parsing fills a local result, so on failure out is left untouched and error holds the reason.
  SMyClientCommandLine result;
  bool haveLogin = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Consumes the argument after the option by advancing i. It fails when the option is the last
    // argument.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        error = std::string(a) + " needs a value";
        return false;
      }
      into = std::string(args[++i]);
      return true;
    };
    // Help and version only set the action. Parsing goes on, so a later bad option still fails.
    if (a == "--help" || a == "-h") {
      result.action = SMyClientCommandLine::Help;
    } else if (a == "--version") {
      result.action = SMyClientCommandLine::Version;
    } else if (a == "--dir") {
      if (!value(result.dir)) return false;
    } else if (a == "--server") {
      std::string server;
      if (!value(server)) return false;
      if (server.empty()) {
        error = "--server needs a host";
        return false;
      }
      result.server = std::move(server);
    } else if (a == "--socks") {
      std::string socks;
      if (!value(socks)) return false;
      if (socks.empty()) {
        error = "--socks needs a proxy host";
        return false;
      }
      result.socks = std::move(socks);
    } else if (a == "--login") {
      // An empty login is accepted. It is the guest login the usage text describes.
      if (!value(result.login)) return false;
      haveLogin = true;
    } else if (a == "--password") {
      if (!value(result.password)) return false;
      haveLogin = true;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + std::string(a);
      return false;
    } else {
      result.documents.emplace_back(a);
    }
  }
  // This is checked after the loop, so option order does not matter. For example, "--login x"
  // without --server fails, while "--login x --server h" succeeds. A repeated option keeps its
  // last value.
  if (haveLogin && !result.server) {
    error = "--login and --password need --server";
    return false;
  }
  out = std::move(result);
  return true;
}

std::string ClientUsageText() {
  return "usage: corvane [--dir DIR] [--socks [USER:PASSWORD@]HOST[:PORT]]\n"
         "               [--server HOST[:PORT] [--login LOGIN] [--password PASSWORD]] [FILE...]\n"
         "  --dir DIR          folder of \"Corvane Prefs\" (default: the program's folder, or\n"
         "                     ~/.config/corvane when the program is installed)\n"
         "  --server HOST      connect at start (\"0\" is this machine; default port 5500)\n"
         "  --login LOGIN      account for --server (blank: guest)\n"
         "  --password PASS    its password (visible to other users of this machine)\n"
         "  --socks PROXY      connect through this SOCKS5 proxy for this run, in place of the\n"
         "                     saved firewall setting ([USER:PASSWORD@]HOST[:PORT], default port 1080)\n"
         "  --help             this text\n"
         "  --version          the program's version\n"
         "  FILE               documents to open (bookmarks)\n";
}

SMyClientSettings SettingsFromCommandLine(const SMyClientCommandLine& commandLine) {
  SMyClientSettings s;
  // Installed, or in a folder this user cannot write, the settings go to ~/.config/corvane.
  const UPlaces::SUserFolder folder = UPlaces::UserFolder(commandLine.dir, "corvane");
  if (!folder.note.empty()) std::fprintf(stderr, "corvane: %s\n", folder.note.c_str());
  s.folder = folder.path;
  // A download folder is set only when the settings live in the configuration folder. Otherwise it
  // stays at its default.
  if (folder.configFolder) s.downloadFolder = UPlaces::DownloadFolder();
  s.documents = commandLine.documents;
  // The --socks value becomes the firewall setting for this run only.
  s.firewall = commandLine.socks;
  return s;
}

std::string ProgramFolder() { return UPlaces::ProgramFolder(); }

}  // namespace cv::client
