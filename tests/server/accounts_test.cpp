/*
 * Checks CMyAccountStore against a real temporary folder, where each account is a UserData record
 * inside a folder named by its login. The helpers build client requests in wire form, with login
 * and password passed through ComplementText, and privilege sets built from EPrivilege bits. The
 * fixture's Tree lists everything under the temporary root, so a check can prove that no stray or
 * temporary files were left. The cases cover privilege refusals with their exact texts, login
 * matching that ignores letter case, field truncation, refusal of path-like logins before any file
 * access, and keeping or replacing passwords. The last cases kill a forked writer partway through,
 * or plant leftovers by hand, and then check that Repair leaves each account either whole or set
 * aside.
 */
#include "server/accounts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "framework/filesys.h"

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "temp_folder.h"

using namespace cv;
namespace fs = std::filesystem;

namespace {

// Every bit of the 64 is set, so the caller holds each privilege and no privilege check or
// creation ceiling can refuse it.
SPrivilegeSet All() { return SPrivilegeSet::FromU64(~0ull); }

// Starts from a default-constructed set, which these checks treat as holding nothing (see the
// SPrivilegeSet{} refusal below), and sets only the listed bits.
SPrivilegeSet Only(std::initializer_list<EPrivilege> bits) {
  SPrivilegeSet s;
  for (auto b : bits) s.Set(b);
  return s;
}

// SUserRequest carries access as raw bytes, so the set's byte array is copied out unchanged.
Bytes AccessBytes(const SPrivilegeSet& s) { return Bytes(s.bytes.begin(), s.bytes.end()); }

// Builds a request as a client would send it, with login and password in wire form. The default
// access grants only sending and reading chat, which stays under the ceiling of any creator
// holding those two privileges.
SUserRequest Request(const std::string& login, const std::string& password, const std::string& name = "Someone",
                     SPrivilegeSet access = Only({CanSendChat, CanReadChat})) {
  SUserRequest r;
  r.name = name;
  r.wireLogin = ComplementText(login);
  r.wirePassword = ComplementText(password);
  r.access = AccessBytes(access);
  return r;
}

SLoginRequest LoginRequest(const std::string& login, const std::string& password, const std::string& name = "Nick",
                           Int16 icon = 128) {
  // Login and password are complemented as on the wire; the nickname and icon are passed as given.
  return SLoginRequest{ComplementText(login), ComplementText(password), name, icon};
}

class AccountStore : public ::testing::Test {
 protected:
  // store_ is constructed with the path before SetUp runs, so the Users folder is made here and
  // every case starts with it empty.
  void SetUp() override { fs::create_directory(users_); }

  // Everything below the temporary root, to prove nothing was created outside "Users".
  std::set<std::string> Tree() const {
    // Entries are stored relative to the root, for example "Users/Admin/UserData", so a check
    // compares plain paths against a set literal.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.Path()))
      out.insert(fs::relative(e.path(), root_.Path()).string());
    return out;
  }

  // The declaration order matters: users_ is built from root_, and store_ from users_. Members
  // initialise in declaration order, so reordering them would read an unbuilt member.
  cvtest::TempFolder root_;
  std::string users_ = root_ / "Users";
  CMyAccountStore store_{users_};
};

}  // namespace

TEST_F(AccountStore, NewUserWritesTheRecordInItsOwnFolder) {
  SUserRequest req = Request("Admin", "pw", "The Admin", Only({CanCreateUsers, CanSendChat}));
  req.field111 = "extra";
  // All() as the creator keeps the ceiling from blocking the requested CanCreateUsers and
  // CanSendChat.
  SAccountReply r = store_.NewUser(All(), req);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.login, "Admin");

  std::string image = cvtest::ReadFile(users_ + "/Admin/UserData");
  // The size is checked before decoding, so a short or overlong file fails here with its size
  // rather than inside DecodeUserData.
  ASSERT_EQ(image.size(), 734u);
  SUserData u = DecodeUserData(ByteView(reinterpret_cast<const Uint8*>(image.data()), image.size()));
  EXPECT_EQ(u.login, "Admin");
  EXPECT_EQ(u.password, ComplementText("pw"));  // kept in its wire form
  EXPECT_EQ(u.name, "The Admin");
  EXPECT_EQ(u.field111, "extra");
  EXPECT_EQ(u.access, Only({CanCreateUsers, CanSendChat}));
  // The save leaves no temporary file behind.
  EXPECT_EQ(Tree(), (std::set<std::string>{"Users", "Users/Admin", "Users/Admin/UserData"}));
}

