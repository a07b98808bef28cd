// corvane-tracker as its own process on free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/transport.h"
#include "listing_fetch.h"
#include "server/application.h"
#include "server/tracker_registration.h"
#include "tests/server/server_harness.h"
#include "tests/server/temp_folder.h"

using namespace cv;

namespace {

// The tracker binary is run from the CORVANE_BIN_DIR folder.
const std::string kTrackerPath = std::string(CORVANE_BIN_DIR) + "/corvane-tracker";

// Runs the program with args; stdout is read through a pipe.
class CTrackerProcess {
 public:
  // Forks and execs the tracker with its stdout on a pipe; if the pipe cannot be made, no process
  // is started.
  explicit CTrackerProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end and both original ends are closed.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // args is taken by value so its strings can lend the non-const char pointers that execv
      // needs; the list must end with nullptr.
      std::vector<char*> argv{const_cast<char*>(kTrackerPath.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kTrackerPath.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closes its copy of the write end, so a read returns 0 once the child has gone.
    out_ = out[0];
  }
  // A tracker still running is sent SIGTERM and reaped, so a failed assertion does not leave the
  // process behind.
  ~CTrackerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // Everything written to stdout until the first line end (or the end), within 5 s.
  std::string FirstLine() {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops at the first newline anywhere in what was read, so a read that brings several lines
    // returns them all.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      // Polls in 100 ms slices so the 5 s deadline is checked even while nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // 0 means the child closed its stdout and -1 a read error; either ends the loop with the
      // text so far.
      if (n <= 0) break;
      text.append(buf, std::size_t(n));
    }
    return text;
  }

  // The exit status, waiting at most 5 s (-1: still running, then killed).
  int Wait() {
    // 500 checks 10 ms apart make up the 5 s limit; WNOHANG keeps each check from blocking.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal reads as 128 plus its number, so a tracker killed by SIGTERM would
        // give 143, not the 0 the tests expect after Term.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marking it reaped stops the destructor from signalling a process id that is no longer this
    // child.
    exited_ = true;
    return -1;
  }

  // Reads the bound ports from the start-up line.
  bool Ports(Uint16& udp, Uint16& tcp) {
    const std::string line = FirstLine();
    // "... on 127.0.0.1:UDP (UDP), listings on 127.0.0.1:TCP (TCP)"
    auto portBefore = [&](std::string_view tag) -> int {
      const std::size_t end = line.find(tag);
      if (end == std::string::npos) return -1;
      const std::size_t colon = line.rfind(':', end);
      // colon < 9 keeps colon - 9 in range; the text before the colon must be exactly the loopback
      // address.
      if (colon == std::string::npos || colon < 9 || line.compare(colon - 9, 9, "127.0.0.1") != 0) return -1;
      // atoi stops at the space before the tag.
      return std::atoi(line.c_str() + colon + 1);
    };
    const int u = portBefore(" (UDP)"), t = portBefore(" (TCP)");
    // A missing tag gives -1; that, a zero port or one above 65535 fails with the whole line in
    // the message.
    if (u <= 0 || t <= 0 || u > 65535 || t > 65535) {
      ADD_FAILURE() << "unexpected start-up line: " << line;
      return false;
    }
    udp = Uint16(u);
    tcp = Uint16(t);
    return true;
  }

