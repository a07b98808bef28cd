// Public chat fan-out: C clients (200) log in as guest, S of them (20) each send L chat
// lines (100), one every I ms (100), the senders evenly staggered; every line reaches
// every client. Each line carries its send time, so every delivery gives one latency
// sample. The default pace stays within what the server delivers, so the latency is
// that of a busy room rather than of a queue; --interval-ms 0 sends everything at once
// and shows the most the server fans out per second.
//
// Chat flood rule: a client may spend 10240 units per 60-second window and a line costs
// at least 90, so past about 113 lines a minute the server bans the sender. The line
// count per sender is capped to stay under that (lines here cost the minimum); to send
// more, add senders. Every client has its own address (see bench_server.h), so a ban
// would hit only its sender.
//
//   bench_chat_fanout [--clients C] [--senders S] [--lines L] [--interval-ms I]
//
// The saturation plan (--plan saturation) makes every client a sender: N clients (300,
// then 1,000) each send 1.8 lines a second, just under the flood rule, for --seconds
// (10; 30 for the long runs), --runs times (1), so the server fans out N x N x 1.8 lines
// a second; then the join storm connects and logs in --storm clients (10,000), each
// arrival a user change notice to everyone already there. It prints delivered lines/s,
// the share delivered within 1 s, p50/p99 latency, the server's CPU share and its CPU
// time per delivered line. --sizes 300,1000 picks the crowd sizes (0 skips them),
// --storm 0 skips the storm, and --server PATH runs another corvane-server build.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench/bench_server.h"

namespace {

constexpr long kMaxLinesPerSender = 100;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(cvbench::Clock::now().time_since_epoch()).count();
}

// Latencies as a histogram (0.1 ms steps to 10 s, then 10 ms steps to 300 s): a million
// deliveries a second for 30 s would not fit as samples.
class CLatencies {
 public:
  void Add(std::int64_t ns) {
    const std::int64_t us = std::max<std::int64_t>(0, ns / 1000);
    std::size_t at = us < 10'000'000 ? std::size_t(us / 100) : kFine + std::size_t((us - 10'000'000) / 10'000);
    counts_[std::min(at, counts_.size() - 1)] += 1;
    total_ += 1;
    if (us <= 1'000'000) withinSecond_ += 1;
  }
  std::size_t Total() const { return total_; }
  std::size_t WithinSecond() const { return withinSecond_; }
  // Milliseconds at the percentile.
  double Ms(double p) const {
    if (total_ == 0) return 0;
    const std::size_t want = std::size_t(std::ceil(p / 100.0 * double(total_)));
    std::size_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= want) return i < kFine ? double(i) * 0.1 : 10'000.0 + double(i - kFine) * 10.0;
    }
    return 0;
  }

 private:
  static constexpr std::size_t kFine = 100'000;
  std::vector<std::uint32_t> counts_ = std::vector<std::uint32_t>(kFine + 29'000, 0);
  std::size_t total_ = 0;
  std::size_t withinSecond_ = 0;
};

// The chat text of a server's ChatMessage block (count, then id, size, data per
// field), read in place: the generator parses over a million of them a second.
std::string_view ChatText(const cv::Bytes& block) {
  std::size_t at = 2;
  while (at + 4 <= block.size()) {
    const std::size_t id = std::size_t(block[at]) << 8 | block[at + 1];
    const std::size_t size = std::size_t(block[at + 2]) << 8 | block[at + 3];
    at += 4;
    if (at + size > block.size()) break;
    if (id == cv::fld::Data) return std::string_view(reinterpret_cast<const char*>(block.data() + at), size);
    at += size;
  }
  return {};
}

