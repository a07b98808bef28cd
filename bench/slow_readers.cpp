// Readers that never read: R clients (1,000) log in and stop reading while S others
// (20) chat as fast as the flood rule lets them, with lines of B bytes (500), for T
// seconds (20). Prints the server's peak resident memory (VmHWM) and its resident memory
// at the end; then the readers read again, and those the server cut are counted (they
// find the connection closed once their backlog is read). --budget-mib M starts the
// server with that unsent budget; --server PATH runs another corvane-server build.
//
//   bench_slow_readers [--readers R] [--senders S] [--bytes B] [--seconds T] [--budget-mib M]
#include <cstdio>

#include "bench/bench_server.h"

int main(int argc, char** argv) {
  const std::size_t readers = std::size_t(std::max(1L, cvbench::Arg(argc, argv, "--readers", 1000)));
  const std::size_t senders = std::size_t(std::max(1L, cvbench::Arg(argc, argv, "--senders", 20)));
  const std::size_t bytes = std::size_t(std::clamp(cvbench::Arg(argc, argv, "--bytes", 500), 90L, 8000L));
  const double seconds = double(std::max(1L, cvbench::Arg(argc, argv, "--seconds", 20)));
  const long budget = cvbench::Arg(argc, argv, "--budget-mib", 0);
  cvbench::RaiseDescriptorLimit();
  cvbench::TempFolder tmp;
  cvbench::ServerChild server;
  std::vector<std::string> extra;
  if (budget > 0) extra = {"--unsent-budget", std::to_string(budget)};
  if (!cvbench::StartServerIn(tmp, server, cvbench::TextArg(argc, argv, "--server", ""), extra)) return 1;
  cvbench::CClientSwarm swarm(server.Port());
  const std::size_t clients = readers + senders;
  const bool all = swarm.LogInMore(clients);
  swarm.RunUntilQuiet(300, 20000);
  if (!all) {
    std::fprintf(stderr, "only %zu of %zu clients logged in\n", swarm.CountIn(cvbench::SBenchClient::LoggedIn),
                 clients);
    return 1;
  }
  const long startKiB = cvbench::ResidentKiB(server.Pid());
  for (std::size_t i = 0; i < readers; ++i) swarm.StopReading(i);

  // A line costs its length in flood units, 10,240 a minute: this pace stays just under.
  const double intervalMs = 60000.0 * double(bytes + 20) / 10240.0 * 1.05;
  const std::string text(bytes, 'x');
  std::vector<std::size_t> sent(senders, 0);
  std::size_t lines = 0;
  long peakSeen = 0;
  const auto start = cvbench::Clock::now();
  swarm.RunUntil(
      [&] {
        const double t = cvbench::MsSince(start);
        for (std::size_t s = 0; s < senders; ++s) {
          const double offset = intervalMs * double(s) / double(senders);
          while (double(sent[s]) * intervalMs + offset <= t) {
            cv::UFieldData f;
            f.AddText(cv::fld::Data, text);
            swarm.Send(readers + s, cv::trn::SendChat, f);
            ++sent[s];
            ++lines;
          }
        }
        peakSeen = std::max(peakSeen, cvbench::ResidentKiB(server.Pid()));
        return t >= seconds * 1000.0;
      },
      seconds * 1000.0 + 1000);
  const long endKiB = cvbench::ResidentKiB(server.Pid());
  const long peakKiB = cvbench::ResidentKiB(server.Pid(), "VmHWM:");
  const std::size_t failedBefore = swarm.CountIn(cvbench::SBenchClient::Failed);
  for (std::size_t i = 0; i < readers; ++i) swarm.ResumeReading(i);
  swarm.RunUntilQuiet(2000, 120000);
  const std::size_t cut = swarm.CountIn(cvbench::SBenchClient::Failed) - failedBefore;
  const long afterKiB = cvbench::ResidentKiB(server.Pid());
  std::printf("slow_readers: %zu readers that stop reading, %zu senders, %zu lines of %zu bytes in %.0f s%s\n", readers,
              senders, lines, bytes, seconds,
              budget > 0 ? (", unsent budget " + std::to_string(budget) + " MiB").c_str() : "");
  std::printf(
      "  server resident memory: %.1f MiB at the start, peak %.1f MiB, %.1f MiB at the end, %.1f MiB once "
      "drained\n",
      double(startKiB) / 1024, double(std::max(peakKiB, peakSeen)) / 1024, double(endKiB) / 1024,
      double(afterKiB) / 1024);
  std::printf("  readers cut by the server: %zu of %zu\n", cut, readers);
  return 0;
}
