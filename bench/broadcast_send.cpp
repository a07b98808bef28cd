// The server's send path for one push to many clients, in one process: C connections
// (1,000) over loopback, K lines (1, then 8) posted to every one of them per loop pass,
// R passes (300). Compares the shared encoding (UTransaction::EncodeShared + PostShared:
// one buffer, one queue entry per recipient, one system call per connection per pass)
// with a copy per recipient (UTransaction::Post). Prints the server-side time and the
// heap allocations (malloc, counted here) per delivery; the peers' reading is left out.
//
//   bench_broadcast_send [--clients C] [--passes R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_server.h"
#include "framework/events.h"
#include "framework/transport.h"
#include "protocol/catalogue.h"
#include "protocol/transaction.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
}

namespace {
std::size_t gAllocations = 0;
}

// Every heap allocation of the process passes here (operator new ends in malloc).
extern "C" void* malloc(std::size_t size) {
  ++gAllocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  ++gAllocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  ++gAllocations;
  return __libc_realloc(p, size);
}

namespace {

using Clock = std::chrono::steady_clock;

struct SResult {
  double nsPerDelivery = 0;
  double allocationsPerDelivery = 0;
};

SResult Run(std::vector<cv::TransactConnectionPtr>& conns, const std::vector<int>& peers, int linesPerPass, int passes,
            bool shared) {
  std::vector<char> sink(1 << 16);
  double ns = 0;
  std::size_t allocations = 0;
  for (int p = 0; p < passes; ++p) {
    const std::size_t before = gAllocations;
    const auto t0 = Clock::now();
    for (int k = 0; k < linesPerPass; ++k) {
      cv::UFieldData f;
      f.AddText(cv::fld::Data, "\r        bench17:  a line of chat as long as most of them are");
      if (shared) {
        cv::SharedBufferPtr block = cv::UTransaction::EncodeShared(f);
        for (auto& c : conns) cv::UTransaction::PostShared(c.get(), cv::trn::ChatMessage, block.get());
      } else {
        for (auto& c : conns) cv::UTransaction::Post(c.get(), cv::trn::ChatMessage, f);
      }
    }
    cv::UEventLoop::Pump();  // the pass ends: queued pushes go out
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    allocations += gAllocations - before;
    for (int fd : peers)
      while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
    cv::UEventLoop::Pump();
  }
  const double deliveries = double(conns.size()) * linesPerPass * passes;
  return SResult{ns / deliveries, double(allocations) / deliveries};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clients = std::size_t(std::max(1L, cvbench::Arg(argc, argv, "--clients", 1000)));
  const int passes = int(std::max(1L, cvbench::Arg(argc, argv, "--passes", 300)));
  cvbench::RaiseDescriptorLimit();
  cv::UTransport::Init();

  cv::TransactConnectionPtr listener(cv::UTransaction::NewConnection());
  const cv::SInternetAddress any = cv::SInternetAddress::Any(0);
  cv::UTransport::Listen(cv::UTransaction::GetTransport(listener.get()), &any, sizeof any);
  const cv::Uint16 port = cv::UTransport::GetLocalAddress(cv::UTransaction::GetTransport(listener.get())).port;

  std::vector<int> peers;
  std::vector<cv::TransactConnectionPtr> conns;
  for (std::size_t i = 0; i < clients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "connect %zu failed\n", i);
      return 1;
    }
    peers.push_back(fd);
    cv::TransactConnectionPtr c;
    for (int tries = 0; tries < 1000 && !c; ++tries) {
      cv::UEventLoop::Pump();
      c.reset(cv::UTransaction::AcceptConnection(listener.get()));
    }
    if (!c) {
      std::fprintf(stderr, "accept %zu failed\n", i);
      return 1;
    }
    conns.push_back(std::move(c));
  }

  std::printf("broadcast_send: %zu connections, %d passes\n", clients, passes);
  for (int lines : {1, 8}) {
    Run(conns, peers, lines, 10, true);  // warms the entry pool and the sockets
    const SResult s = Run(conns, peers, lines, passes, true);
    const SResult c = Run(conns, peers, lines, passes, false);
    std::printf(
        "  %d line(s) per pass: shared %.0f ns and %.3f allocations per delivery; "
        "copy per recipient %.0f ns and %.3f (%.2fx the time)\n",
        lines, s.nsPerDelivery, s.allocationsPerDelivery, c.nsPerDelivery, c.allocationsPerDelivery,
        s.nsPerDelivery > 0 ? c.nsPerDelivery / s.nsPerDelivery : 0.0);
  }
  std::printf("  shared buffers alive afterwards: %llu\n",
              static_cast<unsigned long long>(cv::UTransport::GetSharedBufferCount()));
  conns.clear();
  for (int fd : peers) ::close(fd);
  return 0;
}
