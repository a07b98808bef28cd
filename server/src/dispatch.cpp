// Dispatch of requests by transaction type, and the handlers of the session and account
// transactions. Services that live elsewhere (chat, news, files, transfers) answer with
// a refusal until they are plugged in here.
#include <algorithm>

#include "protocol/catalogue.h"
#include "server/session.h"

namespace cv {

namespace {

// Keeps at most n characters; shorter text comes back whole.
std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(s.size(), n))); }

// A type missing from the catalogue counts as expecting a reply.
bool ExpectsReply(Uint16 type) {
  const STransactionInfo* info = UCatalogue::FindTransaction(type, EDirection::ClientToServer);
  return info == nullptr || info->expectsReply;
}

// Message text and id text on two '\r'-separated lines. Used when no describeError hook is set.
std::string DefaultDescription(const SError& e) { return UError::MessageText(e) + "\r" + UError::IdText(e); }

// Each text field is capped at its account limit. Privilege bytes are copied up to
// kPrivilegeSetSize, and a shorter UserAccess field gives a shorter vector, not padding.
SUserRequest UserRequestFrom(const UFieldData& request) {
  SUserRequest r;
  r.name = request.GetText(fld::UserName, kAccountNameMax);
  r.field111 = request.GetText(fld::UserExtra, kAccountField111Max);
  r.wireLogin = request.GetText(fld::UserLogin, kAccountLoginMax);
  r.wirePassword = request.GetText(fld::UserPassword, kAccountPasswordMax);
  ByteView access = request.GetField(fld::UserAccess);
  r.access.assign(access.begin(), access.begin() + std::ptrdiff_t(std::min(access.size(), kPrivilegeSetSize)));
  return r;
}

}  // namespace

// A failure with a cause carries a description of it, taken from the describeError hook when
// installed, otherwise from DefaultDescription.
void CMySessions::AccountFailure(const SAccountReply& result, SReply& reply) {
  if (result.hasCause)
    reply.ErrorWithCause(result.text,
                         hooks_.describeError ? hooks_.describeError(result.cause) : DefaultDescription(result.cause));
  else
    reply.Error(result.text);
}

// Order matters. Built-in session and account types match first, so a service added under one of
// them is never called. Next come services from AddService, and only then does the catalogue
// choose between the unknown-type refusal, silence and kNotAvailableText.
void CMySessions::Dispatch(SClientRecord& record, Uint16 type, const UFieldData& request, SReply& reply, Uint32 now) {
  switch (type) {
    case trn::Login:
      DoLogin(record, request, reply);
      return;
    case trn::GetOnlineUsers:
      DoGetOnlineUsers(reply);
      return;
    case trn::SetClientUserInfo:
      // Cleared before the handler runs, so no reply goes out even when the handler cuts the
      // client off for flooding.
      reply.wanted = false;
      DoSetClientUserInfo(record, request, now);
      return;
    case trn::NewUser:
      DoNewUser(record, request, reply);
      return;
    case trn::DeleteUser:
      DoDeleteUser(record, request, reply);
      return;
    case trn::OpenUser:
      DoOpenUser(record, request, reply);
      return;
    case trn::SetUser:
      DoSetUser(record, request, reply);
      return;
    case trn::DisconnectUser:
      DoDisconnectUser(record, request, reply, now);
      return;
    case trn::GetClientInfo:
      DoGetClientInfo(record, request, reply);
      return;
    default:
      break;
  }
  if (auto it = services_.find(type); it != services_.end()) {
    it->second(record, request, reply, now);
    return;
  }
  // Types the catalogue doesn't list as served are logged and refused with kUnknownTypeText.
  if (!UCatalogue::ServerServes(type)) {
    log_.Line(record.Subject(), "Received unknown transaction type!");
    reply.Error(kUnknownTypeText);
    return;
  }
  // A service this build does not carry: answer it plainly so the client's task ends.
  if (!ExpectsReply(type)) {
    // A type the client sends without awaiting a reply gets none.
    reply.wanted = false;
    return;
  }
  reply.Error(kNotAvailableText);
}

