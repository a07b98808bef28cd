// The server's application object: start-up, routing of notifications, the error
// count with its automatic reset, and quitting.
#include "server/application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "framework/clock.h"
#include "framework/places.h"
#include "framework/resources.h"
#include "protocol/catalogue.h"
#include "server/chat.h"
#include "server/files.h"
#include "server/news.h"
#include "server/src/diskio.h"
#include "server/src/session_link.h"
#include "server/transfers.h"

namespace cv {

namespace {

// The news and agreement are sent whole in one field list, so more is never kept.
constexpr std::size_t kTextFileMax = kMaxTransactionSize;

std::string ToString(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// An IPv4 address (host order) as dotted text.
std::string AddressText(Uint32 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

}  // namespace

// Constructs the log before the account store and sessions because the sessions keep references to
// both. The hooks capture this, so they call back into this object for as long as the sessions use
// them. A headless run that brings no log hook of its own gets one that writes to standard error.
CMyApplication::CMyApplication(SServerSettings settings) : settings_(std::move(settings)) {
  if (!settings_.logHook && settings_.headless) settings_.logHook = StderrLogHook();
  log_ = std::make_unique<CMyServerLog>(settings_.folder);
  log_->SetLineHook(settings_.logHook);
  usersFolder_ = diskio::Join(settings_.folder, kUsersFolderName);
  filesFolder_ = diskio::Join(settings_.folder, kFilesFolderName);
  accounts_ = std::make_unique<CMyAccountStore>(usersFolder_);
  sessions_ = std::make_unique<CMySessions>(*accounts_, *log_);
  SSessionHooks hooks;
  hooks.playSound = [this](Int16 n) { PlaySound(n); };
  hooks.describeError = [this](const SError& e) { return DescribeError(e); };
  hooks.wake = [] { UMessageSys::Post(msg_DataArrived); };
  // The transfer service is made only in Start, so until then this hook answers "None.\r" instead
  // of asking it.
  hooks.transfersText = [this](Uint16 userId, bool downloads) -> std::string {
    if (!transfers_) return "None.\r";
    return downloads ? transfers_->DownloadsText(userId) : transfers_->UploadsText(userId);
  };
  sessions_->SetHooks(std::move(hooks));
}

// Drops clients first, then the transfer service, then the resource file.
CMyApplication::~CMyApplication() {
  // Clients go before the listeners; nothing is told (the process is ending).
  if (sessions_) sessions_->DropAll();
  transfers_.reset();
  URez::Dispose(rezFile_);
}

// Whole seconds from the framework clock, cut to 32 bits. Ban expiry, flood windows and idle
// checks all measure against this value.
Uint32 CMyApplication::Now() { return Uint32(UClock::Milliseconds() / 1000); }

// Loads the news and the agreement, then hands the agreement to the sessions. A news file that is
// missing is first created empty, so the read that follows always finds a file. Both reads stop at
// kTextFileMax bytes.
void CMyApplication::LoadTexts() {
  const std::string newsPath = diskio::Join(settings_.folder, kNewsFileName);
  if (!diskio::IsFile(newsPath)) diskio::SaveWhole(newsPath, ByteView());
  news_ = ToString(diskio::ReadUpTo(newsPath, kTextFileMax));

  // No agreement file (or one that cannot be read) means no agreement until a reload finds one.
  agreement_.reset();
  const std::string agreementPath = diskio::Join(settings_.folder, kAgreementFileName);
  if (diskio::IsFile(agreementPath)) {
    try {
      agreement_ = ToString(diskio::ReadUpTo(agreementPath, kTextFileMax));
    } catch (const SError&) {
      agreement_.reset();
    }
  }
  // Called on every load, including when there is no agreement, so the sessions always hold the
  // current state.
  sessions_->SetAgreement(Agreement());
}

// Order matters here. The folders exist before the repair runs, and LoadTexts fills news_ before
// the news service is made with it. The preferences are loaded before the transfer hooks that read
// them. Only once every service is installed does the listening begin.
void CMyApplication::Start() {
  // The budget is set before any connection exists.
  if (settings_.unsentBudget) UTransport::SetUnsentBudget(*settings_.unsentBudget);
  if (!diskio::IsFolder(settings_.folder)) diskio::MakeFolder(settings_.folder);
  if (!diskio::IsFolder(usersFolder_)) diskio::MakeFolder(usersFolder_);
  if (!diskio::IsFolder(filesFolder_)) diskio::MakeFolder(filesFolder_);
  // What a crash in the middle of a save left behind: half-made accounts and temporary
  // copies of accounts, news and preferences.
  for (const std::string& line : accounts_->Repair(diskio::Join(settings_.folder, kSetAsideFolderName)))
    log_->Line("", line);
  diskio::RemoveSaveLeftovers(settings_.folder, kNewsFileName);
  diskio::RemoveSaveLeftovers(settings_.folder, kPrefsFileName);
  files_ = std::make_unique<CMyFileService>(filesFolder_, *accounts_, *log_,
                                            [this](const SError& e) { return DescribeError(e); });
  files_->Install(*sessions_);
  LoadTexts();
  chat_ = std::make_unique<CMyChatService>(*log_, random_);
  chat_->Install(*sessions_);
  newsService_ = std::make_unique<CMyNewsService>(news_, settings_.folder, *log_);
  newsService_->Install(*sessions_);
  newsService_->Reload();
  prefs_ = LoadServerPrefs(settings_.folder, random_);
  log_->SetOptions(prefs_.options);
  STransferHooks transferHooks;
  transferHooks.error = [this](const SError& e) { Error(e); };
  transferHooks.describe = [this](const SError& e) { return DescribeError(e); };
  // The lambda reads prefs_ on each call, so a later change of preferences applies without a
  // restart.
  transferHooks.maxDownloads = [this] { return prefs_.maxDownloads; };
  transferHooks.flooding = [this](Uint32 address) {
    sessions_->AddBan(address, Now());
    log_->Line(AddressText(address), "Autobanned for flooding");
  };
  // transferRefCounter_ is shared with the service, and Reset sets it back to 1.
  transfers_ = std::make_unique<CMyTransferService>(*files_, *log_, random_, transferRefCounter_, transferHooks);
  transfers_->Install(*sessions_);

  // Error texts come from the resource file (the folder's own first); without one the
  // built-in texts serve.
  URez::Dispose(rezFile_);
  rezFile_ = nullptr;
  const std::string firstFolders[] = {settings_.folder, settings_.resourceFolder};
  std::string problem;
  // The server folder is searched before the resource folder. resourcePath_ receives where the
  // file was found. A non-empty problem only prints a note.
  rezFile_ = UPlaces::OpenResourceFile(kServerResourceName, firstFolders, problem, &resourcePath_);
  if (!problem.empty()) std::fprintf(stderr, "corvane-server: %s; using the built-in texts\n", problem.c_str());

  // Windows at their places; the operator may change the options before we listen.
  if (settings_.frontEnd) settings_.frontEnd->Opening(*this);

  // A --port from the command line overrides the port in the preferences.
  const Uint16 wanted = settings_.port ? *settings_.port : prefs_.port;
  // With port 0 (any free port) the pick is retried while the port above it is taken.
  for (int attempt = 0;; ++attempt) {
    // Resetting the pointer on a retry closes the listener made by the try before.
    listener_.reset(UTransaction::NewConnection(kTransportTCP));
    UTransaction::SetMessageHandler(listener_.get(), &CMyApplication::OnTransport, this);
    SInternetAddress any = SInternetAddress::Any(wanted);
    UTransport::Listen(UTransaction::GetTransport(listener_.get()), &any, sizeof any);
    port_ = UTransport::GetLocalAddress(UTransaction::GetTransport(listener_.get())).port;
    try {
      // Here port_ + 1 would wrap to 0, so the case is refused as if the address were in use.
      if (port_ == 0xFFFF) UError::Raise(errClassNetwork, errAddressInUse);
      transferListener_.reset(UTransport::New(kTransportTCP));
      UTransport::SetMessageHandler(transferListener_.get(), &CMyApplication::OnTransport, this);
      SInternetAddress transfers = SInternetAddress::Any(Uint16(port_ + 1));
      UTransport::Listen(transferListener_.get(), &transfers, sizeof transfers);
      break;
    } catch (const SError&) {
      transferListener_.reset();
      if (wanted != 0 || attempt >= 20) throw;
    }
  }
  transferPort_ = UTransport::GetLocalAddress(transferListener_.get()).port;
  TTransport listening = UTransaction::GetTransport(listener_.get());

  char text[64];
  // The call returns the number of characters it wrote into text.
  Uint32 n = UTransport::GetLocalAddressText(listening, text, sizeof text);
  localAddress_.assign(text, n);
  std::string subject = localAddress_;
  // Only a port other than the default is shown. For example, port 6000 gives "address:6000".
  if (port_ != kDefaultServerPort) subject += ":" + std::to_string(port_);
  log_->Line(subject, "Corvane Server started");
  started_ = true;
  // The housekeeping timer repeats and runs SessionStep even when no network message arrives.
  housekeeping_.reset(UTimer::StartNew(nullptr, nullptr, kHousekeepingMs, true));
  StartTrackerAndStats();
}

// A static trampoline. The context is the this registered with each SetMessageHandler call.
void CMyApplication::OnTransport(void* context, void* object, Uint32 id, const void* data, Uint32 size) {
  static_cast<CMyApplication*>(context)->HandleMessage(object, id, data, size);
}

// Every message id from msg_DataArrived through msg_ConnectionFailed counts as network activity.
// SessionStep then scans all clients rather than only the object named, and the transfer listener
// also gets its queue drained first.
void CMyApplication::HandleMessage(void* object, Uint32 id, const void* data, Uint32 size) {
  if (id >= msg_DataArrived && id <= msg_ConnectionFailed) {
    if (object != nullptr && object == transferListener_.get()) AcceptTransfers();
    SessionStep();
    return;
  }
  CApplication::HandleMessage(object, id, data, size);
}

// Expires bans before accepting, so a ban whose time is up no longer blocks its address. The loop
// takes every pending connection. One refused by continue is closed when t goes out of scope.
void CMyApplication::AcceptTransfers() {
  const Uint32 now = Now();
  sessions_->Bans().Expire(now);
  for (;;) {
    SInternetAddress peer;
    Uint32 size = sizeof peer;
    TransportPtr t(UTransport::Accept(transferListener_.get(), &peer, &size));
    if (!t) break;
    if (quitting_ || !transfers_) continue;
    // A peer address shorter than expected is treated as address 0.
    const Uint32 address = size >= sizeof peer ? ReadU32(peer.host) : 0;
    if (sessions_->Bans().Contains(address)) continue;
    char text[64];
    std::string addressText(text, UTransport::GetRemoteAddressText(t.get(), text, sizeof text));
    UTransport::SetMessageHandler(t.get(), &CMyApplication::OnTransport, this);
    transfers_->AddConnection(std::move(t), std::move(addressText), address, now);
  }
  // Connections still without their header are looked at every second, so that the
  // silent ones go after seconds even when nothing else happens.
  if (transfers_ && transfers_->Waiting() > 0 && !headerTimer_)
    headerTimer_.reset(UTimer::StartNew(nullptr, nullptr, kHeaderPollMs, true));
}

// Accepts every pending client. A refused connection closes when c goes out of scope. A flooding
// refusal is logged, while the other refusals pass silently.
void CMyApplication::AcceptClients(Uint32 now) {
  if (!listener_) return;
  for (;;) {
    SInternetAddress peer;
    Uint32 size = sizeof peer;
    TransactConnectionPtr c(UTransaction::AcceptConnection(listener_.get(), &peer, &size));
    if (!c) break;
    if (quitting_) continue;  // closed without an answer
    const Uint32 address = size >= sizeof peer ? ReadU32(peer.host) : 0;
    char text[64];
    std::string addressText(text,
                            UTransport::GetRemoteAddressText(UTransaction::GetTransport(c.get()), text, sizeof text));
    switch (sessions_->Admit(address, now)) {
      case EAdmission::Accept:
        break;
      case EAdmission::Flooding:
        log_->Line(addressText, "Autobanned for flooding");
        continue;
      default:
        continue;
    }
    UTransaction::SetMessageHandler(c.get(), &CMyApplication::OnTransport, this);
    // release hands ownership of the connection to the new link.
    sessions_->Add(std::make_unique<CMyTransactLink>(c.release()), address, std::move(addressText), now);
    stats_.ConnectionOpened(sessions_->Count());
    // An admitted client clears both the error and the reset counts. Only this lets Reset's limit
    // start over.
    errorCount_ = 0;
    resetCount_ = 0;
  }
}

// Handlers run from inside the step can post messages or call back into it. The stepping_ flag
// turns such nested calls away, and SReset clears the flag on every way out, exceptions included.
void CMyApplication::SessionStep() {
  if (stepping_ || !started_) return;
  stepping_ = true;
  struct SReset {
    bool& flag;
    ~SReset() { flag = false; }
  } reset{stepping_};

  const Uint32 now = Now();
  AcceptClients(now);
  auto& clients = sessions_->Clients();
  for (auto it = clients.begin(); it != clients.end();) {
    // next is taken before the record is handled, because Remove and Drop can erase the current
    // record from the list.
    auto next = std::next(it);
    SClientRecord& record = *it;
    auto* link = static_cast<CMyTransactLink*>(record.link.get());
    if (!link->IsConnected()) {
      log_->Line(record.Subject(), "Connection closed");
      sessions_->Remove(record);
      it = next;
      continue;
    }
    // No requests are read from a link that is closing or was refused. Its record stays until the
    // connection is gone.
    if (link->IsClosing() || link->Refused()) {
      it = next;
      continue;
    }
    // An incomplete handshake waits for the next step. A mismatched one is rejected and logged,
    // and its record goes on a later step once the link disconnects. Anything unreadable is
    // dropped at once.
    if (!link->HandshakeDone()) {
      Uint32 code = 0;
      Uint16 subVersion = 0;
      switch (UTransaction::ReadHandshake(link->Connection(), &code, &subVersion)) {
        case kHandshakeIncomplete:
          it = next;
          continue;
        case kHandshakeValid:
          if (code == kSubProtocol && subVersion == kSubVersion) {
            UTransaction::AcceptHandshake(link->Connection());
            log_->Line(record.Subject(), "Connection established");
          } else {
            link->RejectHandshake(1);
            std::string codeText = FourCCText(code);
            char line[64];
            // The result looks like "Incompatible version (ABCD2)" for a code text "ABCD" and
            // sub-version 2.
            std::snprintf(line, sizeof line, "Incompatible version (%4.4s%hu)", codeText.c_str(), subVersion);
            log_->Line(record.Subject(), line);
            PlaySound(130);
            it = next;
            continue;
          }
          break;
        default:
          log_->Line(record.Subject(), "Killed unknown protocol!");
          sessions_->Drop(record);
          PlaySound(130);
          it = next;
          continue;
      }
    }
    // Serves every queued request in turn. A handler that disconnects the link, such as a flood
    // ban, ends the loop.
    while (link->IsEstablished()) {
      TransactionPtr t(UTransaction::NextRequest(link->Connection()));
      if (!t) break;
      UFieldData fields;
      UTransaction::GetData(t.get(), fields);
      SReply reply;
      sessions_->HandleRequest(record, UTransaction::GetType(t.get()), fields, reply, now);
      // A handler that clears wanted gets no answer at all.
      if (reply.wanted) {
        UTransaction::SetReplyError(t.get(), reply.errorCode);
        UTransaction::Send(t.get(), reply.fields);
      }
      // after runs only once the answer has been sent. For example, a private message reaches its
      // target after the sender's reply.
      if (reply.after) reply.after();
    }
    if (!link->IsConnected()) {
      // Bad framing, a flood ban, or the client disconnected itself: the record goes now.
      log_->Line(record.Subject(), "Connection closed");
      sessions_->Remove(record);
      it = next;
      continue;
    }
    sessions_->CheckIdle(record, now);
    it = next;
  }
  if (transfers_) transfers_->Step(now);
  if (settings_.frontEnd) settings_.frontEnd->StatsChanged();
  // During a polite quit, the step that finds the client list empty ends the program.
  if (quitting_ && clients.empty()) Quit();
}

void CMyApplication::PlaySound(Int16 sound) {
  // Sounds need the desktop; a headless server stays silent.
  if (settings_.frontEnd && (prefs_.options & optPlaySounds)) settings_.frontEnd->PlaySound(sound);
}

// Cuts the message to kLogDescriptionMax characters and the detail to 31, then joins them with a
// carriage return. For example, "Disk full" and "-34" give "Disk full\r-34".
std::string CMyApplication::DescribeError(const SError& e) const {
  // An error reply carries the description and a short detail.
  std::string message = UError::MessageText(e);
  if (message.size() > kLogDescriptionMax) message.resize(kLogDescriptionMax);
  std::string detail = UError::IdText(e);
  if (detail.size() > 31) detail.resize(31);
  return message + "\r" + detail;
}

// Flushes before the exit because _Exit runs no stdio flushing, atexit handlers or destructors. A
// terminate hook in the settings replaces the exit, and this function then returns.
void CMyApplication::Terminate(std::string_view why) {
  std::fprintf(stderr, "%.*s\n", int(why.size()), why.data());
  std::fflush(stderr);
  if (settings_.terminate) {
    settings_.terminate(why);
    return;
  }
  std::_Exit(EXIT_FAILURE);
}

// Each error counts. Past kMaxErrors the server resets itself. An exception from the reset or from
// the logging ends the process through Terminate.
void CMyApplication::Error(const SError& error) {
  errorCount_ += 1;
  try {
    if (errorCount_ > kMaxErrors) {
      std::fputs("Too many errors! Resetting...\n", stderr);
      Reset();
    }
    log_->ErrorLog(UError::MessageText(error), UError::IdText(error));
    PlaySound(130);
    // Input that was pending when the error struck is served again.
    UMessageSys::Post(msg_DataArrived);
  } catch (...) {
    Terminate("Reset failed! Terminating...");
  }
}

// resetCount_ is cleared only when a client is admitted. More than kMaxResets resets with no new
// client in between therefore end the process.
void CMyApplication::Reset() {
  resetCount_ += 1;
  if (resetCount_ > kMaxResets) {
    Terminate("Too many resets! Terminating...");
    return;
  }
  sessions_->DropAll();
  if (transfers_) transfers_->DropAll();
  headerTimer_.reset();
  errorCount_ = 0;
  // Set back to 1 only after every transfer has been dropped.
  transferRefCounter_ = 1;
  log_->Line("", "SERVER RESET - too many errors");
  if (settings_.frontEnd) settings_.frontEnd->StatsChanged();
}

void CMyApplication::ReloadNews() {
  LoadTexts();
  if (newsService_) newsService_->Reload();
  log_->Line("", "Reloaded news");
}

// SIGHUP reloads the news and the agreement. Every other signal goes to the base class.
void CMyApplication::Signal(int signalNumber) {
  if (signalNumber == SIGHUP) {
    ReloadNews();
    return;
  }
  CApplication::Signal(signalNumber);
}

// With no clients, or on a second request, the program quits at once. PoliteQuit can itself quit
// when the message is empty, hence the check before the disconnects begin.
void CMyApplication::QuitRequested() {
  // Without windows there is nobody to confirm with: a quit asked for while clients are
  // connected tells them why before they are let go. Asking again quits at once.
  if (quitting_ || sessions_->Count() == 0) {
    Quit();
    return;
  }
  PoliteQuit(kShutdownMessage);
  if (IsQuitting()) return;
  // Each client gets the notice, then its connection is closed once the notice is out.
  for (SClientRecord& r : sessions_->Clients()) static_cast<CMyTransactLink*>(r.link.get())->StartDisconnect();
  // A drained close is not announced, so the list is looked at again until it is empty.
  shutdownStart_ = UClock::Milliseconds();
  // The shutdown timer drives SessionStep until the clients are gone or kShutdownWaitMs has
  // passed.
  shutdownTimer_.reset(UTimer::StartNew(nullptr, nullptr, kShutdownPollMs, true));
  UMessageSys::Post(msg_DataArrived);
}

// Setting quitting_ makes the accept loops close new connections. The notice text is cut to 255
// bytes.
void CMyApplication::PoliteQuit(std::string_view message) {
  if (sessions_->Count() == 0 || message.empty()) {
    Quit();
    return;
  }
  quitting_ = true;
  UFieldData fields;
  fields.AddText(fld::Data, message.substr(0, std::min<std::size_t>(message.size(), 255)));
  sessions_->Broadcast(trn::DisconnectMessage, fields);
  log_->Line("", "Waiting for clients to disconnect...");
}

void CMyApplication::Timer(TTimer timer) {
  if (shutdownTimer_ && timer == shutdownTimer_.get()) {
    // The milliseconds are subtracted unsigned. Once the wait is over the program quits, even with
    // clients still connected.
    if (UClock::Milliseconds() - shutdownStart_ >= kShutdownWaitMs)
      Quit();
    else
      SessionStep();
    return;
  }
  if (housekeeping_ && timer == housekeeping_.get()) {
    SessionStep();
    return;
  }
  if (headerTimer_ && timer == headerTimer_.get()) {
    SessionStep();
    // The header timer stops once no transfer connection waits for its header.
    if (!transfers_ || transfers_->Waiting() == 0) headerTimer_.reset();
    return;
  }
  if (TrackerOrStatsTimer(timer)) return;
  CApplication::Timer(timer);
}

// The guard makes the preferences save only once. The save is also skipped before Start, which is
// where prefs_ gets loaded. A save that fails is reported, and quitting goes on.
void CMyApplication::Quit() {
  if (IsQuitting()) return;
  if (started_) {
    try {
      StoreWindowPlaces();
      SaveServerPrefs(settings_.folder, prefs_);
    } catch (const SError& e) {
      std::fprintf(stderr, "corvane-server: cannot save the preferences (ID %hi/%hi)\n", e.errClass, e.id);
    }
  }
  CApplication::Quit();
}

}  // namespace cv
