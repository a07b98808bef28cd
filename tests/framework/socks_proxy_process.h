// A real SOCKS5 proxy (microsocks) as a child process on a free loopback port, for the
// tests that connect through one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/types.h"

namespace cvtest {

class SocksProxyProcess {
 public:
  static constexpr const char* kProgram = "/usr/bin/microsocks";
  static constexpr const char* kMissing = "microsocks is not installed (tools/bootstrap installs it)";

  static bool Available() { return ::access(kProgram, X_OK) == 0; }

  ~SocksProxyProcess() { Stop(); }

  // Starts it on 127.0.0.1, with a login when user is given; true once it accepts
  // connections. A port taken by someone else between the choice and the start is
  // retried with another.
  bool Start(const std::string& user = "", const std::string& password = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> args = {kProgram, "-i", "127.0.0.1", "-p", std::to_string(port_)};
      if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
      pid_ = ::fork();
      if (pid_ < 0) return false;
      if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kProgram, argv.data());
        ::_exit(127);
      }
      for (int i = 0; i < 500; ++i) {
        if (Accepts()) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Stop();
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  cv::Uint16 Port() const { return port_; }
  // The firewall text for it: "[user:password@]127.0.0.1:port".
  std::string Firewall(const std::string& login = "") const {
    return (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  static sockaddr_in Loopback(cv::Uint16 port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  static cv::Uint16 FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  cv::Uint16 port_ = 0;
};

}  // namespace cvtest