// Over-long input is cut to each field's area: the 40-byte login and password become 32 bytes, and
// the 70-byte name and field111 become 64.
TEST_F(AccountStore, NewUserCutsFieldsToTheirAreas) {
  SUserRequest req = Request(std::string(40, 'L'), std::string(40, 'p'), std::string(70, 'n'));
  req.field111 = std::string(70, 'f');
  // Twelve zero bytes grant nothing, which passes any ceiling.
  req.access = Bytes(12, 0);
  ASSERT_TRUE(store_.NewUser(All(), req).ok);
  // The lookup uses a lowercase login, yet the record keeps the uppercase 'L's it was created
  // with. Matching ignores case, but storage does not.
  SUserData u = store_.Read(std::string(32, 'l'));
  EXPECT_EQ(u.login, std::string(32, 'L'));
  EXPECT_EQ(u.password.size(), 32u);
  EXPECT_EQ(u.name.size(), 64u);
  EXPECT_EQ(u.field111.size(), 64u);
}

// Each operation checks its own privilege: create, delete, read and modify. Only creation also
// refuses access beyond the creator's own.
TEST_F(AccountStore, RefusalsAndCeiling) {
  SAccountReply r = store_.NewUser(Only({CanSendChat}), Request("bob", ""));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "You are not allowed to create new users.");

  SPrivilegeSet creator = Only({CanCreateUsers, CanSendChat, CanReadChat});
  // CanDeleteFiles is outside the creator's set, so the whole request is refused and no folder is
  // made.
  r = store_.NewUser(creator, Request("bob", "", "Bob", Only({CanSendChat, CanDeleteFiles})));
  EXPECT_EQ(r.text, "Cannot create user with more access than yourself.");
  EXPECT_FALSE(store_.Exists("bob"));

  // The creator lacks DontShowAgreement, yet the request succeeds, so this bit is exempt from the
  // ceiling.
  r = store_.NewUser(creator, Request("bob", "", "Bob", Only({CanSendChat, DontShowAgreement})));
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(store_.Read("bob").access.Has(DontShowAgreement));

  // DeleteUser takes the login in wire form, while OpenUser below takes it plain.
  EXPECT_EQ(store_.DeleteUser(Only({CanCreateUsers}), ComplementText("bob")).text,
            "You are not allowed to delete users.");
  EXPECT_EQ(store_.OpenUser(SPrivilegeSet{}, "bob").text, "You are not allowed to get user information.");
  EXPECT_EQ(store_.SetUser(Only({CanReadUsers}), Request("bob", "")).text,
            "You are not allowed to modify user information.");
  // None of the refused calls removed bob.
  EXPECT_TRUE(store_.Exists("bob"));
}

TEST_F(AccountStore, DuplicateLoginsAreRefusedInAnyLetterCase) {
  ASSERT_TRUE(store_.NewUser(All(), Request("Admin", "a")).ok);
  for (const char* login : {"Admin", "admin", "ADMIN"}) {
    SAccountReply r = store_.NewUser(All(), Request(login, "b"));
    EXPECT_FALSE(r.ok);
    // The refusal quotes the login exactly as requested, in each letter case.
    EXPECT_EQ(r.text,
              std::string("Cannot create user \xD2") + login + "\xD3 because there is already a user with that login.");
    // A duplicate is a plain refusal with no underlying error attached.
    EXPECT_FALSE(r.hasCause);
  }
  // The first account's password survives all three refused attempts.
  EXPECT_EQ(store_.Read("admin").password, ComplementText("a"));
}

