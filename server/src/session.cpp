// The client list: admission, records, user list entries, broadcasts and idle marking.
#include <algorithm>

#include "protocol/catalogue.h"
#include "protocol/transaction.h"
#include "server/session.h"

namespace cv {

Uint16 SClientRecord::UserFlags() const {
  // The admin bit comes from the disconnect-users privilege rather than from a role of its own.
  Uint16 flags = 0;
  if (idle) flags |= userFlagIdle;
  if (access.Has(CanDisconnectUsers)) flags |= userFlagAdmin;
  return flags;
}

void SReply::Error(std::string_view text) {
  // Clears any fields added so far, so an error reply carries only its text, cut to kErrorTextMax.
  errorCode = 1;
  fields.Clear();
  fields.AddText(fld::ErrorText, text.substr(0, std::min(text.size(), kErrorTextMax)));
}

void SReply::ErrorWithCause(std::string_view text, std::string_view cause) {
  // The text is cut first, then '\r' and the cause are added, and the whole is cut again, so a
  // long cause may be shortened or lost entirely.
  std::string all(text.substr(0, std::min(text.size(), kErrorTextMax)));
  all += '\r';
  all += cause;
  if (all.size() > kErrorTextWithCauseMax) all.resize(kErrorTextWithCauseMax);
  errorCode = 1;
  fields.Clear();
  fields.AddText(fld::ErrorText, all);
}

CMySessions::CMySessions(CMyAccountStore& accounts, CMyServerLog& log) : accounts_(accounts), log_(log) {}

EAdmission CMySessions::Admit(Uint32 address, Uint32 now) {
  // Counts the clients already connected from the same address and leaves the decision to
  // admission_.
  std::size_t same = std::size_t(
      std::count_if(clients_.begin(), clients_.end(), [&](const SClientRecord& r) { return r.address == address; }));
  return admission_.Admit(address, same, now);
}

SClientRecord& CMySessions::Add(std::unique_ptr<CMyClientLink> link, Uint32 address, std::string addressText,
                                Uint32 now) {
  SClientRecord& r = clients_.emplace_back();
  r.link = std::move(link);
  r.address = address;
  r.addressText = std::move(addressText);
  r.lastActivity = now;
  // The quota window and idle clock both start at admission; peak_ keeps the highest simultaneous
  // count seen.
  r.quotaWindowStart = now;
  r.userId = NextUserId(lastUserId_);
  accepted_ += 1;
  peak_ = std::max(peak_, clients_.size());
  Sound(128);
  if (hooks_.statsChanged) hooks_.statsChanged();
  return r;
}

void CMySessions::Drop(SClientRecord& record) {
  // Leave handlers run while the record is still in the list; false marks a silent drop, which
  // broadcasts nothing, unlike Remove.
  for (auto& leaving : leaveHandlers_) leaving(record, false);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (&*it == &record) {
      clients_.erase(it);
      break;
    }
  }
  if (hooks_.statsChanged) hooks_.statsChanged();
}

void CMySessions::DropAll() {
  // Every handler sees every record before any is destroyed.
  for (SClientRecord& r : clients_)
    for (auto& leaving : leaveHandlers_) leaving(r, false);
  clients_.clear();
  if (hooks_.statsChanged) hooks_.statsChanged();
}

void CMySessions::Remove(SClientRecord& record) {
  // Copied first because erasing the element destroys the record this reference points to.
  const Uint16 userId = record.userId;
  for (auto& leaving : leaveHandlers_) leaving(record, true);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (&*it == &record) {
      clients_.erase(it);
      break;
    }
  }
  UFieldData fields;
  fields.AddInteger(fld::UserId, userId);
  Broadcast(trn::NotifyUserDelete, fields);
  Sound(129);
  if (hooks_.statsChanged) hooks_.statsChanged();
}

SClientRecord* CMySessions::FindUser(Uint16 userId) {
  // A linear search; null when no client holds the id.
  for (SClientRecord& r : clients_)
    if (r.userId == userId) return &r;
  return nullptr;
}

void CMyPush::To(SClientRecord& record) {
  // Skips recipients without an established link; the fields are encoded only once, at the first
  // recipient that qualifies, and that block is shared with all later ones.
  if (!record.link || !record.link->IsEstablished()) return;
  if (!block_) block_ = UTransaction::EncodeShared(fields_);
  record.link->PostShared(type_, fields_, block_.get());
}

void CMySessions::Broadcast(Uint16 type, UFieldData& fields) {
  CMyPush push(type, fields);
  // Only clients that have logged in hear broadcasts.
  for (SClientRecord& r : clients_)
    if (r.loggedIn) push.To(r);
}

void CMySessions::NotifyChange(const SClientRecord& record) {
  UFieldData fields;
  fields.AddInteger(fld::UserId, record.userId);
  fields.AddInteger(fld::UserIconId, Uint16(record.icon));
  fields.AddInteger(fld::UserFlags, record.UserFlags());
  fields.AddText(fld::UserName, record.name);
  Broadcast(trn::NotifyUserChange, fields);
}

void CMySessions::SetUser(SClientRecord& record, std::string_view name) {
  // The name is cut to kUserNameMax bytes before it is stored and announced.
  record.name = std::string(name.substr(0, std::min(name.size(), kUserNameMax)));
  NotifyChange(record);
}

void CMySessions::CheckIdle(SClientRecord& record, Uint32 now) {
  // Returns early when already idle, so each idle spell is announced only once.
  if (record.idle || !record.link || !record.link->IsEstablished()) return;
  // Unsigned subtraction still gives the elapsed seconds if the clock value has wrapped between
  // the two readings.
  if (now - record.lastActivity > kIdleSeconds) {
    record.idle = true;
    NotifyChange(record);
  }
}

Bytes CMySessions::UserListEntry(const SClientRecord& r) {
  std::string_view name = r.name.empty() ? std::string_view("???") : std::string_view(r.name);
  Bytes out;
  // Id, icon, flags and name length as 16-bit values, followed by the name's bytes.
  AppendU16(out, r.userId);
  AppendU16(out, Uint16(r.icon));
  AppendU16(out, r.UserFlags());
  AppendU16(out, Uint16(name.size()));
  AppendBytes(out, name.data(), name.size());
  return out;
}

void CMySessions::HandleRequest(SClientRecord& record, Uint16 type, const UFieldData& request, SReply& reply,
                                Uint32 now) {
  // A fresh reply, so nothing from an earlier request can leak into this one.
  reply = SReply{};
  // Any request, even one refused before login, ends idleness and refreshes lastActivity.
  if (record.idle) {
    record.idle = false;
    NotifyChange(record);
  }
  record.lastActivity = now;
  // Before login only Login is served; anything else is dropped unanswered.
  if (type != trn::Login && !record.loggedIn) {
    reply.wanted = false;
    return;
  }
  Dispatch(record, type, request, reply, now);
}

}  // namespace cv
