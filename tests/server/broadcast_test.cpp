// Public chat reaching a crowd, checked byte for byte on raw sockets against the real
// corvane-server: every reader gets every line once, in each sender's order, as whole
// frames with consecutive ids, also the reader that takes one byte at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "protocol/framing.h"
#include "server/application.h"
#include "server_harness.h"
#include "temp_folder.h"

namespace {

using namespace cv;

// A client on a plain blocking socket with its own source address (the server admits
// only a few connections per address).
struct RawClient {
  int fd = -1;
  std::string name;
  Bytes in;  // everything after the login reply
  Uint32 lastId = 0;
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }

  bool SendFrame(Uint16 type, UFieldData& fields) {
    STransactionHeader h;
    h.type = type;
    h.id = ++lastId;
    Bytes data = fields.TakeBlock();
    h.totalSize = h.dataSize = Uint32(data.size());
    const Bytes frame = EncodeTransaction(h, data);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  }

  bool ReadExactly(Uint8* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= std::size_t(got);
    }
    return true;
  }

  // Handshake and guest login; the pushes that come before the reply are dropped.
  bool Join(Uint16 port, Uint32 source, std::string userName) {
    name = std::move(userName);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return false;
    const auto hello = MakeClientHandshake(kSubProtocol, kSubVersion);
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) return false;
    Uint8 answer[kServerHandshakeSize];
    if (!ReadExactly(answer, sizeof answer)) return false;
    UFieldData login;
    login.AddText(fld::UserName, name);
    login.AddInteger(fld::UserIconId, 128);
    if (!SendFrame(trn::Login, login)) return false;
    for (;;) {
      Uint8 header[kTransactionHeaderSize];
      if (!ReadExactly(header, sizeof header)) return false;
      const STransactionHeader h = STransactionHeader::Read(header);
      Bytes data(h.dataSize, 0);
      if (!ReadExactly(data.data(), data.size())) return false;
      if (h.IsReply()) return h.errorCode == 0;
    }
  }
};

std::string ChatFrameText(const std::string& sender, const std::string& line) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "\r%13.13s:  ", sender.c_str());
  return prefix + line;
}

TEST(Broadcast, EveryReaderGetsEveryLineOnceInOrderAsWholeFrames) {
  UTransport::Init();
  cvtest::TempFolder tmp;
  const std::string dir = tmp / "srv";
  cvtest::ServerProcess server;
  ASSERT_TRUE(server.StartServer(dir)) << server.Stderr();

  constexpr std::size_t kClients = 40;
  constexpr int kSenders = 3;
  constexpr int kLines = 25;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Join(server.Port(), 0x7F030001u + Uint32(i), "reader" + std::to_string(i)))
        << "client " << i;
  }
  // The line texts differ in length, so a torn or shifted frame cannot match by chance.
  auto lineText = [](int sender, int n) {
    return "s" + std::to_string(sender) + " n" + std::to_string(n) + std::string(std::size_t(n * 13 % 200), '.');
  };
  for (int n = 0; n < kLines; ++n)
    for (int s = 0; s < kSenders; ++s) {
      UFieldData chat;
      chat.AddText(fld::Data, lineText(s, n));
      ASSERT_TRUE(clients[std::size_t(s)]->SendFrame(trn::SendChat, chat));
    }

  // The chat frames each reader must find, in the order each sender sent them. Guests
  // go by their account's name, whatever name they ask for.
  std::map<std::string, std::pair<int, int>> wanted;  // frame text -> (sender, line)
  for (int s = 0; s < kSenders; ++s)
    for (int n = 0; n < kLines; ++n) wanted[ChatFrameText("Guest", lineText(s, n))] = {s, n};

  // Read until every reader holds all its chat frames; the last one reads a byte at a time.
  auto chatCount = [](const Bytes& in) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + kTransactionHeaderSize <= in.size();) {
      const STransactionHeader h = STransactionHeader::Read(in.data() + at);
      if (at + kTransactionHeaderSize + h.dataSize > in.size()) break;
      if (h.type == trn::ChatMessage) ++count;
      at += kTransactionHeaderSize + h.dataSize;
    }
    return count;
  };
  const std::size_t expectedChat = std::size_t(kSenders * kLines);
  for (int round = 0; round < 200000; ++round) {
    bool all = true;
    for (std::size_t i = 0; i < kClients; ++i) {
      RawClient& c = *clients[i];
      if (chatCount(c.in) >= expectedChat) continue;
      all = false;
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      Uint8 buf[65536];
      const ssize_t n = ::recv(c.fd, buf, i == kClients - 1 ? 1 : sizeof buf, MSG_DONTWAIT);
      ASSERT_NE(n, 0) << "client " << i << " was closed";
      if (n > 0) c.in.insert(c.in.end(), buf, buf + n);
    }
    if (all) break;
    if (round % 64 == 63) ::usleep(1000);
  }

  for (std::size_t i = 0; i < kClients; ++i) {
    const RawClient& c = *clients[i];
    std::vector<int> next(kSenders, 0);
    Uint32 previousId = 0;
    std::size_t chat = 0;
    std::size_t at = 0;
    while (at + kTransactionHeaderSize <= c.in.size()) {
      const STransactionHeader h = STransactionHeader::Read(c.in.data() + at);
      ASSERT_LE(at + kTransactionHeaderSize + h.dataSize, c.in.size()) << "client " << i << ": torn frame";
      // Pushes are requests under the connection's own counter: one id after another.
      EXPECT_FALSE(h.IsReply());
      if (previousId != 0) {
        EXPECT_EQ(h.id, previousId + 1) << "client " << i;
      }
      previousId = h.id;
      if (h.type == trn::ChatMessage) {
        const Bytes frame(c.in.begin() + std::ptrdiff_t(at),
                          c.in.begin() + std::ptrdiff_t(at + kTransactionHeaderSize + h.dataSize));
        UFieldData fields(Bytes(frame.begin() + kTransactionHeaderSize, frame.end()));
        const ByteView data = fields.GetField(fld::Data);
        const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
        auto it = wanted.find(text);
        ASSERT_NE(it, wanted.end()) << "client " << i << ": unexpected line \"" << text << "\"";
        const auto [sender, line] = it->second;
        EXPECT_EQ(line, next[std::size_t(sender)]) << "client " << i << " sender " << sender;
        next[std::size_t(sender)] = line + 1;
        // Byte for byte the frame a single post of this list would make.
        UFieldData expected;
        expected.AddText(fld::Data, text);
        const Bytes block = expected.TakeBlock();
        STransactionHeader eh;
        eh.type = trn::ChatMessage;
        eh.id = h.id;
        eh.totalSize = eh.dataSize = Uint32(block.size());
        EXPECT_EQ(frame, EncodeTransaction(eh, block)) << "client " << i;
        ++chat;
      }
      at += kTransactionHeaderSize + h.dataSize;
    }
    EXPECT_EQ(at, c.in.size()) << "client " << i << ": bytes after the last whole frame";
    EXPECT_EQ(chat, expectedChat) << "client " << i;
  }
}

}  // namespace