TEST_F(AccountStore, UnsafeLoginsNeverReachTheFileSystem) {
  fs::create_directory(root_ / "victim");
  // The decoy record sits beside Users, one level up, where "../victim" would land if a login were
  // used as a path unchecked.
  cvtest::WriteFile(root_ / "victim/UserData", EncodeUserData(SUserData{All(), "x", "", "victim", ""}));
  const auto before = Tree();
  for (const std::string& login :
       std::initializer_list<std::string>{"..", ".", "../victim", "a/b", std::string("a\0b", 3), "x\ry"}) {
    SAccountReply made = store_.NewUser(All(), Request(login, ""));
    EXPECT_FALSE(made.ok) << login;
    EXPECT_TRUE(made.hasCause);
    // Creation reports a files-class invalid-name cause, and the text ends in a colon so the cause
    // can follow it.
    EXPECT_TRUE(made.cause.Is(errClassFiles, errInvalidName));
    EXPECT_EQ(made.text, "Cannot create user " + QuotedName(login) + ":");

    SLoginResult in = store_.Login(LoginRequest(login, ""));
    EXPECT_FALSE(in.ok);
    // Login gives the same text as a wrong password, so an unusable name is not told apart.
    EXPECT_EQ(in.text, "Incorrect login.");

    EXPECT_FALSE(store_.OpenUser(All(), login).ok);
    EXPECT_FALSE(store_.DeleteUser(All(), ComplementText(login)).ok);
    EXPECT_FALSE(store_.SetUser(All(), Request(login, "new")).ok);
  }
  // An unchanged tree shows that no operation created, moved or removed anything anywhere under
  // the root.
  EXPECT_EQ(Tree(), before);
  // "../victim" is reported as an unknown user even though the decoy record exists.
  EXPECT_EQ(store_.OpenUser(All(), "../victim").text, "No user with login \xD2../victim\xD3.");
}

TEST_F(AccountStore, LoginChecksThePasswordInItsWireForm) {
  ASSERT_TRUE(store_.NewUser(All(), Request("Admin", "pw", "Boss", Only({CanSendChat}))).ok);

  // "ADMIN" matches the account "Admin", and the reply's login comes back lowercased.
  SLoginResult r = store_.Login(LoginRequest("ADMIN", "pw", "Whoever", 134));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.login, "admin");
  EXPECT_EQ(r.accountName, "Boss");
  EXPECT_EQ(r.userName, "Boss");  // no CanUseAnyName: the account's name is used
  EXPECT_EQ(r.icon, 414);
  EXPECT_EQ(r.access, Only({CanSendChat}));
  // The account lacks DontShowAgreement, so the agreement is to be shown.
  EXPECT_TRUE(r.showAgreement);

  // The wrong passwords are empty, a prefix, one with a trailing space, and one in another case,
  // so only an exact byte match in wire form is accepted.
  for (const char* wrong : {"", "p", "pw ", "PW"}) {
    SLoginResult bad = store_.Login(LoginRequest("admin", wrong));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "Incorrect login.");
    EXPECT_FALSE(bad.hasCause);
  }
  // An unknown login gets the same text as a wrong password.
  EXPECT_EQ(store_.Login(LoginRequest("nobody", "pw")).text, "Incorrect login.");
}

TEST_F(AccountStore, LoginNameRulesAndGuest) {
  ASSERT_TRUE(store_.NewUser(All(), Request("guest", "", "Guest", Only({CanUseAnyName, DontShowAgreement}))).ok);
  // An empty login reaches the "guest" account. The 6-byte nickname ends in two bytes that come
  // back as '*' each, because CanUseAnyName lets the requested nickname through.
  SLoginResult r = store_.Login(LoginRequest("", "", std::string("Nick\x07\xC3", 6), 5));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.login, "guest");
  EXPECT_EQ(r.userName, "Nick**");
  EXPECT_FALSE(r.showAgreement);

  r = store_.Login(LoginRequest("", "", std::string(50, 'n')));
  // A 50-character nickname is cut to 31.
  EXPECT_EQ(r.userName, std::string(31, 'n'));
}

