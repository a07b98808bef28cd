// Connecting, logging in and disconnecting, and the transactions the server sends on
// its own.
#include <algorithm>
#include <filesystem>

#include "client/application.h"
#include "framework/filesys.h"
#include "framework/text.h"
#include "protocol/catalogue.h"

namespace cv::client {

namespace {

// Incoming transactions taken in one pass; the rest wait for the next, so that a server
// that never stops sending cannot hold the loop.
constexpr std::size_t kIncomingPerPass = 256;
constexpr std::size_t kTitleServerMax = 63;
constexpr std::size_t kTitleMax = 127;
constexpr std::size_t kLoginMax = 255;

// The server name is cut to 63 characters before formatting, and FmtN keeps the whole title within
// 127.
std::string Titled(const char* tmpl, std::string_view server) {
  const SCountedString name = UText::ToCounted(server.substr(0, std::min(server.size(), kTitleServerMax)));
  return UText::FmtN(kTitleMax, tmpl, name.data());
}

// "host:port": the port, or 0 when the digits do not make one (the connect then
// fails as an invalid address); no colon: the default port.
Uint16 PortOf(std::string_view server) {
  // The text after the first colon is read. For example, "h" gives kDefaultServerPort and "h:5501"
  // gives 5501, while "h:", "h:70000", "h:x1" and the six-digit "h:123456" each give 0.
  const std::size_t colon = server.find(':');
  if (colon == std::string_view::npos) return kDefaultServerPort;
  const std::string_view digits = server.substr(colon + 1);
  // The five-digit limit keeps value far below the Uint32 range before the 0xFFFF test.
  if (digits.empty() || digits.size() > 5) return 0;
  Uint32 value = 0;
  for (char c : digits) {
    if (!UText::IsDigit(Uint8(c))) return 0;
    value = value * 10 + Uint32(c - '0');
  }
  return value <= 0xFFFF ? Uint16(value) : 0;
}

std::string_view FieldText(const UFieldData& fields, Uint16 id) {
  // The view points into the field data, so it is valid only while fields is alive and unchanged.
  ByteView b = fields.GetField(id);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

void CMyApplication::ConnectTo(std::string_view server, std::string_view login, std::string_view password) {
  // "0" stands for this machine. The server text is then capped at 255 characters, and the login
  // and password at kLoginMax each.
  std::string text(server == "0" ? std::string_view("127.0.0.1") : server);
  if (text.size() > 255) text.resize(255);
  login_ = std::string(login.substr(0, std::min(login.size(), kLoginMax)));
  password_ = std::string(password.substr(0, std::min(password.size(), kLoginMax)));
  // The old connection is ended before the new server is recorded. Disconnect restores the plain
  // titles, so the server's titles are set after it.
  if (connected_ || connection_) Disconnect();
  serverText_ = text;
  serverAddress_ = SInternetNameAddress::Make(text, PortOf(text));
  views_.shell.SetWindowTitle(winChat, Titled("Chat (%#s)", text));
  views_.shell.SetWindowTitle(winTasks, Titled("Tasks (%#s)", text));
  views_.shell.SetWindowTitle(winNews, Titled("News (%#s)", text));
  StartTask<CMyConnectTask>();
  // Listeners are called on a copy of the list, so one may add or remove listeners during its
  // callback.
  for (IMyConnectionListener* l : std::vector<IMyConnectionListener*>(listeners_)) l->Connecting();
}

std::string_view CMyApplication::DownloadFolderName() const {
  std::error_code ec;
  // The error_code form turns any failure into false, which selects "Downloads".
  return std::filesystem::is_directory(std::filesystem::path(DownloadBase()) / "Leeched Goods", ec) ? "Leeched Goods"
                                                                                                    : "Downloads";
}

void CMyApplication::StartServerConnect(TTransport t, const SInternetNameAddress& address) {
  // --socks for this run wins over the saved firewall option.
  if (!FirewallText().empty()) {
    const SInternetNameAddress firewall = FirewallAddress(FirewallText());
    UTransport::StartConnectViaFirewall(t, &address, address.Size(), &firewall, firewall.Size());
  } else {
    UTransport::StartConnect(t, &address, address.Size());
  }
}

TransportPtr CMyApplication::OpenTransferConnection() {
  // The caller owns the returned transport. Its events arrive through OnMessage and so drive
  // processing passes like the main connection's.
  TransportPtr t(UTransport::New(kTransportTCP));
  UTransport::SetMessageHandler(t.get(), &CMyApplication::OnMessage, this);
  SInternetNameAddress address = serverAddress_;
  // The port is always in the record (ConnectTo puts it there); 0 stays unusable.
  if (address.port != 0) address.port = Uint16(address.port + 1);
  StartServerConnect(t.get(), address);
  return t;
}

TTransactConnection CMyApplication::NewConnection() {
  // connected_ stays false until HandshakeDone, so PostTransaction drops anything sent on the new
  // connection before the handshake.
  connected_ = false;
  connection_.reset(UTransaction::NewConnection());
  UTransaction::SetMessageHandler(connection_.get(), &CMyApplication::OnMessage, this);
  UTransaction::SetProtocol(connection_.get(), kSubProtocol, kSubVersion);
  return connection_.get();
}

void CMyApplication::HandshakeDone() {
  connected_ = true;
  // This starts the span that UpdateOnlineSeconds adds to the online total.
  connectTime_ = UDateTime::GetSeconds();
  views_.toolbar.SetLook(EMyToolbarLook::Connected);
  // The login task starts before any listener is told about the connection.
  StartTask<CMyLoginTask>(login_, password_);
  for (IMyConnectionListener* l : std::vector<IMyConnectionListener*>(listeners_)) {
    // A listener may have disconnected (a failing start of its own task).
    if (!connected_) break;
    l->Connected();
  }
}

void CMyApplication::Disconnect() {
  // Every task not marked independent is destroyed with the connection. Independent tasks keep
  // running.
  std::vector<Uint32> doomed;
  for (const SEntry& e : tasks_)
    if (!e.task->IsIndependent()) doomed.push_back(e.id);
  for (Uint32 id : doomed) DestroyTask(id);

  // This is recorded before the state is cleared, so a second Disconnect in a row resets the
  // toolbar and titles but does not close windows or notify listeners again.
  const bool hadConnection = connected_ || connection_;
  if (connection_) UTransaction::Disconnect(connection_.get());
  connection_.reset();
  // This must run while connected_ and connectTime_ still hold the session, since the next lines
  // clear them.
  UpdateOnlineSeconds();
  connected_ = false;
  connectTime_ = 0;
  agreement_.reset();
  // The agreement budget is per connection, so a new connection may send kMaxAgreementText bytes
  // again.
  agreementBytes_ = 0;
  if (closing_) return;
  views_.toolbar.SetLook(EMyToolbarLook::Disconnected);
  RestoreTitles();
  if (!hadConnection) return;
  views_.shell.CloseServerWindows();
  for (IMyConnectionListener* l : std::vector<IMyConnectionListener*>(listeners_)) l->Disconnected();
}

void CMyApplication::RestoreTitles() {
  views_.shell.SetWindowTitle(winChat, "Chat");
  views_.shell.SetWindowTitle(winTasks, "Tasks");
  views_.shell.SetWindowTitle(winNews, "News");
}

void CMyApplication::PostTransaction(Uint16 type, UFieldData& fields) {
  // Anything posted while not connected is dropped without error.
  if (!connected_ || !connection_) return;
  UTransaction::Post(connection_.get(), type, fields);
}

void CMyApplication::CheckReply(Uint32 errorCode, const UFieldData& reply) {
  // Any error text in the reply is shown as a server message, even when errorCode is 0. A nonzero
  // code then raises an SError, which inside a task's Process ends in TaskFailed.
  const bool hasText = reply.HasField(fld::ErrorText);
  if (hasText) ShowMessageAlert(kServerMessageTitle, reply.GetText(fld::ErrorText, 255));
  if (errorCode != 0) UError::RaiseFull(errClassGeneral, errUnknown, "CheckReply", __LINE__, false, hasText);
}

// ---- Incoming

void CMyApplication::AddIncomingHandler(Uint16 type, TIncomingHandler handler) { incoming_[type] = std::move(handler); }

// AddIncomingHandler replaces any earlier handler for the same type. Removing an unknown type does
// nothing.
void CMyApplication::RemoveIncomingHandler(Uint16 type) { incoming_.erase(type); }

void CMyApplication::AddConnectionListener(IMyConnectionListener& listener) {
  // Adding a listener twice keeps a single entry.
  if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void CMyApplication::RemoveConnectionListener(IMyConnectionListener& listener) { std::erase(listeners_, &listener); }

void CMyApplication::DispatchIncoming() {
  // The loop also ends when a handler's Disconnect resets connection_ mid-pass. After
  // kIncomingPerPass transactions, it asks for another pass instead of reading on.
  for (std::size_t n = 0; connection_; ++n) {
    if (n == kIncomingPerPass) {
      RequestProcessing();
      break;
    }
    TTransaction t = UTransaction::NextRequest(connection_.get());
    if (!t) break;
    const Uint16 type = UTransaction::GetType(t);
    UFieldData fields;
    UTransaction::GetData(t, fields);
    // The fields are copied out and the transaction is disposed of before dispatch, so a handler
    // that disconnects leaves no transaction behind.
    UTransaction::DisposeTransaction(t);
    try {
      Dispatch(type, fields);
    } catch (const SError& e) {
      // A failing handler is reported, and the following transactions are still read.
      Error(e);
    }
  }
  // Agreement texts that came in this pass are shown together, in arrival order.
  if (agreement_) {
    // The text is moved out and agreement_ is reset before the shell is called, so a pass started
    // from inside OpenAgreement starts with no pending text.
    const std::string text = std::move(*agreement_);
    agreement_.reset();
    views_.shell.OpenAgreement(text);
  }
}

void CMyApplication::Dispatch(Uint16 type, UFieldData& fields) {
  // Three types are always handled by the application itself. A handler registered for them is
  // reached only through HandleServerMessage's private-message branch.
  switch (type) {
    case trn::ServerMessage:
      HandleServerMessage(fields);
      return;
    case trn::ShowAgreement:
      HandleShowAgreement(fields);
      return;
    case trn::DisconnectMessage:
      HandleDisconnectMessage(fields);
      return;
    default:
      break;
  }
  auto it = incoming_.find(type);
  // Types with no handler, or an empty one, are dropped.
  if (it == incoming_.end() || !it->second) return;
  // A copy: the handler may replace or remove itself.
  TIncomingHandler handler = it->second;
  handler(fields);
}

void CMyApplication::HandleServerMessage(UFieldData& fields) {
  if (fields.GetInteger(fld::UserId) != 0) {
    // A private message: the chat service's.
    auto it = incoming_.find(trn::ServerMessage);
    if (it != incoming_.end() && it->second) {
      TIncomingHandler handler = it->second;
      handler(fields);
    }
    return;
  }
  // ChatOptions equal to 1 marks a message from the server itself. Any other value is shown under
  // the administrator's title.
  const bool fromServer = fields.GetInteger(fld::ChatOptions) == 1;
  ShowMessageAlert(fromServer ? kServerMessageTitle : kAdminMessageTitle, fields.GetText(fld::Data, 255));
}

void CMyApplication::HandleShowAgreement(UFieldData& fields) {
  // What one connection may make the client keep and show, however often it sends.
  std::string_view text = FieldText(fields, fld::Data);
  // room is what is left of kMaxAgreementText for this connection. For example, with 10 bytes left
  // and 30 arriving, 10 are kept and the budget is spent, so later agreements arrive cut to
  // nothing and return at the next check.
  const std::size_t room = kMaxAgreementText - std::min(kMaxAgreementText, agreementBytes_);
  text = text.substr(0, std::min(room, text.size()));
  agreementBytes_ += text.size();
  // An empty text under budget still creates agreement_, so an empty agreement is shown.
  if (text.empty() && agreementBytes_ >= kMaxAgreementText) return;
  if (!agreement_) agreement_.emplace();
  agreement_->append(text);
}

void CMyApplication::HandleDisconnectMessage(UFieldData& fields) {
  // The text is read first. The alert comes after Disconnect, so it appears with the connection
  // already closed.
  const std::string text = fields.GetText(fld::Data, 255);
  Disconnect();
  ShowAlert(kAlertDisconnected, text);
}

// ---- Documents

void CMyApplication::OpenDocument(std::string_view path) {
  // The type and creator are derived from the file name alone. The file's contents are never
  // opened here.
  Uint32 type = 0, creator = 0;
  UFileSys::TypeAndCreatorFromName(std::filesystem::path(std::string(path)).filename().string(), type, creator);
  if (creator == FourCC("CVCL") && type == FourCC("CVtb")) {
    ShowAlert(kAlertToolbarFile);
  } else if (creator == FourCC("CVCL") && type == FourCC("CVss")) {
    ShowAlert(kAlertSettingsFile);
  } else {
    // Bookmark files are not read yet: like any other file they cannot be opened.
    ShowAlert(kAlertUnknownDocument);
  }
}

}  // namespace cv::client
