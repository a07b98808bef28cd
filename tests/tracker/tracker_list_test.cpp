/*
 * Checks the tracker's server list, its option parser, its password file reader and the running
 * service. CTrackerList is called with explicit millisecond times, so entries can be made stale
 * without waiting, and each registration is judged by the EResult it returns. The parser gets argv
 * arrays built from a table of cases. The service test sends a CTrackerRegistration announcement
 * over UDP to a service on system-chosen ports, reads the listing back over TCP, and moves the
 * framework clock forward so the entry expires.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "framework/transport.h"
#include "listing_fetch.h"
#include "server/tracker_registration.h"
#include "tracker/tracker.h"

using namespace cv;

namespace {

// Users 2 and serverId 42 are fixed; only port, name and password change between calls, and the
// password is empty by default.
STrackerRegistration Reg(Uint16 port, std::string name, std::string password = "") {
  STrackerRegistration r;
  r.port = port;
  r.users = 2;
  r.serverId = 42;
  r.name = std::move(name);
  r.description = "about";
  r.password = std::move(password);
  return r;
}

// Two different IPv4 hosts, so the same port on each counts as a separate server.
constexpr std::array<Uint8, 4> kHostA{10, 0, 0, 1};
constexpr std::array<Uint8, 4> kHostB{10, 0, 0, 2};

}  // namespace

TEST(TrackerList, AddsUpdatesAndExpiresAfterTenMinutes) {
  CTrackerList list;
  // The last argument is the current time in milliseconds and becomes the entry's last-heard time.
  EXPECT_EQ(list.Register(kHostA, Reg(5500, "A"), 0), CTrackerList::EResult::Added);
  EXPECT_EQ(list.Register(kHostB, Reg(5500, "B"), 1000), CTrackerList::EResult::Added);
  // Same address and port: the same server, renamed, with its new user count.
  STrackerRegistration renamed = Reg(5500, "A2");
  renamed.users = 9;
  // Same host and port as the first call, so the entry is Updated rather than Added and the list
  // still holds two servers.
  EXPECT_EQ(list.Register(kHostA, renamed, 2000), CTrackerList::EResult::Updated);
  EXPECT_EQ(list.Register(kHostA, Reg(5600, "A3"), 3000), CTrackerList::EResult::Added);

  // Entries are checked by index: host A's two come before host B's, and the lower port comes
  // first within host A.
  auto servers = list.Servers(3000);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].name, "A2");
  EXPECT_EQ(servers[0].users, 9);
  EXPECT_EQ(servers[0].address, kHostA);
  EXPECT_EQ(servers[1].port, 5600);
  EXPECT_EQ(servers[2].name, "B");

  // B was last heard at 1000: gone from listings at 1000 + 15 min even before a sweep.
  EXPECT_EQ(list.Servers(1000 + kTrackerExpiryMs - 1).size(), 3u);
  // At exactly last-heard plus kTrackerExpiryMs an entry is no longer listed, even though nothing
  // has removed it yet.
  EXPECT_EQ(list.Servers(1000 + kTrackerExpiryMs).size(), 2u);
  // Expire removes B (heard at 1000) and A2 (heard at 2000) and returns 2; A3, heard at 3000,
  // stays.
  EXPECT_EQ(list.Expire(2000 + kTrackerExpiryMs), 2u);
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(list.Servers(2000 + kTrackerExpiryMs)[0].name, "A3");
}

TEST(TrackerList, PasswordsAndLimits) {
  CTrackerList list;
  // Once passwords are set, a registration must carry one of them, and either one is accepted.
  list.SetPasswords({"secret", "other"});
  EXPECT_EQ(list.Register(kHostA, Reg(1, "x", "wrong"), 0), CTrackerList::EResult::BadPassword);
  // An empty password is refused while any password is configured.
  EXPECT_EQ(list.Register(kHostA, Reg(1, "x", ""), 0), CTrackerList::EResult::BadPassword);
  EXPECT_EQ(list.Register(kHostA, Reg(1, "x", "other"), 0), CTrackerList::EResult::Added);
  EXPECT_EQ(list.Size(), 1u);

  CTrackerList many;
  for (Uint16 p = 1; p <= kTrackerMaxServersPerAddress; ++p)
    EXPECT_EQ(many.Register(kHostA, Reg(p, "m"), 0), CTrackerList::EResult::Added);
  EXPECT_EQ(many.Register(kHostA, Reg(9999, "m"), 0), CTrackerList::EResult::TooManyFromAddress);
  // A port already listed still updates when its address is at the limit, because no entry is
  // added.
  EXPECT_EQ(many.Register(kHostA, Reg(1, "again"), 0), CTrackerList::EResult::Updated);
  // The limit is counted per address, so host B is unaffected.
  EXPECT_EQ(many.Register(kHostB, Reg(9999, "b"), 0), CTrackerList::EResult::Added);

  CTrackerList full;
  std::size_t n = 0;
  // Spreads kTrackerMaxServers entries over 192.168.0.a hosts with 16 ports each, so the total
  // limit is what is reached here.
  for (Uint8 a = 1; n < kTrackerMaxServers; ++a)
    for (Uint16 p = 1; p <= 16 && n < kTrackerMaxServers; ++p, ++n)
      ASSERT_EQ(full.Register({192, 168, 0, a}, Reg(p, "f"), 0), CTrackerList::EResult::Added);
  // At time 1 every entry is still fresh, so there is no room.
  EXPECT_EQ(full.Register(kHostA, Reg(1, "late"), 1), CTrackerList::EResult::Full);
  // Once the old ones are stale, a newcomer gets in.
  EXPECT_EQ(full.Register(kHostA, Reg(1, "late"), kTrackerExpiryMs), CTrackerList::EResult::Added);
  // Every entry made at time 0 is stale at kTrackerExpiryMs; registering drops them all, leaving
  // only the newcomer.
  EXPECT_EQ(full.Size(), 1u);
}

TEST(TrackerList, PasswordFileIsReadLineByLine) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-trk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Without a Passwords file the result is empty, not an error.
  EXPECT_TRUE(LoadTrackerPasswords(dir.string()).empty());
  // The expected set shows a CR before LF is stripped, a blank line is skipped and a last line
  // with no line end is kept.
  std::ofstream(dir / "Passwords", std::ios::binary) << "one\r\n\ntwo\nthree";
  EXPECT_EQ(LoadTrackerPasswords(dir.string()), (std::set<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(LoadTrackerPasswords("").empty());
  std::filesystem::remove_all(dir);
}

TEST(TrackerOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    Uint16 udp, tcp;
    const char* bind;
    const char* password;  // nullptr: none
  } cases[] = {
      {{}, true, 5499, 5498, "127.0.0.1", nullptr},
      {{"--udp-port", "7000"}, true, 7000, 5498, "127.0.0.1", nullptr},
      {{"--udp-port=0", "--tcp-port=0"}, true, 0, 0, "127.0.0.1", nullptr},
      {{"--udp-port", "7000", "--tcp-port", "8000", "--bind", "0.0.0.0"}, true, 7000, 8000, "0.0.0.0", nullptr},
      {{"--password", "s3cret"}, true, 5499, 5498, "127.0.0.1", "s3cret"},
      {{"--password=a b"}, true, 5499, 5498, "127.0.0.1", "a b"},
      {{"--password", ""}, false, 0, 0, "", nullptr},
      {{"--password", "0123456789012345678901234567890123"}, false, 0, 0, "", nullptr},
      {{"--password"}, false, 0, 0, "", nullptr},
      {{"--udp-port", "70000"}, false, 0, 0, "", nullptr},
      {{"--tcp-port", "12x"}, false, 0, 0, "", nullptr},
      {{"--udp-port", ""}, false, 0, 0, "", nullptr},
      {{"--tcp-port"}, false, 0, 0, "", nullptr},
      {{"--port", "7000"}, false, 0, 0, "", nullptr},
      {{"--bind", "localhost"}, false, 0, 0, "", nullptr},
      {{"--frobnicate"}, false, 0, 0, "", nullptr},
  };
  for (const Case& c : cases) {
    // The program name fills argv[0], so each case's arguments start at argv[1], as on a real
    // command line.
    std::vector<const char*> argv{"corvane-tracker"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    STrackerOptions o;
    std::string error;
    const bool ok = ParseTrackerOptions(int(argv.size()), argv.data(), o, error);
    ASSERT_EQ(ok, c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << error;
    if (!ok) {
      // Every rejected command line must come with a message.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.udpPort, c.udp);
    EXPECT_EQ(o.tcpPort, c.tcp);
    EXPECT_EQ(o.bind, c.bind);
    // nullptr in the table means no --password was given, which leaves the optional empty.
    EXPECT_EQ(o.password.has_value(), c.password != nullptr);
    if (c.password) {
      EXPECT_EQ(*o.password, c.password);
    }
  }
  // --dir, --help and --version parse together; help and version are only set as flags.
  const char* argv[] = {"t", "--dir", "/tmp/x", "--help", "--version"};
  STrackerOptions o;
  std::string error;
  ASSERT_TRUE(ParseTrackerOptions(5, argv, o, error));
  EXPECT_EQ(o.dir, "/tmp/x");
  EXPECT_TRUE(o.help && o.version);
}

// The service on this thread's loop: an announcement from the server's own
// registration piece through the framework's UDP transport, a listing through the
// client-side reader, and expiry driven by the framework clock.
TEST(TrackerService, ListsAnnouncedServersAndForgetsSilentOnes) {
  cvtest::InitTransportOnce();
  STrackerOptions options;
  // Port 0 lets the system pick free ports; the bound ones are read back below.
  options.udpPort = 0;
  options.tcpPort = 0;
  CTrackerService service;
  service.Start(options);
  ASSERT_NE(service.RegistrationPort(), 0);
  ASSERT_NE(service.ListingPort(), 0);

  SServerPrefs prefs;
  prefs.options = optRegisterWithTrackers;
  prefs.port = 5500;
  prefs.serverName = "In process";
  prefs.serverDescription = "loop";
  // Clears every tracker slot, then points slot 0 at the service's registration port.
  prefs.trackers = {};
  prefs.trackers[0].address = "127.0.0.1:" + std::to_string(service.RegistrationPort());
  CTrackerRegistration reg(prefs);
  TransportPtr udp(UTransport::New(kTransportUDP));
  auto send = [&](const SInternetNameAddress& a, ByteView d) {
    UTransport::SendUnit(udp.get(), &a, a.Size(), d.data(), Uint32(d.size()));
  };
  // One tracker is configured, so one announcement is expected; 6 is the user count it carries.
  ASSERT_EQ(reg.Register(UClock::Milliseconds(), 6, send), 1u);
  // The service handles the datagram on this thread's event loop, so the loop runs until the entry
  // appears, for at most 5000 ms.
  ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return service.List().Size() == 1; }, 5000));

  auto listing = cvtest::FetchListing(service.ListingPort());
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "In process");
  EXPECT_EQ((*listing)[0].users, 6);
  // The listed address is where the datagram came from, loopback here.
  EXPECT_EQ((*listing)[0].address, (std::array<Uint8, 4>{127, 0, 0, 1}));
  // The finished client is let go.
  EXPECT_TRUE(UEventLoop::RunUntilFor([&] { return service.ClientCount() == 0; }, 5000));

  UClock::Advance(kTrackerExpiryMs + 1000);
  EXPECT_TRUE(UEventLoop::RunUntilFor([&] { return service.List().Size() == 0; }, 5000));
  UClock::Advance(-(kTrackerExpiryMs + 1000));
  listing = cvtest::FetchListing(service.ListingPort());
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
  service.Stop();
}
