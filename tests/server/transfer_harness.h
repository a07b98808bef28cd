// A server application on this thread's real loop with a few folders and accounts, and
// raw transfer connections over loopback, for the transfer tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>

#include "framework/clock.h"
#include "protocol/flatten.h"
#include "protocol/transfer.h"
#include "server/application.h"
#include "server/transfers.h"
#include "server_harness.h"
#include "temp_folder.h"

namespace cvtest {

using namespace cv;

inline Bytes PathOf(std::initializer_list<std::string_view> parts) {
  Bytes b;
  AppendU16(b, Uint16(parts.size()));
  for (std::string_view p : parts) {
    AppendU16(b, 0);
    b.push_back(Uint8(p.size()));
    AppendBytes(b, p.data(), p.size());
  }
  return b;
}

inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  Uint32 x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

inline TransferReference RefOf(const UFieldData& reply) {
  TransferReference ref{};
  ByteView v = reply.GetField(fld::ReferenceNumber);
  if (v.size() == 4) std::copy(v.begin(), v.end(), ref.begin());
  return ref;
}

inline void IgnoreTransport(void*, void*, Uint32, const void*, Uint32) {}

// A raw transfer connection as a client opens it.
class TransferConn {
 public:
  bool Open(Uint16 port) {
    t_.reset(UTransport::New(kTransportTCP));
    UTransport::SetMessageHandler(t_.get(), &IgnoreTransport, nullptr);
    SInternetAddress a = SInternetAddress::Loopback(port);
    UTransport::StartConnect(t_.get(), &a, sizeof a);
    return UEventLoop::RunUntilFor([&] { return UTransport::IsConnected(t_.get()); }, 5000);
  }
  void Header(const TransferReference& ref, Uint32 dataSize, Uint32 magic = kTransferMagic) {
    auto h = EncodeTransferHeader(STransferHeader{ref, dataSize, 0});
    WriteU32(h.data(), magic);
    UTransport::Send(t_.get(), h.data(), Uint32(h.size()));
  }
  void Send(const Bytes& b, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t n = std::min<std::size_t>(to - at, 1 << 20);
      UTransport::Send(t_.get(), b.data() + at, Uint32(n));
      at += n;
      UEventLoop::RunUntilFor([&] { return UTransport::GetUnsentSize(t_.get()) < (4u << 20); }, 5000);
    }
  }
  // Reads until n bytes came or the server closed.
  Bytes Receive(std::size_t n) {
    Bytes got;
    std::vector<Uint8> buf(1 << 16);
    UEventLoop::RunUntilFor(
        [&] {
          for (;;) {
            Uint32 k = UTransport::Receive(t_.get(), buf.data(), Uint32(buf.size()));
            if (k == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + k);
          }
          return got.size() >= n || !UTransport::IsConnected(t_.get());
        },
        20000);
    return got;
  }
  bool WaitClosed(int ms = 5000) {
    return UEventLoop::RunUntilFor([&] { return !UTransport::IsConnected(t_.get()); }, ms);
  }
  bool Connected() const { return UTransport::IsConnected(t_.get()); }
  void Close() { t_.reset(); }

 private:
  TransportPtr t_;
};

inline Bytes Unflatten(const Bytes& stream, Bytes start = {}) {
  Bytes out = std::move(start);
  CUnflattener u(
      [&](Uint64 offset, ByteView b) {
        if (out.size() < offset + b.size()) out.resize(offset + b.size());
        std::copy(b.begin(), b.end(), out.begin() + offset);
      },
      out.size());
  u.Write(ByteView(stream.data(), stream.size()));
  u.Finish();
  return out;
}

