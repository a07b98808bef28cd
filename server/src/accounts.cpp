/*
 * Keeps one folder per account login inside the store's folder, each holding a fixed-size binary
 * record that EncodeUserData and DecodeUserData convert to and from SUserData. Logins arrive
 * byte-complemented in requests, so the request handlers complement them back, lowercase them, and
 * find the folder ignoring case. Create builds a new account under a temporary name and renames it
 * into place. Repair removes such half-built folders, restores missing records from save leftovers
 * and sets aside folders that still have none. The privileged operations check the caller's
 * privileges first and turn file errors into reply texts, keeping the SError as the cause unless
 * the account is simply missing.
 */
#include "server/accounts.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "server/src/diskio.h"

namespace cv {

namespace {

constexpr std::size_t kOffVersion = 0;
constexpr std::size_t kOffAccess = 4;
constexpr std::size_t kOffNameLen = 528;
constexpr std::size_t kOffName = 530;
constexpr std::size_t kOffField111Len = 596;
constexpr std::size_t kOffField111 = 598;
constexpr std::size_t kOffLoginLen = 664;
constexpr std::size_t kOffLogin = 666;
constexpr std::size_t kOffPasswordLen = 700;
constexpr std::size_t kOffPassword = 702;
// The password text is the last field and ends exactly at the record size, so any change to an
// offset or cap must keep this sum.
static_assert(kOffPassword + kAccountPasswordMax == kUserDataSize);

// Writes a 16-bit length at lenOffset and the text at textOffset; text longer than cap raises a
// bad-argument error instead of being cut, and the buffer's zero fill pads the rest of the slot.
void PutText(Bytes& out, std::size_t lenOffset, std::size_t textOffset, std::size_t cap, std::string_view text) {
  if (text.size() > cap) UError::Raise(errClassGeneral, errBadArgument);
  WriteU16(out.data() + lenOffset, Uint16(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + std::ptrdiff_t(textOffset));
}

// The stored length is checked against cap before the copy, so a corrupt length cannot read past
// its slot; DecodeUserData has already checked that a whole record is present.
std::string GetText(ByteView in, std::size_t lenOffset, std::size_t textOffset, std::size_t cap) {
  std::size_t n = ReadU16(in.data() + lenOffset);
  if (n > cap) UError::Raise(errClassGeneral, errBadFormat);
  return std::string(reinterpret_cast<const char*>(in.data() + textOffset), n);
}

// Returns at most the first n bytes; shorter input comes back whole.
std::string Head(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Only ASCII letters change; bytes above 127 stay as they are.
void Lowercase(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
}

// Every text is cut to its cap here, so EncodeUserData's length check cannot fail for a request;
// the complemented wire login is stored plain.
SUserData RecordFromRequest(const SUserRequest& r) {
  SUserData u;
  u.name = Head(r.name, kAccountNameMax);
  u.field111 = Head(r.field111, kAccountField111Max);
  u.login = ComplementText(Head(r.wireLogin, kAccountLoginMax));
  u.password = Head(r.wirePassword, kAccountPasswordMax);
  u.access = SPrivilegeSet::FromBytes(r.access);
  return u;
}

// ok keeps its default, so the reply is a refusal carrying only the text.
SAccountReply Refused(std::string_view text) {
  SAccountReply r;
  r.text = std::string(text);
  return r;
}

// Marks the result failed and keeps the error itself so the caller can add its description to the
// reply.
template <typename R>
void FailWithCause(R& r, std::string text, const SError& e) {
  r.ok = false;
  r.text = std::move(text);
  r.hasCause = true;
  r.cause = e;
}

}  // namespace

Bytes EncodeUserData(const SUserData& u) {
  // The record starts zero-filled, so bytes no field covers stay zero.
  Bytes out(kUserDataSize, 0);
  WriteU16(out.data() + kOffVersion, kUserDataVersion);
  std::copy(u.access.bytes.begin(), u.access.bytes.end(), out.begin() + kOffAccess);
  PutText(out, kOffNameLen, kOffName, kAccountNameMax, u.name);
  PutText(out, kOffField111Len, kOffField111, kAccountField111Max, u.field111);
  PutText(out, kOffLoginLen, kOffLogin, kAccountLoginMax, u.login);
  PutText(out, kOffPasswordLen, kOffPassword, kAccountPasswordMax, u.password);
  return out;
}

SUserData DecodeUserData(ByteView in) {
  // The size is checked before any offset is read; longer input is accepted, and only its first
  // kUserDataSize bytes are used.
  if (in.size() < kUserDataSize) UError::Raise(errClassGeneral, errBadFormat);
  if (ReadU16(in.data() + kOffVersion) != kUserDataVersion) UError::Raise(errClassGeneral, errBadVersion);
  SUserData u;
  u.access = SPrivilegeSet::FromBytes(in.subspan(kOffAccess, kPrivilegeSetSize));
  u.name = GetText(in, kOffNameLen, kOffName, kAccountNameMax);
  u.field111 = GetText(in, kOffField111Len, kOffField111, kAccountField111Max);
  u.login = GetText(in, kOffLoginLen, kOffLogin, kAccountLoginMax);
  u.password = GetText(in, kOffPasswordLen, kOffPassword, kAccountPasswordMax);
  return u;
}

// Each byte becomes 255 minus itself, so applying it twice restores the text; for example 'a'
// (0x61) becomes 0x9E.
std::string ComplementText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(0xFF - Uint8(c));
  return out;
}

// Logins name folders directly, so anything that could step out of the store folder or break a
// path is refused.
bool IsSafeAccountLogin(std::string_view login) {
  if (login.empty() || login == "." || login == "..") return false;
  // A folder name is at most 255 bytes; nothing longer can name an account.
  if (login.size() > 255) return false;
  for (char c : login)
    if (c == '/' || c == '\0' || c == '\r') return false;
  return true;
}

// Example: a wire login that decodes to "Admin" is looked up as "admin"; an empty one means the
// guest account, and a CR becomes '-'.
std::string LoginLookupName(std::string_view wireLogin) {
  std::string login = ComplementText(Head(wireLogin, kRequestTextMax));
  if (login.empty()) return std::string(kGuestLogin);
  Lowercase(login);
  std::replace(login.begin(), login.end(), '\r', '-');
  return login;
}

// Every byte outside 32 to 126 becomes '*', so "a\tb" becomes "a*b"; the length never changes.
std::string SanitizeUserName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    Uint8 b = Uint8(c);
    if (b < 32 || b >= 127) c = '*';
  }
  return out;
}

