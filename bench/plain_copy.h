// A plain loopback copy of a file's bytes, the yardstick the transfer benches measure
// against, and the file they copy.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"

namespace cvbench {

constexpr std::size_t kChunk = 1 << 20;

// Each blocking call gives up after this long, so a stuck run ends by itself.
inline void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool WriteFile(const std::string& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> buf(kChunk);
  cv::Uint32 x = 12345;
  for (char& c : buf) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < size; at += kChunk) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, size - at));
    ok = std::fwrite(buf.data(), 1, n, f) == n;
  }
  return std::fclose(f) == 0 && ok;
}

// Reads until want bytes came; the count that arrived.
inline std::uint64_t Drain(int fd, std::uint64_t want) {
  std::vector<char> buf(kChunk);
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += std::uint64_t(n);
  }
  return got;
}

// Plain copies: pairs loopback connections, each sending size bytes (from the file, or
// from one memory buffer) with blocking send while a thread receives. Seconds taken, or
// a negative number when some copy came short.
inline double PlainCopy(const std::string& path, std::uint64_t size, std::size_t pairs, bool fromFile) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return -1;
  }
  std::vector<std::array<int, 2>> fds(pairs, {-1, -1});
  for (auto& p : fds) {
    p[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(p[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    p[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SetTimeouts(p[0], 20);
    SetTimeouts(p[1], 20);
  }
  ::close(listener);
  std::atomic<bool> ok{true};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : fds) {
    const int out = p[0], in = p[1];
    threads.emplace_back([&ok, in, size] {
      if (Drain(in, size) != size) ok = false;
    });
    threads.emplace_back([&ok, &path, out, size, fromFile] {
      std::vector<char> buf(kChunk, 'x');
      const int file = fromFile ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      std::uint64_t at = 0;
      while (at < size) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, size - at));
        if (fromFile) {
          const ssize_t r = ::pread(file, buf.data(), n, off_t(at));
          if (r <= 0) break;
          n = std::size_t(r);
        }
        std::size_t sent = 0;
        while (sent < n) {
          const ssize_t k = ::send(out, buf.data() + sent, n - sent, MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += std::size_t(k);
        }
        if (sent < n) break;
        at += n;
      }
      if (at != size) ok = false;
      if (file >= 0) ::close(file);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = MsSince(start) / 1000.0;
  for (auto& p : fds)
    for (int fd : p)
      if (fd >= 0) ::close(fd);
  return ok ? seconds : -1;
}

}  // namespace cvbench