void CMySessions::DoLogin(SClientRecord& record, const UFieldData& request, SReply& reply) {
  SLoginRequest rq;
  // Each field is capped at kRequestTextMax before accounts_ checks it.
  rq.wireLogin = request.GetText(fld::UserLogin, kRequestTextMax);
  rq.wirePassword = request.GetText(fld::UserPassword, kRequestTextMax);
  rq.name = request.GetText(fld::UserName, kRequestTextMax);
  rq.icon = Int16(request.GetInteger(fld::UserIconId));
  SLoginResult result = accounts_.Login(rq);
  if (!result.ok) {
    AccountFailure(result, reply);
    log_.Line(record.Subject(), "Login failed");
    Sound(130);
    return;
  }
  // The empty reply goes first; everything the login causes follows it.
  reply.after = [this, &record, result = std::move(result)] {
    // Runs only after a successful login, with result moved in and record held by reference. A
    // failed login leaves the record untouched, so loggedIn keeps its old value.
    record.accountName = result.accountName;
    record.login = result.login;
    record.icon = result.icon;
    record.access = result.access;
    // Set before the flag, so the new user is not told of its own arrival.
    SetUser(record, result.userName);
    record.loggedIn = true;
    log_.Line(record.Subject(), "Login successful");
    // Sent only when the server has an agreement, the result asks for it and the session still has
    // a link. The text is cut to one field's maximum.
    if (agreement_ && result.showAgreement && record.link) {
      UFieldData fields;
      fields.AddText(fld::Data, std::string_view(*agreement_).substr(0, UFieldData::kMaxFieldSize));
      record.link->Post(trn::ShowAgreement, fields);
    }
    log_.ConnectLog(record.Actor());
  };
}

void CMySessions::DoGetOnlineUsers(SReply& reply) {
  // Each record in clients_ adds one UserNameWithInfo field, in list order.
  for (const SClientRecord& r : clients_) reply.fields.AddField(fld::UserNameWithInfo, UserListEntry(r));
}

void CMySessions::DoSetClientUserInfo(SClientRecord& record, const UFieldData& request, Uint32 now) {
  // The flood check comes before anything is applied, so a flooding request changes neither name
  // nor icon. The client is disconnected, its address banned, and the wake hook called when set.
  if (UserInfoFloods(record.userInfoWindowStart, record.userInfoCount, now)) {
    if (record.link) record.link->Disconnect();
    AddBan(record.address, now);
    log_.Line(record.Subject(), "Autobanned for flooding");
    if (hooks_.wake) hooks_.wake();
    return;
  }
  std::string name = SanitizeUserName(request.GetText(fld::UserName, kRequestTextMax));
  record.icon = MapUserIcon(Int16(request.GetInteger(fld::UserIconId)));
  // Only CanUseAnyName shows the requested name. Other sessions keep their account name whatever
  // they send.
  SetUser(record, record.access.Has(CanUseAnyName) ? name : record.accountName);
}

void CMySessions::DoNewUser(SClientRecord& record, const UFieldData& request, SReply& reply) {
  // Privilege and field checks are left to accounts_, which receives the requester's privileges.
  // Success is written to both the account log and the server log.
  SAccountReply result = accounts_.NewUser(record.access, UserRequestFrom(request));
  if (!result.ok) return AccountFailure(result, reply);
  log_.AccountLog(record.Actor(), "Create", result.login);
  log_.Line(record.Subject(), "Create user " + QuotedName(result.login));
}

void CMySessions::DoDeleteUser(SClientRecord& record, const UFieldData& request, SReply& reply) {
  SAccountReply result = accounts_.DeleteUser(record.access, request.GetText(fld::UserLogin, kRequestTextMax));
  if (!result.ok) return AccountFailure(result, reply);
  log_.AccountLog(record.Actor(), "Delete", result.login);
  log_.Line(record.Subject(), "Delete user " + QuotedName(result.login));
}

