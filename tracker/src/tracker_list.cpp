// The tracker's list of servers and its command line.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include "tracker/tracker.h"

namespace cv {

// An empty password set admits every registration. Servers are keyed by address and port, so one
// address may run several. Only new keys face the total and per-address limits; a repeat
// registration overwrites every field and refreshes seen.
CTrackerList::EResult CTrackerList::Register(const std::array<Uint8, 4>& address, const STrackerRegistration& reg,
                                             Int64 nowMs) {
  if (!passwords_.empty() && !passwords_.contains(reg.password)) return EResult::BadPassword;
  const Key key{address, reg.port};
  auto it = entries_.find(key);
  const bool added = it == entries_.end();
  if (added) {
    // A stale entry should not keep a fresh server out.
    if (entries_.size() >= kTrackerMaxServers) Expire(nowMs);
    if (entries_.size() >= kTrackerMaxServers) return EResult::Full;
    std::size_t fromAddress = 0;
    // Keys sort by address, then port, so starting at port 0 reaches the first entry for this
    // address, and the loop counts the run of entries that share it.
    for (auto at = entries_.lower_bound(Key{address, 0}); at != entries_.end() && at->first.first == address; ++at)
      ++fromAddress;
    if (fromAddress >= kTrackerMaxServersPerAddress) return EResult::TooManyFromAddress;
    it = entries_.emplace(key, SEntry{}).first;
  }
  SEntry& e = it->second;
  e.server.address = address;
  e.server.port = reg.port;
  e.server.users = reg.users;
  e.server.name = reg.name;
  e.server.description = reg.description;
  e.serverId = reg.serverId;
  e.seen = nowMs;
  return added ? EResult::Added : EResult::Updated;
}

std::size_t CTrackerList::Expire(Int64 nowMs) {
  // An entry goes once its age reaches kTrackerExpiryMs: seen at 1000 with now at 1000 +
  // kTrackerExpiryMs, it is removed. The count removed is returned.
  return std::erase_if(entries_, [nowMs](const auto& kv) { return nowMs - kv.second.seen >= kTrackerExpiryMs; });
}

std::vector<STrackerServer> CTrackerList::Servers(Int64 nowMs) const {
  std::vector<STrackerServer> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_)
    if (nowMs - e.seen < kTrackerExpiryMs) out.push_back(e.server);
  return out;
}

std::set<std::string> LoadTrackerPasswords(const std::string& folder) {
  std::set<std::string> out;
  // With no folder, or no readable password file, the set stays empty and Register then accepts
  // any password.
  if (folder.empty()) return out;
  std::ifstream in(folder + "/" + std::string(kTrackerPasswordFile), std::ios::binary);
  std::string line;
  // Reading stops after 1024 passwords; trailing CR and LF are stripped so CRLF files match, and
  // blank lines or lines over 255 bytes are skipped.
  while (out.size() < 1024 && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && line.size() <= 255) out.insert(line);
  }
  return out;
}

namespace {

bool ParsePort(std::string_view text, Uint16& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x" fails because end stops short, and "70000" parses but
  // exceeds 0xFFFF. "0" passes, meaning any free port.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) return false;
  port = Uint16(value);
  return true;
}

}  // namespace

bool ParseTrackerOptions(int argc, const char* const* argv, STrackerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasValue = false;
    // Only long options split at '=', so "--udp-port=80" and "--udp-port 80" are the same, while
    // "-h=1" falls through to unknown.
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    // Without an '=' value, needValue takes the next argument and advances i, so the loop does not
    // read it again as an option.
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = "missing value for " + std::string(arg);
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--udp-port" || arg == "--tcp-port") {
      if (!needValue()) return false;
      Uint16 port = 0;
      if (!ParsePort(value, port)) {
        error = "bad port number for " + std::string(arg) + ": " + std::string(value);
        return false;
      }
      // A repeated port option overwrites the earlier one.
      if (arg == "--udp-port")
        options.udpPort = port;
      else
        options.tcpPort = port;
    } else if (arg == "--password") {
      if (!needValue()) return false;
      // The server sends a counted string of at most 31 bytes; a longer one could never match.
      if (value.empty() || value.size() > 31) {
        error = "--password must be 1 to 31 bytes";
        return false;
      }
      options.password = std::string(value);
    } else if (arg == "--bind") {
      if (!needValue()) return false;
      in_addr a{};
      // inet_pton accepts only an IPv4 address in dotted form; the text is stored as given.
      if (::inet_pton(AF_INET, std::string(value).c_str(), &a) != 1) {
        error = "bad IPv4 address for --bind: " + std::string(value);
        return false;
      }
      options.bind = std::string(value);
    } else if (arg == "--dir") {
      if (!needValue()) return false;
      options.dir = std::string(value);
    } else {
      // The first error stops parsing, and options set before it stay in options.
      error = "unknown option: " + std::string(arg);
      return false;
    }
  }
  return true;
}

std::string TrackerUsage() {
  return "Usage: corvane-tracker [options]\n"
         "Lists the servers that announced themselves in the last fifteen minutes.\n"
         "\n"
         "  --udp-port N      UDP port for server registrations (default 5499; 0: any free port)\n"
         "  --tcp-port N      TCP port for server lists (default 5498; 0: any free port)\n"
         "  --password PW     registrations must carry this password\n"
         "  --bind ADDR       IPv4 address to listen on (default 127.0.0.1)\n"
         "  --dir DIR         folder of the tracker's files; when DIR/Passwords lists\n"
         "                    passwords (one a line), registrations must carry one of them\n"
         "  --help            show this text\n"
         "  --version         show the version\n";
}

}  // namespace cv