  // Only sends the signal; Wait reaps the process and gives its status.
  void Term() { ::kill(pid_, SIGTERM); }
  void HangUp() { ::kill(pid_, SIGHUP); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

// The description holds the non-ASCII bytes 0xD2 and 0xD3, which the tests expect back unchanged
// from the tracker; only tracker slot 0 is set.
SServerPrefs PrefsFor(Uint16 trackerPort, Uint16 serverPort, std::string name, std::string password = "") {
  SServerPrefs p;
  p.options = optRegisterWithTrackers;
  p.port = serverPort;
  p.serverId = 0x0A0B0C0D;
  p.serverName = std::move(name);
  p.serverDescription = "A server \xD2with\xD3 quotes";
  p.trackers = {};
  p.trackers[0] = {"127.0.0.1:" + std::to_string(trackerPort), std::move(password)};
  return p;
}

struct SAnnouncer {
  // One UDP transport serves every datagram this announcer sends.
  TransportPtr udp{UTransport::New(kTransportUDP)};
  void Announce(const SServerPrefs& prefs, Uint16 users) {
    CTrackerRegistration reg(prefs);
    // With one tracker configured, Register at time 0 must send exactly one datagram.
    ASSERT_EQ(reg.Register(0, users,
                           [&](const SInternetNameAddress& a, ByteView d) {
                             UTransport::SendUnit(udp.get(), &a, a.Size(), d.data(), Uint32(d.size()));
                           }),
              1u);
  }
  // Sends the bytes as given, not in the registration format.
  void SendRaw(Uint16 port, const Bytes& data) {
    const SInternetAddress a = SInternetAddress::Loopback(port);
    UTransport::SendUnit(udp.get(), &a, sizeof a, data.data(), Uint32(data.size()));
  }
};

// Fetches until a server on that port is listed; datagrams are handled in the order
// sent, so everything announced before it has been handled by then.
std::vector<STrackerServer> ListingWith(Uint16 tcpPort, Uint16 serverPort) {
  // Up to 100 fetches, 20 ms apart; a failed fetch returns an empty list at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto listing = cvtest::FetchListing(tcpPort);
    if (!listing) return {};
    for (const STrackerServer& s : *listing)
      if (s.port == serverPort) return *listing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "server on port " << serverPort << " never listed";
  return {};
}

// The pointer is into list and is only valid while that vector lives.
const STrackerServer* Find(const std::vector<STrackerServer>& list, Uint16 port) {
  for (const STrackerServer& s : list)
    if (s.port == port) return &s;
  return nullptr;
}

}  // namespace

TEST(TrackerProcess, ListsARegisteredServer) {
  cvtest::InitTransportOnce();
  CTrackerProcess tracker({"--udp-port", "0", "--tcp-port", "0"});
  Uint16 udp = 0, tcp = 0;
  ASSERT_TRUE(tracker.Ports(udp, tcp));

  SAnnouncer a;
  // Garbage first: the tracker ignores it and keeps serving.
  a.SendRaw(udp, Bytes(3, 0xFF));
  a.SendRaw(udp, Bytes(2000, 0x01));
  a.Announce(PrefsFor(udp, 5500, "Loopback server"), 3);
  const auto listing = ListingWith(tcp, 5500);
  // Exactly one entry, so neither datagram added a server.
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].address, (std::array<Uint8, 4>{127, 0, 0, 1}));
  EXPECT_EQ(listing[0].users, 3);
  EXPECT_EQ(listing[0].name, "Loopback server");
  EXPECT_EQ(listing[0].description, "A server \xD2with\xD3 quotes");

  // A later announcement updates the same entry.
  a.Announce(PrefsFor(udp, 5500, "Renamed"), 8);
  // Waiting for 5501 shows that the 5500 update, sent before it, has been handled.
  a.Announce(PrefsFor(udp, 5501, "Second"), 0);
  const auto later = ListingWith(tcp, 5501);
  ASSERT_EQ(later.size(), 2u);
  ASSERT_NE(Find(later, 5500), nullptr);
  EXPECT_EQ(Find(later, 5500)->name, "Renamed");
  EXPECT_EQ(Find(later, 5500)->users, 8);

  tracker.Term();
  // After SIGTERM the tracker is expected to exit with status 0.
  EXPECT_EQ(tracker.Wait(), 0);
}

TEST(TrackerProcess, ListsOnlyServersWithThePassword) {
  // The password comes from the tracker's folder or from its command line; a server
  // without it or with a near miss is left out of the listing.
  struct SCase {
    const char* name;
    const char* passwordFile;  // none: --password
    const char* password;
    const char* nearMiss;
    Uint16 firstPort;
  } cases[] = {
      {"from its folder", "letmein\n", "letmein", "guess", 6001},
      {"from the command line", nullptr, "opensesame", "opensesam", 6101},
  };
  cvtest::InitTransportOnce();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the folder case writes this folder, and it is removed at the end of each case.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-trkp-" + std::to_string(::getpid()));
    std::vector<std::string> args{"--udp-port", "0", "--tcp-port", "0"};
    if (c.passwordFile) {
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "Passwords") << c.passwordFile;
      args.insert(args.end(), {"--dir", dir.string()});
    } else {
      args.insert(args.end(), {"--password", c.password});
    }
    CTrackerProcess tracker(args);
    Uint16 udp = 0, tcp = 0;
    ASSERT_TRUE(tracker.Ports(udp, tcp));

    SAnnouncer a;
    // Waiting for the last announcement, which has the right password, shows the two before it
    // were handled; the listing must hold only it.
    a.Announce(PrefsFor(udp, c.firstPort, "No password"), 1);
    a.Announce(PrefsFor(udp, Uint16(c.firstPort + 1), "Wrong", c.nearMiss), 1);
    a.Announce(PrefsFor(udp, Uint16(c.firstPort + 2), "Right", c.password), 1);
    const auto listing = ListingWith(tcp, Uint16(c.firstPort + 2));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, "Right");
    std::filesystem::remove_all(dir);
  }
}