Int16 MapUserIcon(Int16 icon) { return icon == kReservedIcon ? kReservedIconStandIn : icon; }

// Wraps the name between two fixed bytes for use in reply and report texts.
std::string QuotedName(std::string_view name) {
  std::string out = "\xD2";
  out.append(name);
  out += "\xD3";
  return out;
}

// Returns an empty string when the login is unsafe, no entry matches it ignoring case, or the
// match is not a folder; the path uses the name as found on disk.
std::string CMyAccountStore::AccountFolder(std::string_view login) const {
  if (!IsSafeAccountLogin(login)) return {};
  std::string name = diskio::FindNameIgnoringCase(folder_, login);
  if (name.empty()) return {};
  std::string path = diskio::Join(folder_, name);
  return diskio::IsFolder(path) ? path : std::string();
}

// These errors mean there is no such account; callers turn them into a plain message instead of a
// failure with a cause.
bool CMyAccountStore::IsMissingAccount(const SError& e) {
  return e.Is(errClassFiles, errPathNotFound) || e.Is(errClassFiles, errFileNotFound) || e.Is(errClassFiles, 104);
}

SUserData CMyAccountStore::Read(std::string_view login) const {
  std::string dir = AccountFolder(login);
  // An empty folder result becomes path-not-found, which IsMissingAccount counts as a missing
  // account.
  if (dir.empty()) UError::Raise(errClassFiles, errPathNotFound);
  std::string file = diskio::Join(dir, kUserDataName);
  if (!diskio::IsFile(file)) UError::Raise(errClassFiles, errFileNotFound);
  return DecodeUserData(diskio::ReadUpTo(file, kUserDataSize));
}

void CMyAccountStore::Create(const SUserData& user) {
  if (!IsSafeAccountLogin(user.login)) UError::Raise(errClassFiles, errInvalidName);
  // The existence check ignores case, so "Bob" is refused when "bob" exists.
  if (!diskio::FindNameIgnoringCase(folder_, user.login).empty()) UError::Raise(errClassFiles, errNameExists);
  Bytes image = EncodeUserData(user);
  // The account is made whole under a name no login can take, then moved into place in
  // one step: a crash leaves it wholly there or wholly absent (the start-up repair
  // removes what was being built).
  static Uint32 counter = 0;
  // The process ID and a per-process counter keep builds in separate processes, and successive
  // builds in one process, from sharing a folder name.
  const std::string building = diskio::Join(
      folder_, std::string(kAccountBuildingPrefix) + std::to_string(::getpid()) + "." + std::to_string(counter++));
  diskio::MakeFolder(building);
  try {
    diskio::SaveWhole(diskio::Join(building, kUserDataName), image);
    diskio::RenameNoReplace(building, diskio::Join(folder_, user.login));
  } catch (...) {
    // A failed cleanup is swallowed so that the original error is the one rethrown.
    try {
      diskio::RemoveTree(building);
    } catch (const SError&) {
    }
    throw;
  }
}

