// The task base classes, the connect and login tasks and the tasks window's rows.
#include "client/task.h"

#include "client/application.h"
#include "framework/errors.h"
#include "protocol/catalogue.h"

namespace cv::client {

// ---- CMyTask

CMyTask::CMyTask(CMyApplication& app, std::string_view title) : app_(app) { id_ = app_.RegisterTask(*this, title); }

// Unregisters from the application, which registered this task and gave it its id in the
// constructor.
CMyTask::~CMyTask() { app_.UnregisterTask(*this); }

void CMyTask::SetProgress(Uint32 value, Uint32 maximum, std::string_view text) {
  app_.SetTaskProgress(*this, value, maximum, text);
}

// Marks the task finished and tells the application; each Process body calls it once its last step
// is done.
void CMyTask::Finish() {
  finished_ = true;
  app_.FinishTask(*this);
}

// ---- CMyTransactTask

CMyTransactTask::CMyTransactTask(CMyApplication& app, std::string_view title, Uint16 type, UFieldData request,
                                 Uint32 timeoutMs)
    : CMyTask(app, title) {
  // The request goes out during construction, so a transaction task has a pending transaction from
  // the start.
  SendRequest(type, std::move(request), timeoutMs);
}

// fields_ holds the request only while Send reads it, then is cleared so it can hold the reply
// later. Without a connection this raises a lost-connection error before anything is sent. A
// timeout of 0 leaves the timeout unset.
void CMyTransactTask::SendRequest(Uint16 type, UFieldData request, Uint32 timeoutMs) {
  fields_ = std::move(request);
  TTransactConnection c = App().Connection();
  if (!c) UError::Raise(errClassNetwork, errConnectionLost);
  transaction_.reset(UTransaction::NewRequest(c, type));
  if (timeoutMs) UTransaction::SetTimeout(transaction_.get(), timeoutMs);
  UTransaction::Send(transaction_.get(), fields_);
  fields_.Clear();
}

CMyTransactTask::~CMyTransactTask() = default;

// Returns false while no transaction is pending or the reply is incomplete. On completion it
// copies the reply into fields_, keeps the error code, drops the transaction and lets the
// application check the reply. A later call then returns false.
bool CMyTransactTask::ReplyArrived(bool showBytes) {
  TTransaction t = transaction_.get();
  if (!t) return false;
  const bool complete = UTransaction::IsComplete(t);
  if (showBytes) SetProgress(UTransaction::GetReceivedSize(t), UTransaction::GetTotalSize(t));
  if (!complete) return false;
  UTransaction::GetData(t, fields_);
  errorCode_ = UTransaction::GetErrorCode(t);
  transaction_.reset();
  App().CheckReply(errorCode_, fields_);
  return true;
}

// ---- CMyConnectTask

CMyConnectTask::CMyConnectTask(CMyApplication& app) : CMyTask(app, "Connecting to Server...") { app.NewConnection(); }

// Works in two phases by step. Step 1 starts the connect and returns. Each later call polls the
// handshake, showing 2 of 3 while handshaking and finishing at 3 of 3 once established.
void CMyConnectTask::Process() {
  TTransactConnection c = App().Connection();
  if (!c) UError::Raise(errClassNetwork, errConnectionLost);
  if (step == 1) {
    step = 2;
    App().StartServerConnect(UTransaction::GetTransport(c), App().ServerAddress());
    App().Toolbar().SetLook(EMyToolbarLook::Connecting);
    SetProgress(1, 3);
    return;
  }
  Uint16 state = kTransactConnecting;
  try {
    state = UTransaction::Connect(c);
  } catch (const SError& e) {
    // Only a refused version gets special handling; every other error passes through unchanged.
    if (!e.Is(errClassGeneral, errBadVersion)) throw;
    // The server refused this protocol version: its own alert instead of the error's.
    App().ShowAlert(kAlertHandshakeRefused);
    UError::RaiseFull(e.errClass, e.id, "CMyConnectTask", __LINE__, false, true);
  }
  if (state == kTransactHandshaking) SetProgress(2, 3);
  if (state != kTransactEstablished) return;
  SetProgress(3, 3);
  Finish();
  // HandshakeDone runs after Finish, so the task is already marked finished by then.
  App().HandshakeDone();
}

// ---- CMyLoginTask

std::string ComplementText(std::string_view text) {
  // Each byte becomes 0xFF minus itself, e.g. 'A' (0x41) turns into 0xBE; applying it twice gives
  // back the original text.
  std::string out(text);
  for (char& c : out) c = char(0xFF - Uint8(c));
  return out;
}

namespace {

// Login and password are sent complemented, while the name and icon are sent as stored in prefs.
UFieldData LoginRequest(CMyApplication& app, std::string_view login, std::string_view password) {
  UFieldData f;
  f.AddText(fld::UserLogin, ComplementText(login));
  f.AddText(fld::UserPassword, ComplementText(password));
  f.AddText(fld::UserName, app.Prefs().userName);
  f.AddInteger(fld::UserIconId, app.Prefs().iconId);
  return f;
}

}  // namespace

CMyLoginTask::CMyLoginTask(CMyApplication& app, std::string_view login, std::string_view password)
    : CMyTransactTask(app, "Logging in...", trn::Login, LoginRequest(app, login, password)) {
  // The request is already out, so the task starts at step 1 of 2.
  SetProgress(1, 2);
}

void CMyLoginTask::Process() {
  // Waits without showing byte progress. When the reply has arrived and been checked, the task
  // plays its sound and finishes.
  if (!ReplyArrived(false)) return;
  App().PlaySound(kSoundLoggedIn, sndLoggedIn);
  SetProgress(2, 2);
  Finish();
}

// ---- CMyTasksWindow

void CMyTasksWindow::Add(Uint32 taskId, std::string_view title) {
  // An existing row with the same id is overwritten and added to the view again.
  SMyTaskRow& row = rows_[taskId];
  row = SMyTaskRow{0, 0, std::string(title)};
  view_.AddRow(taskId, row);
}

void CMyTasksWindow::Update(Uint32 taskId, Uint32 value, Uint32 maximum, std::string_view text) {
  auto it = rows_.find(taskId);
  if (it == rows_.end()) return;
  // Works on a copy so the view is only told when value, maximum or text actually changed; empty
  // text keeps the old text.
  SMyTaskRow row = it->second;
  row.value = value;
  row.maximum = maximum;
  if (!text.empty()) row.text = std::string(text);
  if (row == it->second) return;
  it->second = std::move(row);
  view_.UpdateRow(taskId, it->second);
}

void CMyTasksWindow::Complete(Uint32 taskId) {
  auto it = rows_.find(taskId);
  if (it == rows_.end()) return;
  SMyTaskRow& row = it->second;
  // A row that is already full (value at least a nonzero maximum) is left alone. Otherwise it is
  // forced to 100 of 100, so 0 of 0 and 40 of 200 both show full.
  if (row.value >= row.maximum && row.maximum != 0) return;
  row.value = row.maximum = 100;
  view_.UpdateRow(taskId, row);
}

void CMyTasksWindow::Remove(Uint32 taskId) {
  // The view is only told when a row was actually erased.
  if (rows_.erase(taskId)) view_.RemoveRow(taskId);
}

const SMyTaskRow* CMyTasksWindow::Row(Uint32 taskId) const {
  auto it = rows_.find(taskId);
  // Returns null for an unknown id.
  return it == rows_.end() ? nullptr : &it->second;
}

}  // namespace cv::client
