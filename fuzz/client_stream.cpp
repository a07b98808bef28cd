// The whole client (application, news and chat) against a server that, after a valid
// handshake answer, sends arbitrary bytes on a real loopback connection. The client must
// keep its views consistent (rows inserted, changed and removed where they exist) and
// end each input either connected or cleanly disconnected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/application.h"
#include "client/chat.h"
#include "client/chat_views.h"
#include "client/news.h"
#include "framework/events.h"
#include "framework/transport.h"
#include "protocol/framing.h"
#include "tests/client/recording_views.h"

using namespace cv;
using namespace cv::client;

namespace {

// Row-count model of a list view: each insert, change or remove is checked against the rows that
// exist now, and any index out of range aborts the fuzzer.
class Rows {
 public:
  void Insert(std::size_t i) {
    // Insert may append just past the end: with 3 rows, index 3 is accepted and index 4 aborts.
    if (i > count_) std::abort();
    ++count_;
  }
  void Change(std::size_t i) const {
    if (i >= count_) std::abort();
  }
  void Remove(std::size_t i) {
    // Remove must name an existing row, so removing anything from an empty list aborts.
    if (i >= count_) std::abort();
    --count_;
  }
  void Clear() { count_ = 0; }

 private:
  std::size_t count_ = 0;
};

// The text part of a chat view: only its size is kept.
template <class Base>
class TextOf : public Base {
 public:
  void AppendText(std::string_view t) override { size_ += t.size(); }
  void ClearText() override { size_ = 0; }
  bool IsTextEmpty() override { return size_ == 0; }
  void ScrollToEnd() override {}
  bool IsMinimised() override { return false; }
  std::string EntryText() override { return {}; }
  void ClearEntry() override {}
  void SetChatStyle(const SMyChatStyle&) override {}

 private:
  std::size_t size_ = 0;
};

// The main user list; its calls are checked against its own row count.
class UserList : public IMyUserListView {
 public:
  void InsertUser(std::size_t i, const SUserEntry&) override { rows_.Insert(i); }
  void ChangeUser(std::size_t i, const SUserEntry&) override { rows_.Change(i); }
  void RemoveUser(std::size_t i) override { rows_.Remove(i); }
  void ClearUsers() override { rows_.Clear(); }
  void EnableButtons(bool, bool, bool, bool) override {}

 private:
  Rows rows_;
};

class PublicChat : public TextOf<IMyPublicChatView> {};

// Each chat window has its own Rows, so its user list is checked apart from the main list.
class ChatWin : public TextOf<IMyChatWinView> {
 public:
  void InsertUser(std::size_t i, const SUserEntry&) override { rows_.Insert(i); }
  void ChangeUser(std::size_t i, const SUserEntry&) override { rows_.Change(i); }
  void RemoveUser(std::size_t i) override { rows_.Remove(i); }
  void ClearUsers() override { rows_.Clear(); }
  void SetTitle(std::string_view) override {}
  void SetSubject(std::string_view) override {}
  void Show() override {}

 private:
  Rows rows_;
};

// These views add nothing to the interfaces they derive from.
class PrivMsg : public IMyPrivMsgView {};
class SendMsg : public IMySendPrivMsgView {
 public:
  // Empty text stands for a user who typed nothing.
  std::string Text() override { return {}; }
};
class Invite : public IMyChatInviteView {};
class Subject : public IMyChatSubjectView {
 public:
  std::string Text() override { return {}; }
};
class Secret : public IMySecretView {
 public:
  std::string Word() override { return {}; }
  std::string Argument() override { return {}; }
  void Show() override {}
};

// Handed to the chat client: the user list and public chat live as long as this object, while each
// new window view is a fresh object whose ownership passes to the caller.
class ChatViews : public IMyChatViews {
 public:
  IMyUserListView& UserList() override { return users_; }
  IMyPublicChatView& PublicChat() override { return chat_; }
  std::unique_ptr<IMyChatWinView> NewChatWin(CMyChatWin&) override { return std::make_unique<ChatWin>(); }
  std::unique_ptr<IMyPrivMsgView> NewPrivMsgWin(CMyPrivMsgWin&, std::string_view, std::string_view, bool) override {
    return std::make_unique<PrivMsg>();
  }
  std::unique_ptr<IMySendPrivMsgView> NewSendPrivMsgWin(CMySendPrivMsgWin&, std::string_view) override {
    return std::make_unique<SendMsg>();
  }
  std::unique_ptr<IMyChatInviteView> NewChatInviteWin(CMyChatInviteWin&, std::string_view) override {
    return std::make_unique<Invite>();
  }
  std::unique_ptr<IMyChatSubjectView> NewChatSubjectWin(CMyChatSubjectWin&, std::string_view) override {
    return std::make_unique<Subject>();
  }
  std::unique_ptr<IMySecretView> NewSecretWin(CMySecretWin&) override { return std::make_unique<Secret>(); }