TEST_F(AccountStore, UnreadableRecordsReportTheirCause) {
  fs::create_directory(users_ + "/short");
  // A record of 100 zero bytes is shorter than the fixed size and is reported as errBadFormat.
  cvtest::WriteFile(users_ + "/short/UserData", std::string(100, '\0'));
  SLoginResult r = store_.Login(LoginRequest("short", ""));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Cannot read user \xD2short\xD3:");
  EXPECT_TRUE(r.hasCause);
  EXPECT_TRUE(r.cause.Is(errClassGeneral, errBadFormat));

  Bytes v2 = EncodeUserData(SUserData{});
  // Changing byte 1 of a valid encoding to 2 yields errBadVersion instead of a format error.
  v2[1] = 2;
  fs::create_directory(users_ + "/old");
  cvtest::WriteFile(users_ + "/old/UserData", v2);
  SOpenUserResult o = store_.OpenUser(All(), "old");
  EXPECT_EQ(o.text, "Cannot read user \xD2old\xD3:");
  EXPECT_TRUE(o.cause.Is(errClassGeneral, errBadVersion));

  // A folder without its record is no account at all.
  fs::create_directory(users_ + "/empty");
  // A folder without a UserData record counts as no account, both for Login and for OpenUser.
  EXPECT_EQ(store_.Login(LoginRequest("empty", "")).text, "Incorrect login.");
  EXPECT_EQ(store_.OpenUser(All(), "empty").text,
            "No user with login \xD2"
            "empty\xD3.");
}

TEST_F(AccountStore, OpenUserNeverSendsThePassword) {
  ASSERT_TRUE(store_.NewUser(All(), Request("Carol", "hunter2", "Carol C", Only({CanReadNews}))).ok);
  ASSERT_TRUE(store_.NewUser(All(), Request("dave", "", "Dave")).ok);

  SOpenUserResult r = store_.OpenUser(Only({CanReadUsers}), "carol");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.name, "Carol C");
  // The reply carries the login lowercased and in wire form, even though the account was created
  // as "Carol".
  EXPECT_EQ(r.wireLogin, ComplementText("carol"));
  // Instead of the password, OpenUser sends "x" when a password is set and an empty string when
  // none is (see dave).
  EXPECT_EQ(r.passwordMarker, "x");
  EXPECT_EQ(r.access, Only({CanReadNews}));

  EXPECT_EQ(store_.OpenUser(All(), "dave").passwordMarker, "");
  EXPECT_EQ(store_.OpenUser(All(), "erin").text,
            "No user with login \xD2"
            "erin\xD3.");
}

TEST_F(AccountStore, SetUserReplacesTheRecordAndCanKeepThePassword) {
  const std::string longPassword(32, 'k');  // every byte of the longest password survives
  ASSERT_TRUE(store_.NewUser(All(), Request("Carol", longPassword, "Carol")).ok);

  SUserRequest keep = Request("CAROL", "", "Carol Two", Only({CanPostNews}));
  // A single NUL byte as the wire password asks the store to keep the stored password.
  keep.wirePassword = std::string(1, '\0');
  SPrivilegeSet taken;
  // taken receives the privilege set written to the record.
  SAccountReply r = store_.SetUser(Only({CanModifyUsers}), keep, &taken);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.login, "carol");
  EXPECT_EQ(taken, Only({CanPostNews}));
  SUserData u = store_.Read("carol");
  // All 32 bytes of the longest password are kept, still in wire form.
  EXPECT_EQ(u.password, ComplementText(longPassword));
  EXPECT_EQ(u.name, "Carol Two");
  EXPECT_EQ(u.access, Only({CanPostNews}));
  EXPECT_TRUE(store_.Login(LoginRequest("carol", longPassword)).ok);

  // The marker sent back as text is a password like any other.
  SUserRequest marker = Request("carol", "", "Carol");
  // Sent as the password itself, the "x" marker is stored as-is rather than read as "keep".
  marker.wirePassword = "x";
  ASSERT_TRUE(store_.SetUser(All(), marker).ok);
  EXPECT_EQ(store_.Read("carol").password, "x");

  // No ceiling when modifying.
  ASSERT_TRUE(store_.SetUser(Only({CanModifyUsers}), Request("carol", "z", "C", All())).ok);
  // A modifier holding only CanModifyUsers granted everything, so modification has no ceiling.
  EXPECT_EQ(store_.Read("carol").access, All());
  // The folder keeps the letter case it was created with.
  EXPECT_TRUE(fs::exists(users_ + "/Carol/UserData"));
  // Only the original folder exists, with no leftover temporary file.
  EXPECT_EQ(Tree(), (std::set<std::string>{"Users", "Users/Carol", "Users/Carol/UserData"}));
}