int Saturate(std::size_t clients, double seconds, const std::string& serverBin) {
  cvbench::TempFolder tmp;
  cvbench::ServerChild server;
  if (!cvbench::StartServerIn(tmp, server, serverBin)) return 1;
  cvbench::CClientSwarm swarm(server.Port());
  if (!swarm.LogInMore(clients)) {
    std::fprintf(stderr, "only %zu of %zu clients logged in\n", swarm.CountIn(cvbench::SBenchClient::LoggedIn),
                 clients);
    return 1;
  }
  swarm.RunUntilQuiet(300, 10000);

  CLatencies latencies;
  std::int64_t lastDelivery = 0;
  swarm.onTransaction = [&](std::size_t, cv::SReceivedTransaction& t) {
    if (t.header.IsReply() || t.header.type != cv::trn::ChatMessage) return;
    const std::string_view text = ChatText(t.data);
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return;
    const std::int64_t now = NowNs();
    std::int64_t sentAt = 0;
    for (std::size_t k = at + 1; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
      sentAt = sentAt * 10 + (text[k] - '0');
    latencies.Add(now - sentAt);
    lastDelivery = now;
  };

  // Every client sends every 1/1.8 s, the clients' phases spread evenly over the period.
  constexpr double kPeriodMs = 1000.0 / 1.8;
  const std::size_t perClient = std::size_t(seconds * 1.8);
  std::vector<std::size_t> sent(clients, 0);
  std::size_t sentTotal = 0;
  const std::size_t totalLines = perClient * clients;
  const double serverCpu0 = cvbench::CpuSeconds(server.Pid());
  const double ownCpu0 = cvbench::CpuSeconds(::getpid());
  const auto start = cvbench::Clock::now();
  const std::int64_t startNs = NowNs();
  std::size_t next = 0;  // round-robin position, so a late loop pass does not favour the first clients
  swarm.RunUntil(
      [&] {
        const double t = cvbench::MsSince(start);
        for (std::size_t k = 0; k < clients; ++k, next = (next + 1) % clients) {
          const double offset = kPeriodMs * double(next) / double(clients);
          while (sent[next] < perClient && double(sent[next]) * kPeriodMs + offset <= t) {
            cv::UFieldData f;
            f.AddText(cv::fld::Data, "@" + std::to_string(NowNs()));
            swarm.Send(next, cv::trn::SendChat, f);
            ++sent[next];
            ++sentTotal;
          }
        }
        return sentTotal == totalLines && latencies.Total() >= totalLines * clients;
      },
      seconds * 1000.0 + 60000);
  const double wall = double(NowNs() - startNs) / 1e9;
  const double serverCpu = cvbench::CpuSeconds(server.Pid()) - serverCpu0;
  const double ownCpu = cvbench::CpuSeconds(::getpid()) - ownCpu0;
  const std::size_t expected = totalLines * clients;
  const double span = double(lastDelivery - startNs) / 1e9;
  std::printf("saturation: %zu clients x 1.8 lines/s for %.0f s (%zu lines, %zu deliveries expected)\n", clients,
              seconds, totalLines, expected);
  std::printf("  delivered %zu (%.1f %%), %.3f M lines/s; within 1 s: %.1f %%\n", latencies.Total(),
              100.0 * double(latencies.Total()) / double(expected),
              span > 0 ? double(latencies.Total()) / span / 1e6 : 0,
              100.0 * double(latencies.WithinSecond()) / double(expected));
  std::printf("  latency p50 %.1f ms, p99 %.1f ms\n", latencies.Ms(50), latencies.Ms(99));
  std::printf("  server cpu %.2f s of %.2f s wall (%.0f %%), %.3f us per delivered line; load generator cpu %.0f %%\n",
              serverCpu, wall, 100.0 * serverCpu / wall,
              latencies.Total() ? serverCpu * 1e6 / double(latencies.Total()) : 0.0, 100.0 * ownCpu / wall);
  std::fflush(stdout);
  return latencies.Total() == expected ? 0 : 1;
}

int JoinStorm(std::size_t clients, const std::string& serverBin) {
  cvbench::TempFolder tmp;
  cvbench::ServerChild server;
  if (!cvbench::StartServerIn(tmp, server, serverBin)) return 1;
  cvbench::CClientSwarm swarm(server.Port());
  const double serverCpu0 = cvbench::CpuSeconds(server.Pid());
  const auto start = cvbench::Clock::now();
  const bool all = swarm.LogInMore(clients);
  const double loggedInS = cvbench::MsSince(start) / 1000.0;
  // The notices still on their way count too: wait until nothing more arrives.
  swarm.RunUntilQuiet(3000, 300000);
  const double quietS = cvbench::MsSince(start) / 1000.0 - 3.0;
  const double serverCpu = cvbench::CpuSeconds(server.Pid()) - serverCpu0;
  const double notices = double(clients) * double(clients - 1) / 2.0;
  std::printf("join storm: %zu of %zu clients logged in after %.1f s, quiet after %.1f s\n",
              swarm.CountIn(cvbench::SBenchClient::LoggedIn), clients, loggedInS, quietS);
  std::printf("  server cpu %.2f s, %.3f us per user change notice (%.0f notices), %.1f MB received\n", serverCpu,
              serverCpu * 1e6 / notices, notices, double(swarm.BytesIn()) / 1e6);
  std::fflush(stdout);
  return all ? 0 : 1;
}

int SaturationPlan(int argc, char** argv) {
  const double seconds = double(std::max(1L, cvbench::Arg(argc, argv, "--seconds", 10)));
  const long runs = std::max(1L, cvbench::Arg(argc, argv, "--runs", 1));
  const long storm = cvbench::Arg(argc, argv, "--storm", 10000);
  const std::string bin = cvbench::TextArg(argc, argv, "--server", "");
  std::vector<std::size_t> sizes;
  const std::string list = cvbench::TextArg(argc, argv, "--sizes", "300,1000");
  for (std::size_t at = 0; at < list.size();) {
    const long n = std::strtol(list.c_str() + at, nullptr, 10);
    if (n > 0) sizes.push_back(std::size_t(n));
    const std::size_t comma = list.find(',', at);
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  int rc = 0;
  for (long r = 0; r < runs; ++r) {
    for (std::size_t n : sizes) rc |= Saturate(n, seconds, bin);
    if (storm > 0) rc |= JoinStorm(std::size_t(storm), bin);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  cvbench::RaiseDescriptorLimit();
  if (cvbench::TextArg(argc, argv, "--plan", "room") == "saturation") return SaturationPlan(argc, argv);
  const std::size_t clients = std::size_t(std::max(1L, cvbench::Arg(argc, argv, "--clients", 200)));
  const std::size_t senders = std::min(clients, std::size_t(std::max(1L, cvbench::Arg(argc, argv, "--senders", 20))));
  long lines = cvbench::Arg(argc, argv, "--lines", 100);
  if (lines > kMaxLinesPerSender) {
    std::fprintf(stderr, "at most %ld lines per sender (chat flood limit); using that\n", kMaxLinesPerSender);
    lines = kMaxLinesPerSender;
  }
  lines = std::max(1L, lines);
  const double intervalMs = double(std::max(0L, cvbench::Arg(argc, argv, "--interval-ms", 100)));

  cvbench::TempFolder tmp;
  cvbench::ServerChild server;
  if (tmp.Path().empty() || !server.Start(tmp.Path() + "/srv", cvbench::TextArg(argc, argv, "--server", ""))) {
    std::fprintf(stderr, "cannot start corvane-server\n");
    return 1;
  }
  cvbench::CClientSwarm swarm(server.Port());
  while (swarm.Size() < clients) {
    swarm.Open(std::min<std::size_t>(100, clients - swarm.Size()));
    if (!swarm.RunUntil([&] { return swarm.Settled(); }, 30000)) break;
  }
  swarm.RunUntilQuiet(300, 10000);
  if (swarm.CountIn(cvbench::SBenchClient::LoggedIn) != clients) {
    std::fprintf(stderr, "only %zu of %zu clients logged in\n", swarm.CountIn(cvbench::SBenchClient::LoggedIn),
                 clients);
    return 1;
  }

  std::vector<double> latencies;
  const std::size_t expected = clients * senders * std::size_t(lines);
  latencies.reserve(expected);
  std::size_t delivered = 0;
  std::int64_t lastDelivery = 0;
  swarm.onTransaction = [&](std::size_t, cv::SReceivedTransaction& t) {
    if (t.header.IsReply() || t.header.type != cv::trn::ChatMessage) return;
    cv::UFieldData f(std::move(t.data));
    cv::ByteView text = f.GetField(cv::fld::Data);
    std::string s(reinterpret_cast<const char*>(text.data()), text.size());
    const std::size_t at = s.find('@');
    if (at == std::string::npos) return;
    const std::int64_t now = NowNs();
    latencies.push_back(double(now - std::strtoll(s.c_str() + at + 1, nullptr, 10)) / 1e6);
    lastDelivery = now;
    ++delivered;
  };

  // Senders are spread over the crowd; each sends on its own schedule.
  const double serverCpu0 = cvbench::CpuSeconds(server.Pid());
  const double clientCpu0 = cvbench::CpuSeconds(::getpid());
  const auto start = cvbench::Clock::now();
  const std::int64_t startNs = NowNs();
  std::vector<long> sent(senders, 0);
  std::size_t sentTotal = 0;
  const std::size_t totalLines = senders * std::size_t(lines);
  swarm.RunUntil(
      [&] {
        const double t = cvbench::MsSince(start);
        for (std::size_t s = 0; s < senders; ++s) {
          // Staggered, so the lines arrive evenly rather than in bursts of one per sender.
          const double offset = intervalMs * double(s) / double(senders);
          while (sent[s] < lines && double(sent[s]) * intervalMs + offset <= t) {
            const std::size_t client = s * (clients / senders);
            cv::UFieldData f;
            f.AddText(cv::fld::Data,
                      "s" + std::to_string(s) + " n" + std::to_string(sent[s]) + " @" + std::to_string(NowNs()));
            swarm.Send(client, cv::trn::SendChat, f);
            ++sent[s];
            ++sentTotal;
          }
        }
        return sentTotal == totalLines && delivered >= expected;
      },
      double(lines) * intervalMs + 30000);

  const double serverCpu = cvbench::CpuSeconds(server.Pid()) - serverCpu0;
  const double clientCpu = cvbench::CpuSeconds(::getpid()) - clientCpu0;
  const double seconds = double(lastDelivery - startNs) / 1e9;
  std::printf("chat_fanout: %zu clients, %zu senders x %ld lines every %.0f ms\n", clients, senders, lines, intervalMs);
  std::printf("  delivered %zu of %zu chat lines in %.3f s: %.0f lines delivered/s\n", delivered, expected, seconds,
              seconds > 0 ? double(delivered) / seconds : 0.0);
  std::printf("  delivery latency: median %.2f ms, p99 %.2f ms, max %.2f ms\n", cvbench::Percentile(latencies, 50),
              cvbench::Percentile(latencies, 99), cvbench::Percentile(latencies, 100));
  std::printf("  CPU used meanwhile: server %.2f s (%.0f deliveries per server CPU second), clients %.2f s\n",
              serverCpu, serverCpu > 0 ? double(delivered) / serverCpu : 0.0, clientCpu);
  return delivered == expected ? 0 : 1;
}