std::vector<std::string> CMyAccountStore::Repair(const std::string& setAsideFolder) {
  std::vector<std::string> report;
  std::vector<std::string> names;
  std::error_code ec;
  // Listing errors go to ec, so an unreadable store yields an empty report instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
    if (entry.is_directory(ec)) names.push_back(entry.path().filename().string());
  // Sorting gives the repairs and their report lines a fixed order whatever order the directory
  // lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string dir = diskio::Join(folder_, name);
    try {
      if (name.starts_with(kAccountBuildingPrefix)) {
        // An account whose creation was cut short never existed.
        diskio::RemoveTree(dir);
        continue;
      }
      const std::string record = diskio::Join(dir, kUserDataName);
      // Recovery is tried only when the record is missing; a restored record is then no longer a
      // leftover, so the cleanup below keeps it.
      if (!diskio::IsFile(record) && RecoverRecord(dir))
        report.push_back("Account " + QuotedName(name) + " was missing its UserData; restored from an unfinished save");
      diskio::RemoveSaveLeftovers(dir, kUserDataName);
      if (diskio::IsFile(record)) continue;
      // Without its record the folder would block the login for ever: it is moved out of
      // the way, with whatever it holds, for the operator to look at.
      if (!diskio::IsFolder(setAsideFolder)) diskio::MakeFolder(setAsideFolder);
      std::string aside = diskio::Join(setAsideFolder, name);
      // Names already taken are skipped by adding " 2", " 3" and so on until a free one is found.
      for (int n = 2; diskio::IsFolder(aside) || diskio::IsFile(aside); ++n)
        aside = diskio::Join(setAsideFolder, name + " " + std::to_string(n));
      diskio::RenameNoReplace(dir, aside);
      report.push_back("Account folder " + QuotedName(name) + " had no UserData; set aside as " + QuotedName(aside));
    } catch (const SError& e) {
      report.push_back("Cannot repair the account folder " + QuotedName(name) + " (" + UError::IdText(e) + ")");
    }
  }
  return report;
}

// Returns true after renaming the first valid save leftover into place as the record; among
// several leftovers, the directory's order decides which is tried first.
bool CMyAccountStore::RecoverRecord(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!diskio::IsSaveLeftover(entry.path().filename().string(), kUserDataName)) continue;
    try {
      // Only a whole, readable record is taken; a save cut short is not.
      const Bytes image = diskio::ReadUpTo(entry.path().string(), kUserDataSize + 1);
      if (image.size() != kUserDataSize) continue;
      // Decoding here only validates; a leftover that fails raises, and the loop tries the next
      // one.
      DecodeUserData(image);
      diskio::RenameNoReplace(entry.path().string(), diskio::Join(dir, kUserDataName));
      return true;
    } catch (const SError&) {
    }
  }
  return false;
}

// Write never creates a folder: a login with no account raises path-not-found.
void CMyAccountStore::Write(const SUserData& user) {
  if (!IsSafeAccountLogin(user.login)) UError::Raise(errClassFiles, errInvalidName);
  std::string dir = AccountFolder(user.login);
  if (dir.empty()) UError::Raise(errClassFiles, errPathNotFound);
  diskio::SaveWhole(diskio::Join(dir, kUserDataName), EncodeUserData(user));
}

void CMyAccountStore::Remove(std::string_view login) {
  std::string dir = AccountFolder(login);
  if (dir.empty()) UError::Raise(errClassFiles, errPathNotFound);
  std::string file = diskio::Join(dir, kUserDataName);
  if (diskio::IsFile(file)) diskio::RemoveFile(file);
  // Temporary files left by interrupted saves would keep the folder from going.
  diskio::RemoveSaveLeftovers(dir, kUserDataName);
  // The folder goes last, once its record and leftovers are gone.
  diskio::RemoveFolder(dir);
}

// r.login is filled before the read so that a failed attempt still carries the looked-up login,
// cut to the session length.
SLoginResult CMyAccountStore::Login(const SLoginRequest& req) const {
  SLoginResult r;
  const std::string login = LoginLookupName(req.wireLogin);
  r.login = Head(login, kSessionTextMax);
  SUserData user;
  try {
    user = Read(login);
  } catch (const SError& e) {
    // A missing account and a wrong password get the same text, so the reply does not reveal which
    // logins exist.
    if (IsMissingAccount(e))
      r.text = std::string(kIncorrectLogin);
    else
      FailWithCause(r, "Cannot read user " + QuotedName(login) + ":", e);
    return r;
  }
  // The stored password is compared with the wire password cut to the request length.
  if (user.password != Head(req.wirePassword, kRequestTextMax)) {
    r.text = std::string(kIncorrectLogin);
    return r;
  }
  r.ok = true;
  r.accountName = Head(user.name, kSessionTextMax);
  r.icon = MapUserIcon(req.icon);
  r.access = user.access;
  // With CanUseAnyName the client's own name is used after sanitizing; otherwise the account's
  // name is used, and either is then cut to the session length.
  r.userName = user.access.Has(CanUseAnyName) ? SanitizeUserName(Head(req.name, kRequestTextMax))
                                              : Head(user.name, kRequestTextMax);
  r.userName = Head(r.userName, kSessionTextMax);
  r.showAgreement = !user.access.Has(DontShowAgreement);
  return r;
}