TEST(TrackerProcess, HangUpRereadsThePasswordFileAndKeepsTheCommandLineOne) {
  cvtest::InitTransportOnce();
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-trkh-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Passwords") << "old\n";
  // Both a file password and a command-line password are in force from the start.
  CTrackerProcess tracker({"--udp-port", "0", "--tcp-port", "0", "--dir", dir.string(), "--password", "cli"});
  Uint16 udp = 0, tcp = 0;
  ASSERT_TRUE(tracker.Ports(udp, tcp));
  SAnnouncer a;
  // "new" is not in the file yet, so 6201 must stay unlisted; waiting for 6202 shows 6201 was
  // handled.
  a.Announce(PrefsFor(udp, 6201, "New too early", "new"), 1);
  a.Announce(PrefsFor(udp, 6202, "Old", "old"), 1);
  EXPECT_EQ(Find(ListingWith(tcp, 6202), 6201), nullptr);

  std::ofstream(dir / "Passwords", std::ios::trunc) << "new\n";
  tracker.HangUp();
  // The hang-up and the datagrams travel separately: announce until it has been read.
  bool listed = false;
  for (int attempt = 0; attempt < 100 && !listed; ++attempt) {
    // Re-announced each round, since an announcement handled before the hang-up is read is
    // refused.
    a.Announce(PrefsFor(udp, 6203, "New", "new"), 1);
    auto listing = cvtest::FetchListing(tcp);
    listed = listing && Find(*listing, 6203) != nullptr;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed);
  // After the reload "old" is no longer in the file, but "cli" from the command line must still
  // work; waiting for 6205 shows 6204 was handled.
  a.Announce(PrefsFor(udp, 6204, "Old after", "old"), 1);
  a.Announce(PrefsFor(udp, 6205, "Command line", "cli"), 1);
  const auto after = ListingWith(tcp, 6205);
  EXPECT_EQ(Find(after, 6204), nullptr) << "a password taken out of the file still works";
  tracker.Term();
  EXPECT_EQ(tracker.Wait(), 0);
  std::filesystem::remove_all(dir);
}