TEST_F(AccountStore, SetUserNeverCreatesAnAccount) {
  SUserRequest keep = Request("ghost", "");
  keep.wirePassword = std::string(1, '\0');
  // The keep-password form does not create a missing account.
  EXPECT_EQ(store_.SetUser(All(), keep).text, "No user with login \xD2ghost\xD3.");
  // Neither does a request carrying a new password; the text names the login lowercased.
  EXPECT_EQ(store_.SetUser(All(), Request("Ghost", "pw")).text, "No user with login \xD2ghost\xD3.");
  EXPECT_FALSE(store_.Exists("ghost"));
}

TEST_F(AccountStore, DeleteUserRemovesTheFolder) {
  ASSERT_TRUE(store_.NewUser(All(), Request("Erin", "pw")).ok);
  // Files named like the store's own save temporaries are removed together with the folder.
  cvtest::WriteFile(users_ + "/Erin/.UserData.tmp", "left over");
  cvtest::WriteFile(users_ + "/Erin/.UserData.4242.7.tmp", "left over by an interrupted save");
  // The wire login "ERIN" matches "Erin", and the reply names it lowercased.
  SAccountReply r = store_.DeleteUser(Only({CanDeleteUsers}), ComplementText("ERIN"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.login, "erin");
  EXPECT_EQ(Tree(), std::set<std::string>{"Users"});

  r = store_.DeleteUser(All(), ComplementText("erin"));
  EXPECT_EQ(r.text,
            "No user with login \xD2"
            "erin\xD3.");

  // Something else in the folder is not ours to remove: the deletion reports it.
  ASSERT_TRUE(store_.NewUser(All(), Request("frank", "pw")).ok);
  // A file the store does not recognise blocks the deletion, and the file stays in place.
  cvtest::WriteFile(users_ + "/frank/notes", "keep");
  r = store_.DeleteUser(All(), ComplementText("frank"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "Cannot delete user \xD2"
            "frank\xD3:");
  EXPECT_TRUE(r.hasCause);
  EXPECT_TRUE(fs::exists(users_ + "/frank/notes"));
}

TEST_F(AccountStore, WriteFailuresLeaveTheOldRecord) {
  ASSERT_TRUE(store_.NewUser(All(), Request("gina", "old")).ok);
  // The next save fails at its write step, as it would on a read-only disk.
  UFileSys::SetSaveFaultForTesting(EACCES);
  SAccountReply r = store_.SetUser(All(), Request("gina", "new"));
  // The fault is cleared before any assertion, so a failing check cannot leave it set for later
  // saves.
  UFileSys::SetSaveFaultForTesting(0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Cannot modify user \xD2gina\xD3:");
  EXPECT_TRUE(r.hasCause);
  // EACCES from the write step surfaces as errClassFiles/errAccessDenied.
  EXPECT_TRUE(r.cause.Is(errClassFiles, errAccessDenied)) << r.cause.errClass << "/" << r.cause.id;
  // The failed save left the previous record in place.
  EXPECT_EQ(store_.Read("gina").password, ComplementText("old"));
}

namespace {

// Builds a valid encoded record with the password "pw" in wire form, for planting by hand.
Bytes RecordOf(const std::string& login) {
  SUserData u;
  u.login = login;
  u.name = "N " + login;
  u.password = ComplementText("pw");
  return EncodeUserData(u);
}

// Each folder in the users folder, and whether it holds a readable record of its login.
std::map<std::string, bool> Accounts(const std::string& users) {
  std::map<std::string, bool> out;
  for (const auto& e : fs::directory_iterator(users)) {
    const std::string name = e.path().filename().string();
    const std::string image = cvtest::ReadFile(e.path() / "UserData");
    bool whole = false;
    try {
      // A folder counts as whole only when its record has the exact size and decodes to a login
      // equal to the folder's name. A decoding error leaves it not whole.
      whole = image.size() == kUserDataSize &&
              DecodeUserData(ByteView(reinterpret_cast<const Uint8*>(image.data()), image.size())).login == name;
    } catch (const SError&) {
    }
    out[name] = whole;
  }
  return out;
}

}  // namespace

TEST_F(AccountStore, AKilledCreationLeavesTheAccountWhollyThereOrWhollyAbsent) {
  // A child creates accounts as fast as it can and is killed at some moment; after the
  // start-up repair every account is whole and nothing half-made remains.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // The child never returns from its loop and only stops when it is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CMyAccountStore store(users_);
      for (int i = 0;; ++i) {
        // The round number in each login keeps every round's accounts distinct from earlier ones.
        const std::string login = "r" + std::to_string(round) + "u" + std::to_string(i);
        SUserData u;
        u.login = login;
        // Create writes a record directly, with no privilege argument.
        store.Create(u);
      }
    }
    // The delay grows from 200 µs to 19.4 ms by round 24, so the kill lands at different points of
    // a save.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 800 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // An empty report means Repair had nothing to set aside after this kind of interruption.
    EXPECT_TRUE(store_.Repair(root_ / "Set Aside").empty());
    for (const auto& [name, whole] : Accounts(users_)) EXPECT_TRUE(whole) << name;
  }
  // The set-aside folder is never created when nothing needs setting aside.
  EXPECT_FALSE(fs::exists(root_ / "Set Aside"));
  // At least one creation finished across the rounds, so the checks above were not vacuous.
  EXPECT_FALSE(Accounts(users_).empty());
}

TEST_F(AccountStore, RepairRestoresRemovesOrSetsAsideWhatACrashLeft) {
  const Bytes whole = RecordOf("bob"), erin = RecordOf("erin");
  const std::string half(300, 'x');
  struct Leftover {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  };
  // Each leftover mimics a different crash point. The building folders have the prefix followed by
  // two numbers, and the temporary names follow the pattern ".UserData.<n>.<n>.tmp".
  const Leftover left[] = {
      {std::string(kAccountBuildingPrefix) + "7.0", {}},                             // made, nothing written
      {std::string(kAccountBuildingPrefix) + "7.1", {{".UserData.7.1.tmp", half}}},  // cut short while writing
      {std::string(kAccountBuildingPrefix) + "7.2",
       {{"UserData", std::string(whole.begin(), whole.end())}}},                  // written, not moved
      {"bob", {{".UserData.9.4.tmp", std::string(whole.begin(), whole.end())}}},  // a whole copy waits
      {"carol", {}},                                                              // an old half-made account
      {"dave", {{".UserData.9.5.tmp", half}, {"notes.txt", "keep"}}},
      {"erin", {{"UserData", std::string(erin.begin(), erin.end())}, {".UserData.3.3.tmp", half}}},
  };
  for (const Leftover& l : left) {
    fs::create_directory(users_ + "/" + l.folder);
    for (const auto& [name, content] : l.files) cvtest::WriteFile(users_ + "/" + l.folder + "/" + name, content);
  }
  const std::string aside = root_ / "Set Aside";
  const std::vector<std::string> report = store_.Repair(aside);

  // bob is mended from its whole temporary copy, and erin keeps its record. The three building
  // folders, carol and dave are no longer in Users.
  EXPECT_EQ(Accounts(users_), (std::map<std::string, bool>{{"bob", true}, {"erin", true}}));
  EXPECT_FALSE(fs::exists(users_ + "/erin/.UserData.3.3.tmp"));
  // The mended record of bob works for login with its password "pw".
  EXPECT_EQ(store_.Login(LoginRequest("bob", "pw")).ok, true);
  // What cannot be mended is moved aside whole, for the operator, and named in the log.
  EXPECT_TRUE(fs::is_directory(aside + "/carol"));
  EXPECT_EQ(cvtest::ReadFile(aside + "/dave/notes.txt"), "keep");
  // Three lines are reported, the first naming bob.
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[0].find("bob"), std::string::npos);
  // No report line contains a carriage return.
  for (const std::string& line : report) EXPECT_EQ(line.find('\r'), std::string::npos);
  // The names are free again.
  EXPECT_TRUE(store_.NewUser(All(), Request("carol", "pw")).ok);
  EXPECT_TRUE(store_.NewUser(All(), Request("dave", "pw")).ok);
  // A second start finds nothing to do; a name set aside before gets a number.
  fs::remove_all(users_ + "/carol/UserData");
  EXPECT_TRUE(store_.Repair(aside).size() == 1u);
  // The name "carol" is taken in the set-aside folder, so the second one becomes "carol 2".
  EXPECT_TRUE(fs::is_directory(aside + "/carol 2"));
}
