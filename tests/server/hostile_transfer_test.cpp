// What a hostile peer can do on the transfer port, against the server's application on
// this thread's real loop over loopback: headers that announce another size than was
// agreed, more bytes than announced, crowds of silent connections from one address and
// from many, a connect flood, and a resumed upload past the free space of a small
// file system made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer_harness.h"

namespace {

using namespace cv;
using cvtest::Flatten;
using cvtest::PathOf;
using cvtest::Pattern;
using cvtest::RefOf;
using cvtest::TestClient;
using cvtest::TransferConn;
namespace fs = std::filesystem;

// A blocking socket connected from 127.0.0.host to the port: loopback answers on every
// 127.x address, so each stands for another machine.
class RawConn {
 public:
  RawConn(Uint8 host, Uint16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  void Send(const void* p, std::size_t n) { EXPECT_EQ(::send(fd_, p, n, MSG_NOSIGNAL), ssize_t(n)); }
  // True once the server has closed its end; the loop runs meanwhile.
  bool ClosedByServer(int ms = 3000) {
    return UEventLoop::RunUntilFor(
        [&] {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) return false;
          char c;
          return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
        },
        ms);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HostileTransfers : public cvtest::Transfers {
 protected:
  // Asks for an upload into "My Uploads"; its reference.
  TransferReference Upload(TestClient& c, std::string_view name, Uint32 size, bool resume = false) {
    UFieldData reply;
    Uint32 code = 99;
    EXPECT_TRUE(c.Request(trn::UploadFile, UploadRequest(PathOf({"My Uploads"}), name, size, resume), &reply, &code));
    EXPECT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
    return RefOf(reply);
  }
  // A normal client's download of small.txt from 127.0.0.host, whole.
  void DownloadWorks(TestClient& c, Uint8 host) {
    UFieldData reply;
    Uint32 code = 99;
    ASSERT_TRUE(c.Request(trn::DownloadFile, DownloadRequest(PathOf({}), "small.txt"), &reply, &code));
    ASSERT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
    RawConn t(host, app_->TransferPort());
    ASSERT_TRUE(t.Connected());
    auto h = EncodeTransferHeader(STransferHeader{RefOf(reply), 0, 0});
    t.Send(h.data(), h.size());
    EXPECT_TRUE(UEventLoop::RunUntilFor([&] { return Logged("Download complete"); }, 5000));
    lines_.clear();
  }
  std::string Partial(std::string_view name) const { return files_ + "/My Uploads/" + std::string(name) + ".cpf"; }
};

TEST_F(HostileTransfers, UploadHeadersAndStreamsThatBreakTheAgreedSize) {
  Start();
  TestClient c;
  Connect(c, "up");
  const std::string content = Pattern(3000, 4);
  const Bytes stream = Flatten("f.bin", content);
  const Uint32 agreed = Uint32(stream.size());
  struct Case {
    const char* what;
    Uint32 announced;   // in the header
    std::size_t extra;  // bytes sent beyond the stream
    const char* logged;
    std::size_t kept;  // the partial file's size afterwards
  };
  const Case cases[] = {
      {"a header announcing far more", 0xFFFFFFF0u, 0, "not the", 0},
      {"a header announcing a byte more", agreed + 1, 0, "not the", 0},
      {"a header announcing less", agreed - 1, 0, "not the", 0},
      {"more bytes than announced", agreed, 5000, "Upload aborted (more data than announced)", content.size()},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "f" + std::to_string(n++) + ".bin";
    const TransferReference ref = Upload(c, name, agreed);
    TransferConn t;
    ASSERT_TRUE(t.Open(app_->TransferPort()));
    Bytes sent = stream;
    sent.append(k.extra, 'x');
    auto h = EncodeTransferHeader(STransferHeader{ref, k.announced, 0});
    sent.insert(sent.begin(), h.begin(), h.end());
    t.Send(sent, 0, sent.size());  // header and stream in one piece
    EXPECT_TRUE(t.WaitClosed());
    ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return app_->Transfers()->Uploads() == 0; }, 5000));
    EXPECT_TRUE(Logged(k.logged));
    // Never more than agreed is written, and the file stays incomplete for a resume.
    EXPECT_EQ(fs::file_size(Partial(name)), k.kept);
    EXPECT_FALSE(fs::exists(files_ + "/My Uploads/" + name));
  }
  // The one that keeps to the agreement completes.
  const TransferReference ref = Upload(c, "good.bin", agreed);
  TransferConn t;
  ASSERT_TRUE(t.Open(app_->TransferPort()));
  t.Header(ref, agreed);
  t.Send(stream, 0, stream.size());
  EXPECT_TRUE(t.WaitClosed());
  EXPECT_EQ(cvtest::ReadFile(files_ + "/My Uploads/good.bin"), content);
}