TEST(TrackerProcess, ClosesOnABadGreeting) {
  CTrackerProcess tracker({"--udp-port", "0", "--tcp-port", "0"});
  Uint16 udp = 0, tcp = 0;
  ASSERT_TRUE(tracker.Ports(udp, tcp));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A 5 s receive timeout makes recv return -1 instead of hanging if the tracker neither answers
  // nor closes.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(tcp);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A greeting the tracker must reject; recv returning 0 below means it closed the connection
  // without sending anything.
  const char bad[] = {'C', 'V', 'T', 'K', 0, 9};
  ASSERT_EQ(::send(fd, bad, sizeof bad, 0), ssize_t(sizeof bad));
  char buf[16];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the tracker answered a bad greeting";
  ::close(fd);

  // Still serving.
  cvtest::InitTransportOnce();
  // A normal listing afterwards shows the tracker kept serving; it is empty because nothing was
  // announced.
  const auto listing = cvtest::FetchListing(tcp);
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

TEST(TrackerProcess, HelpVersionAndBadOptions) {
  {
    CTrackerProcess p({"--help"});
    EXPECT_NE(p.FirstLine().find("Usage: corvane-tracker"), std::string::npos);
    EXPECT_EQ(p.Wait(), 0);
  }
  {
    CTrackerProcess p({"--version"});
    // The whole first line must be the program name and CORVANE_VERSION.
    EXPECT_EQ(p.FirstLine(), std::string("corvane-tracker ") + CORVANE_VERSION + "\n");
    EXPECT_EQ(p.Wait(), 0);
  }
  {
    CTrackerProcess p({"--udp-port", "banana"});
    // A port value that is not a number ends the process with status 2.
    EXPECT_EQ(p.Wait(), 2);
  }
  {
    // Two trackers cannot share a port.
    CTrackerProcess first({"--udp-port", "0", "--tcp-port", "0"});
    Uint16 udp = 0, tcp = 0;
    ASSERT_TRUE(first.Ports(udp, tcp));
    // The second tracker asks for the first one's bound UDP port and must exit with status 1,
    // which is not the 2 given for a bad option.
    CTrackerProcess second({"--udp-port", std::to_string(udp), "--tcp-port", "0"});
    EXPECT_EQ(second.Wait(), 1);
  }
}

// A whole server on this thread's loop announces itself to the tracker program at start,
// again every five minutes of the framework clock with the users connected by then, and
// the listing client reads it back.
TEST(TrackerProcess, ServerRegistersAtStartAndEveryFiveMinutes) {
  cvtest::InitTransportOnce();
  CTrackerProcess tracker({"--udp-port", "0", "--tcp-port", "0", "--password", "pw"});
  Uint16 udp = 0, tcp = 0;
  ASSERT_TRUE(tracker.Ports(udp, tcp));

  cvtest::TempFolder tmp;
  SServerSettings settings;
  settings.folder = tmp.Path() + "/srv";
  // Port 0 lets the server take a free port, read back through app->Port().
  settings.port = 0;
  std::vector<std::string> lines;
  // Collects log lines for the statistics check near the end.
  settings.logHook = [&](std::string_view line) { lines.emplace_back(line); };
  std::filesystem::create_directories(settings.folder);
  SServerPrefs prefs = PrefsFor(udp, 5500, "End to end");
  prefs.options |= optConfirmQuit;
  prefs.trackers[0].password = "pw";
  // Slot 2 points at the same tracker with a wrong password; the listing must still hold one
  // entry.
  prefs.trackers[2] = {"127.0.0.1:" + std::to_string(udp), "wrong"};  // refused by the tracker
  SaveServerPrefs(settings.folder, prefs);

  auto app = std::make_unique<CMyApplication>(settings);
  app->Start();
  CreateFirstAccounts(app->Accounts());
  EXPECT_TRUE(app->TrackerTimerRunning());
  const Uint16 port = app->Port();

  auto listing = ListingWith(tcp, port);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "End to end");
  EXPECT_EQ(listing[0].description, "A server \xD2with\xD3 quotes");
  EXPECT_EQ(listing[0].port, port);
  // The announcement made at start carries no users.
  EXPECT_EQ(listing[0].users, 0);

  cvtest::TestClient a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_EQ(a.Login("", "", "a"), 0u);
  ASSERT_TRUE(b.Connect(port));
  ASSERT_EQ(b.Login("", "", "b"), 0u);
  // No new announcement before the five minutes are up.
  listing = ListingWith(tcp, port);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].users, 0);

  // Advancing the framework clock by one interval makes the server's timer due; the loop is then
  // run so it can fire.
  UClock::Advance(kTrackerRegisterIntervalMs);
  bool updated = false;
  for (int attempt = 0; attempt < 100 && !updated; ++attempt) {
    // The predicate is never true, so this just runs the loop for 20 ms.
    UEventLoop::RunUntilFor([] { return false; }, 20);
    listing = ListingWith(tcp, port);
    updated = listing.size() == 1 && listing[0].users == 2;
  }
  EXPECT_TRUE(updated) << "the five-minute announcement never arrived";
  EXPECT_EQ(listing[0].name, "End to end");

  // Headless, the statistics come as a log line on the same period.
  bool statsLine = false;
  for (const std::string& l : lines) statsLine = statsLine || l.find("Currently Connected: 2, ") != std::string::npos;
  EXPECT_TRUE(statsLine);

  // Clears the clock offset for later tests; the server is destroyed before the tracker is
  // stopped.
  UClock::SetTestOffset(0);
  app.reset();
  tracker.Term();
  EXPECT_EQ(tracker.Wait(), 0);
}