inline Bytes Flatten(std::string_view name, const std::string& content, ByteView resume = {}) {
  FlatSource src = [&](Uint64 off, Uint8* buf, std::size_t n) {
    const std::size_t k = std::min<std::size_t>(n, content.size() - std::min<std::size_t>(off, content.size()));
    std::copy_n(content.data() + off, k, buf);
    return k;
  };
  CFlattener f = resume.empty() ? CFlattener(InfoForFile(name), content.size(), src)
                                : CFlattener::FromResume(InfoForFile(name), content.size(), src, resume);
  Bytes out(f.Size(), 0);
  f.Read(out.data(), out.size());
  return out;
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    UTransport::Init();
    srv_ = tmp_ / "srv";
    files_ = srv_ + "/Files";
    std::filesystem::create_directories(files_ + "/My Uploads");
    std::filesystem::create_directories(files_ + "/Public Drop Box/Inner");
    std::filesystem::create_directories(files_ + "/Plain");
    cvtest::WriteFile(files_ + "/small.txt", std::string("hello, world"));
    cvtest::WriteFile(files_ + "/Public Drop Box/hidden.bin", std::string("h"));
    cvtest::WriteFile(files_ + "/Public Drop Box/Inner/open.bin", std::string("o"));
    cvtest::WriteFile(files_ + "/My Uploads/report.doc", std::string("done"));
    settings_.folder = srv_;
    settings_.port = 0;
    settings_.logHook = [this](std::string_view line) { lines_.emplace_back(line); };
    settings_.terminate = [](std::string_view) {};
  }
  void TearDown() override { UClock::SetTestOffset(0); }

  void Start() {
    app_ = std::make_unique<CMyApplication>(settings_);
    app_->Start();
    adminPassword_ = CreateFirstAccounts(app_->Accounts());
    SPrivilegeSet up = GuestPrivileges();
    up.Set(CanUploadFiles);
    app_->Accounts().Create(MakeAccount("up", "Uploader", "pw", up));
  }
  void Connect(TestClient& c, std::string_view who) {
    ASSERT_TRUE(c.Connect(app_->Port()));
    if (who == "admin")
      ASSERT_EQ(c.Login("admin", adminPassword_, "boss"), 0u);
    else if (who == "up")
      ASSERT_EQ(c.Login("up", "pw", "uploader"), 0u);
    else
      ASSERT_EQ(c.Login("", "", "visitor"), 0u);
  }
  static UFieldData DownloadRequest(const Bytes& path, std::string_view name, ByteView resume = {}, int options = 0) {
    UFieldData f;
    f.AddField(fld::FilePath, path);
    f.AddText(fld::FileName, name);
    if (!resume.empty()) f.AddField(fld::FileResumeData, resume);
    if (options) f.AddInteger(fld::FileTransferOptions, Uint32(options));
    return f;
  }
  static UFieldData UploadRequest(const Bytes& path, std::string_view name, Uint32 size, bool resume = false) {
    UFieldData f;
    f.AddText(fld::FileName, name);
    if (resume) f.AddInteger(fld::FileTransferOptions, 1);
    f.AddInteger(fld::TransferSize, size);
    f.AddField(fld::FilePath, path);
    return f;
  }
  // Asks for a download and opens its transfer connection, header sent; the server has
  // not read it yet. The stream's announced size goes to size.
  void OpenDownload(TestClient& c, const UFieldData& request, TransferConn& t, Uint32& size) {
    UFieldData reply;
    Uint32 code = 99;
    ASSERT_TRUE(c.Request(trn::DownloadFile, request, &reply, &code));
    ASSERT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
    size = reply.GetInteger(fld::TransferSize);
    ASSERT_TRUE(t.Open(app_->TransferPort()));
    t.Header(RefOf(reply), 0);
  }
  bool Logged(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  // Runs the loop briefly so that the server takes what is on the wire.
  static void Spin(int ms = 100) {
    UEventLoop::RunUntilFor([] { return false; }, ms);
  }

  TempFolder tmp_;
  std::string srv_, files_;
  SServerSettings settings_;
  std::vector<std::string> lines_;
  std::unique_ptr<CMyApplication> app_;
  std::string adminPassword_;
};

}  // namespace cvtest