SAccountReply CMyAccountStore::NewUser(const SPrivilegeSet& caller, const SUserRequest& req) {
  // The privilege and the ceiling are both checked before anything touches the disk.
  if (!caller.Has(CanCreateUsers)) return Refused(kNoCreateUsers);
  SUserData user = RecordFromRequest(req);
  if (!WithinPrivilegeCeiling(user.access, caller)) return Refused(kMoreAccessThanYourself);
  SAccountReply r;
  r.login = user.login;
  try {
    Create(user);
  } catch (const SError& e) {
    if (e.Is(errClassFiles, errNameExists))
      r.text = "Cannot create user " + QuotedName(user.login) + " because there is already a user with that login.";
    else
      FailWithCause(r, "Cannot create user " + QuotedName(user.login) + ":", e);
    return r;
  }
  r.ok = true;
  return r;
}

SAccountReply CMyAccountStore::DeleteUser(const SPrivilegeSet& caller, std::string_view wireLogin) {
  if (!caller.Has(CanDeleteUsers)) return Refused(kNoDeleteUsers);
  // Unlike Login, an empty login is not mapped to the guest account; it fails the safe-login check
  // inside Remove and ends in the no-such-user text.
  std::string login = ComplementText(Head(wireLogin, kRequestTextMax));
  Lowercase(login);
  SAccountReply r;
  r.login = login;
  try {
    Remove(login);
  } catch (const SError& e) {
    if (IsMissingAccount(e))
      r.text = "No user with login " + QuotedName(login) + ".";
    else
      FailWithCause(r, "Cannot delete user " + QuotedName(login) + ":", e);
    return r;
  }
  r.ok = true;
  return r;
}

// The login arrives plain here, and the reply complements it for the wire.
SOpenUserResult CMyAccountStore::OpenUser(const SPrivilegeSet& caller, std::string_view plainLogin) const {
  SOpenUserResult r;
  if (!caller.Has(CanReadUsers)) {
    r.text = std::string(kNoGetUserInfo);
    return r;
  }
  const std::string login = Head(plainLogin, kRequestTextMax);
  r.login = login;
  SUserData user;
  try {
    user = Read(login);
  } catch (const SError& e) {
    if (IsMissingAccount(e))
      r.text = "No user with login " + QuotedName(login) + ".";
    else
      FailWithCause(r, "Cannot read user " + QuotedName(login) + ":", e);
    return r;
  }
  r.ok = true;
  r.name = user.name;
  r.wireLogin = ComplementText(login);
  // Only whether a password exists is reported, as the marker "x"; the stored password is never
  // returned.
  if (!user.password.empty()) r.passwordMarker = "x";
  r.access = user.access;
  return r;
}

SAccountReply CMyAccountStore::SetUser(const SPrivilegeSet& caller, const SUserRequest& req, SPrivilegeSet* newAccess) {
  if (!caller.Has(CanModifyUsers)) return Refused(kNoModifyUsers);
  SUserData user = RecordFromRequest(req);
  std::string lower = user.login;
  Lowercase(lower);
  SAccountReply r;
  r.login = lower;
  // A password of a single NUL byte means keep the stored one, which is read back before writing.
  if (req.wirePassword.size() == 1 && req.wirePassword[0] == '\0') {
    try {
      // The whole stored password is kept: cutting it would lock the account out.
      user.password = Read(lower).password;
    } catch (const SError& e) {
      if (IsMissingAccount(e))
        r.text = "No user with login " + QuotedName(lower) + ".";
      else
        FailWithCause(r, "Cannot read user " + QuotedName(lower) + ":", e);
      return r;
    }
  }
  try {
    // Write finds the folder ignoring case, and the record it saves keeps the login in the case
    // the request gave.
    Write(user);
  } catch (const SError& e) {
    // Modifying never creates an account: that needs CanCreateUsers and its ceiling.
    if (IsMissingAccount(e))
      r.text = "No user with login " + QuotedName(lower) + ".";
    else
      FailWithCause(r, "Cannot modify user " + QuotedName(lower) + ":", e);
    return r;
  }
  // The new access is handed back only on success, so the caller's copy stays unchanged after a
  // failure.
  if (newAccess) *newAccess = user.access;
  r.ok = true;
  return r;
}

}  // namespace cv