void CMySessions::DoOpenUser(SClientRecord& record, const UFieldData& request, SReply& reply) {
  SOpenUserResult result = accounts_.OpenUser(record.access, request.GetText(fld::UserLogin, kRequestTextMax));
  if (!result.ok) return AccountFailure(result, reply);
  reply.fields.AddText(fld::UserName, result.name);
  reply.fields.AddText(fld::UserLogin, result.wireLogin);
  reply.fields.AddText(fld::UserPassword, result.passwordMarker);
  reply.fields.AddField(fld::UserAccess, result.access.bytes.data(), result.access.bytes.size());
}

void CMySessions::DoSetUser(SClientRecord& record, const UFieldData& request, SReply& reply) {
  SPrivilegeSet access;
  // accounts_ fills access with the account's new privileges. They are copied below to every
  // logged-in session of that login, the requester's own included.
  SAccountReply result = accounts_.SetUser(record.access, UserRequestFrom(request), &access);
  if (!result.ok) return AccountFailure(result, reply);
  // Sessions of that account take the new privileges at once, without a notice.
  for (SClientRecord& r : clients_)
    if (r.loggedIn && r.login == result.login) r.access = access;
  log_.AccountLog(record.Actor(), "Modify", result.login);
  log_.Line(record.Subject(), "Modify user " + QuotedName(result.login));
}

void CMySessions::DoDisconnectUser(SClientRecord& record, const UFieldData& request, SReply& reply, Uint32 now) {
  // The requester's privilege is checked before the target is looked up.
  if (!record.access.Has(CanDisconnectUsers)) return reply.Error(kNoDisconnectUsers);
  SClientRecord* target = FindUser(Uint16(request.GetInteger(fld::UserId)));
  // An id with no session is not an error; the reply goes out empty.
  if (!target) return;
  if (target->access.Has(CannotBeDisconnected))
    return reply.Error("You are not allowed to disconnect user " + QuotedName(target->Subject()) +
                       " (user is protected).");
  // Only an Options value of exactly 1 bans, by the target's address and before the disconnect.
  // Any other value only disconnects.
  const bool ban = request.GetInteger(fld::Options) == 1;
  if (ban) AddBan(target->address, now);
  if (target->link) target->link->Disconnect();
  if (hooks_.wake) hooks_.wake();
  log_.Line(record.Subject(), std::string(ban ? "Disconnect & ban " : "Disconnect ") + QuotedName(target->Subject()));
}

void CMySessions::DoGetClientInfo(SClientRecord& record, const UFieldData& request, SReply& reply) {
  if (!record.access.Has(CanGetUserInfo)) return reply.Error(kNoGetClientInfo);
  SClientRecord* target = FindUser(Uint16(request.GetInteger(fld::UserId)));
  if (!target) return reply.Error("Cannot get info for the specified client because it does not exist.");
  // Without a transfersText hook, both lists read "None.\r".
  const std::string downloads = hooks_.transfersText ? hooks_.transfersText(target->userId, true) : "None.\r";
  const std::string uploads = hooks_.transfersText ? hooks_.transfersText(target->userId, false) : "None.\r";
  std::string text = "Nickname:   " + target->name + "\rName:       " + target->accountName +
                     "\rAccount:    " + target->login + "\rAddress:    " + Cut(target->addressText, 63) +
                     "\r\r----------- Downloads -----------\r\r" + downloads +
                     "\r------------ Uploads ------------\r\r" + uploads;
  // The assembled text is cut to kErrorTextWithCauseMax, so long transfer lists lose their tail.
  if (text.size() > kErrorTextWithCauseMax) text.resize(kErrorTextWithCauseMax);
  reply.fields.AddText(fld::Data, text);
  reply.fields.AddText(fld::UserName, target->name);
}

}  // namespace cv