 private:
  // The class keyword is needed because the member functions UserList and PublicChat hide those
  // class names here.
  class UserList users_;
  class PublicChat chat_;
};

// Members are built in declaration order, so the views exist before app, and app before news and
// chat, which take it; destruction runs in reverse, so the clients go before the app.
struct SClient {
  explicit SClient(const std::string& folder)
      : app(Settings(folder), views.Core()), news(app, newsView), chat(app, chatViews) {
    // Start runs only once all three parts are built.
    app.Start();
  }
  // Settings and resources both point at the temporary folder.
  static SMyClientSettings Settings(const std::string& folder) {
    SMyClientSettings s;
    s.folder = folder;
    s.resourceFolder = folder;
    return s;
  }
  cvtest::ClientViews views;
  cvtest::RecordingNews newsView;
  ChatViews chatViews;
  CMyApplication app;
  CMyNewsClient news;
  CMyChatClient chat;
};

int Listener(Uint16& port) {
  // Nonblocking, so accept4 inside the event loop polls instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address is zero-initialised, so it binds port 0 and the system picks a free port, which
  // getsockname reads back into a.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

// Writes what the socket takes now; the rest waits for the next pass.
void Pump(int fd, const Uint8* data, std::size_t size, std::size_t& sent) {
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Zero or less means the buffer is full or the peer failed; sent keeps the progress for the
    // next pass.
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

// Discards whatever the client sends, so its writes do not stall on a full socket buffer.
void Drain(int fd) {
  Uint8 sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The client's folder (it keeps its settings there), removed when the fuzzer exits.
  static char folder[] = "/tmp/corvane-fuzz-client-XXXXXX";
  // Runs once per process: creates the folder, starts the transport and registers removal at exit.
  static const bool ready = [] {
    // mkdtemp rewrites the XXXXXX in place, so folder then holds the real path.
    if (!::mkdtemp(folder)) std::abort();
    UTransport::Init();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)ready;
  static const int listener = [] {
    Uint16 port = 0;
    const int fd = Listener(port);
    // The port is stored in the environment once and read back below for every input.
    setenv("CORVANE_FUZZ_PORT", std::to_string(port).c_str(), 1);
    return fd;
  }();
  const std::string server = std::string("127.0.0.1:") + getenv("CORVANE_FUZZ_PORT");

  // Cleared before and after, so messages left by one input do not reach the next.
  UMessageSys::Clear();
  {
    SClient client(folder);
    client.app.ConnectTo(server, "fuzz", "fuzz");
    int peer = -1;
    // ConnectTo only starts connecting; if no connection arrives within the bound, the run aborts.
    if (!UEventLoop::RunUntilFor(
            [&] {
              peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
              return peer >= 0;
            },
            2000))
      std::abort();
    Uint8 hello[kClientHandshakeSize];
    std::size_t got = 0;
    // Reads the whole client handshake before answering; the loop ends on a full handshake or when
    // the bound runs out, and neither case is checked.
    UEventLoop::RunUntilFor(
        [&] {
          const ssize_t n = ::recv(peer, hello + got, sizeof hello - got, MSG_DONTWAIT);
          if (n > 0) got += std::size_t(n);
          return got == sizeof hello;
        },
        2000);
    // A valid server handshake followed by the fuzz input, sent as one stream.
    const auto answer = MakeServerHandshake(0);
    std::vector<Uint8> stream(answer.begin(), answer.end());
    stream.insert(stream.end(), data, data + size);
    std::size_t sent = 0;
    // Bounded: what the client does with the bytes, then a last idle pass.
    UEventLoop::RunUntilFor(
        [&] {
          Drain(peer);
          Pump(peer, stream.data(), stream.size(), sent);
          return sent == stream.size();
        },
        2000);
    // A condition that is never met runs the loop for exactly its bound.
    UEventLoop::RunUntilFor([] { return false; }, 5);
    UEventLoop::RunUntilIdle();
    ::close(peer);
    // Closing the peer should disconnect the client; the explicit Disconnect covers the case where
    // it has not noticed.
    UEventLoop::RunUntilFor([&] { return !client.app.IsConnected(); }, 500);
    client.app.Disconnect();
    UEventLoop::RunUntilIdle();
  }
  UMessageSys::Clear();
  return 0;
}