TEST_F(HostileTransfers, SilentCrowdsNeverHoldThePortAndGoAfterSeconds) {
  Start();
  TestClient c;
  Connect(c, "guest");
  const Uint16 port = app_->TransferPort();

  // One address: beyond its cap, newcomers are closed at once.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (std::size_t i = 0; i < kHeaderWaitPerAddressMax + 3; ++i) {
    crowd.push_back(std::make_unique<RawConn>(Uint8(2), port));
    ASSERT_TRUE(crowd.back()->Connected());
  }
  ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return app_->Transfers()->Waiting() == kHeaderWaitPerAddressMax; }, 5000));
  for (std::size_t i = kHeaderWaitPerAddressMax; i < crowd.size(); ++i) EXPECT_TRUE(crowd[i]->ClosedByServer());
  DownloadWorks(c, 3);

  // Many addresses, each under its cap, fill the total: each newcomer still gets in, and
  // an old silent one makes room for it.
  for (Uint8 host = 10; app_->Transfers()->Waiting() < kHeaderWaitMax; ++host)
    for (std::size_t i = 0; i < kHeaderWaitPerAddressMax && app_->Transfers()->Waiting() < kHeaderWaitMax; ++i) {
      crowd.push_back(std::make_unique<RawConn>(host, port));
      ASSERT_TRUE(crowd.back()->Connected());
      ASSERT_TRUE(UEventLoop::RunUntilFor(
          [&] { return app_->Transfers()->Waiting() == std::min(crowd.size() - 3, kHeaderWaitMax); }, 5000));
    }
  crowd.push_back(std::make_unique<RawConn>(Uint8(200), port));
  ASSERT_TRUE(crowd.back()->Connected());
  EXPECT_TRUE(crowd.front()->ClosedByServer());  // the oldest of the (first) most crowded address
  EXPECT_EQ(app_->Transfers()->Waiting(), kHeaderWaitMax);
  DownloadWorks(c, 4);

  // Seconds later, with nothing else happening, every silent one is closed.
  UClock::Advance(kHeaderWaitSeconds * 1000);
  EXPECT_TRUE(crowd.back()->ClosedByServer());
  EXPECT_EQ(app_->Transfers()->Waiting(), 0u);
  EXPECT_TRUE(Logged("Transfer connection establish failed!"));
}

TEST_F(HostileTransfers, AConnectFloodBansTheAddressOnBothPortsButManyDownloadsDoNot) {
  Start();
  TestClient c;
  Connect(c, "guest");
  // A client fetching many files one after another opens as many transfer connections.
  for (int i = 0; i < int(kConnectFloodRun) + 5; ++i) {
    SCOPED_TRACE(i);
    DownloadWorks(c, 5);
  }
  EXPECT_FALSE(Logged("Autobanned for flooding"));

  // Connections that name nothing, in a quick run from one address, ban it.
  for (int i = 0; i < int(kConnectFloodRun) + 2; ++i) {
    RawConn junk(6, app_->TransferPort());
    ASSERT_TRUE(junk.Connected());
    junk.Send("GET / HTTP/1.0\r\n", 16);
    EXPECT_TRUE(junk.ClosedByServer());
  }
  EXPECT_TRUE(Logged("Autobanned for flooding"));
  RawConn transfer(6, app_->TransferPort());
  EXPECT_TRUE(transfer.ClosedByServer());
  RawConn transaction(6, app_->Port());
  EXPECT_TRUE(transaction.ClosedByServer());
  // Others are not affected.
  DownloadWorks(c, 7);
}

// The server folder on a tmpfs of 2 MiB: the free space is small and known.
class SmallDiskTransfers : public HostileTransfers {
 protected:
  void SetUp() override {
    const std::string mountPoint = tmp_ / "srv";
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs at " << mountPoint << " (" << std::strerror(errno)
                   << "); this test needs root and mount rights";
    }
    mounted_ = mountPoint;
    HostileTransfers::SetUp();
  }
  void TearDown() override {
    app_.reset();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    HostileTransfers::TearDown();
  }
  std::string mounted_;
};

TEST_F(SmallDiskTransfers, AResumedUploadPastTheFreeSpaceIsRefusedAndKeepsItsPartialFile) {
  Start();
  TestClient c;
  Connect(c, "up");
  // Fits with the spare room a new upload needs (1.2 MB + 512000 bytes of 2 MiB).
  const std::string content = Pattern(1200000, 8);
  const Bytes stream = Flatten("big.bin", content);
  {
    const TransferReference ref = Upload(c, "big.bin", Uint32(stream.size()));
    TransferConn t;
    ASSERT_TRUE(t.Open(app_->TransferPort()));
    t.Header(ref, Uint32(stream.size()));
    t.Send(stream, 0, 300000);
    ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return fs::file_size(Partial("big.bin")) >= 290000; }, 5000));
  }
  ASSERT_TRUE(UEventLoop::RunUntilFor([&] { return app_->Transfers()->Uploads() == 0; }, 5000));
  const std::uintmax_t held = fs::file_size(Partial("big.bin"));
  // Something else takes most of the disk meanwhile.
  cvtest::WriteFile(files_ + "/filler.bin", std::string(900000, 'f'));

  UFieldData reply;
  Uint32 code = 99;
  ASSERT_TRUE(c.Request(trn::UploadFile, UploadRequest(PathOf({"My Uploads"}), "big.bin", 0, true), &reply, &code));
  ASSERT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
  const Bytes rest = Flatten("big.bin", content, reply.GetField(fld::FileResumeData));
  TransferConn t;
  ASSERT_TRUE(t.Open(app_->TransferPort()));
  t.Header(RefOf(reply), Uint32(rest.size()));
  EXPECT_TRUE(t.WaitClosed());
  EXPECT_TRUE(Logged("Not enough free disk space for upload"));
  EXPECT_EQ(app_->Transfers()->Uploads(), 0u);
  EXPECT_EQ(fs::file_size(Partial("big.bin")), held);

  // With the room back, the same resume goes through.
  fs::remove(files_ + "/filler.bin");
  ASSERT_TRUE(c.Request(trn::UploadFile, UploadRequest(PathOf({"My Uploads"}), "big.bin", 0, true), &reply, &code));
  ASSERT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
  TransferConn again;
  ASSERT_TRUE(again.Open(app_->TransferPort()));
  again.Header(RefOf(reply), Uint32(rest.size()));
  again.Send(rest, 0, rest.size());
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_EQ(cvtest::ReadFile(files_ + "/My Uploads/big.bin"), content);
}

}  // namespace
