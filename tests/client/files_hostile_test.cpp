// The file browser and transfers against a scripted server that lies: names that try to
// leave the download folder, streams longer or shorter than announced, damaged streams,
// stalls and early closes. The client ends the task with an alert, keeps what it has
// and stays connected. Also the information window's rules about what it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "fake_server.h"
#include "files_fixture.h"
#include "protocol/catalogue.h"
#include "protocol/flatten.h"
#include "tests/server/server_harness.h"

namespace {

using namespace cv;
using namespace cv::client;
using cvtest::FakeServer;
using cvtest::FilesClient;
using cvtest::Pattern;
using cvtest::Slurp;
using cvtest::TempFolder;
namespace fs = std::filesystem;

// The transfer port's end of a scripted server: takes one connection, keeps its 16-byte
// header and what follows, sends a scripted answer and then closes or stays silent.
class TransferPeer {
 public:
  explicit TransferPeer(TransportPtr listener) : listener_(std::move(listener)) {
    UTransport::SetMessageHandler(listener_.get(), &TransferPeer::OnMessage, this);
  }

  // The next connection gets answer once its header is in, then a close (or silence);
  // an upload is cut off after cutAfter bytes.
  void Script(std::string answerBytes, bool close, std::size_t cutAfter = std::string::npos) {
    answer = std::move(answerBytes);
    closeAfterAnswer = close;
    closeAfterReceived = cutAfter;
  }

  std::string answer;
  bool closeAfterAnswer = true;
  std::size_t closeAfterReceived = std::string::npos;
  std::string header, received;

 private:
  static void OnMessage(void* context, void*, Uint32, const void*, Uint32) {
    static_cast<TransferPeer*>(context)->Step();
  }
  void Step() {
    if (TTransport c = UTransport::Accept(listener_.get())) {
      conn_.reset(c);
      UTransport::SetMessageHandler(c, &TransferPeer::OnMessage, this);
      header.clear();
      received.clear();
      answered_ = false;
    }
    if (!conn_) return;
    char buf[65536];
    while (const Uint32 n = UTransport::Receive(conn_.get(), buf, sizeof buf)) {
      std::string_view in(buf, n);
      const std::size_t h = std::min(in.size(), kTransferHeaderSize - header.size());
      header.append(in.substr(0, h));
      received.append(in.substr(h));
    }
    if (header.size() == kTransferHeaderSize && !answered_) {
      answered_ = true;
      if (!answer.empty()) UTransport::Send(conn_.get(), answer.data(), Uint32(answer.size()));
      if (closeAfterAnswer && closeAfterReceived == std::string::npos) UTransport::StartDisconnect(conn_.get());
    }
    if (received.size() >= closeAfterReceived) conn_.reset();
  }

  TransportPtr listener_, conn_;
  bool answered_ = false;
};

// A port P with P + 1 free too: the transaction and transfer ports of the scripted server.
Uint16 PortPair(TransportPtr& transferListener) {
  for (int i = 0; i < 50; ++i) {
    const Uint16 p = cvtest::UnusedPort();
    if (p == 0xFFFF) continue;
    try {
      TransportPtr t(UTransport::New(kTransportTCP));
      SInternetAddress a = SInternetAddress::Any(Uint16(p + 1));
      UTransport::Listen(t.get(), &a, sizeof a);
      transferListener = std::move(t);
      return p;
    } catch (const SError&) {
    }
  }
  return 0;
}

// The stream a sender writes for name with content.
std::string Flattened(std::string_view name, const std::string& content) {
  CFlattener f(InfoForFile(name), content.size(), [&](Uint64 offset, Uint8* buf, std::size_t count) {
    const std::size_t n = std::min<std::size_t>(count, content.size() - std::size_t(offset));
    std::memcpy(buf, content.data() + offset, n);
    return n;
  });
  std::string out(f.Size(), '\0');
  f.Read(reinterpret_cast<Uint8*>(out.data()), out.size());
  return out;
}

Bytes ListEntry(Uint32 type, std::string_view name, Uint32 size) {
  Bytes b(20, 0);
  WriteU32(b.data(), type);
  WriteU32(b.data() + 4, FourCC("dosa"));
  WriteU32(b.data() + 8, size);
  WriteU16(b.data() + 18, Uint16(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    UMessageSys::Clear();
    UTransport::Init();
    TransportPtr listener;
    const Uint16 port = PortPair(listener);
    ASSERT_NE(port, 0);
    server_ = std::make_unique<FakeServer>(port);
    peer_ = std::make_unique<TransferPeer>(std::move(listener));
    server_->answer = [this](const FakeServer::SRequest& r, UFieldData& reply, Uint32& code) {
      if (r.type == trn::GetFileList)
        for (const auto& [name, size] : listing_)
          reply.AddField(fld::FileNameWithInfo, ListEntry(FourCC("BINA"), name, size));
      if (r.type == trn::DownloadFile) {
        const Uint8 ref[4] = {0x11, 0x22, 0x33, 0x44};
        if (withReference_) reply.AddField(fld::ReferenceNumber, ref, 4);
        reply.AddInteger(fld::TransferSize, announced_);
      }
      if (r.type == trn::UploadFile) {
        const Uint8 ref[4] = {0x10, 0x22, 0x33, 0x44};
        reply.AddField(fld::ReferenceNumber, ref, 4);
      }
      if (r.type == trn::GetFileInfo) {
        reply.AddText(fld::FileName, "doc.txt");
        reply.AddText(fld::FileComment, "old comment");
        reply.AddField(fld::FileType, Bytes{'T', 'E', 'X', 'T'});
      }
      (void)code;
    };
    client_ = std::make_unique<FilesClient>(tmp_ / "client");
    ASSERT_TRUE(client_->ConnectAndWait(cvtest::Loopback(port)));
  }
  void TearDown() override { UClock::SetTestOffset(0); }

  void ShowListing(std::vector<std::pair<std::string, Uint32>> items) {
    listing_ = std::move(items);
    if (CMyFolderWin* root = client_->files.RootWindow())
      root->Refresh();
    else
      client_->app.Command(cmdShowFiles);
    ASSERT_TRUE(client_->WaitIdle());
  }

  TempFolder tmp_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<TransferPeer> peer_;
  std::unique_ptr<FilesClient> client_;
  std::vector<std::pair<std::string, Uint32>> listing_;
  Uint32 announced_ = 0;
  bool withReference_ = true;
};

// Everything the client folder holds, as relative paths.
std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

TEST_F(HostileFiles, LyingTransfersEndWithAnAlertKeepWhatArrivedAndStayInTheDownloadFolder) {
  const std::string content = Pattern(200000, 5);
  const std::string good = Flattened("f.bin", content);
  std::string damaged = good;
  damaged[0] = 'X';  // not 'FILP'
  struct Case {
    const char* what;
    std::string serverName;
    std::string stream;          // what the transfer connection sends
    Uint32 announced;            // TransferSize in the reply
    bool close;                  // the server closes after sending (else it stalls)
    std::string localName;       // what lands in the download folder
    bool complete;               // the download finished
    std::size_t partialAtLeast;  // bytes the partial file keeps
  };
  const std::vector<Case> cases = {
      {"escaping name", "../../escape.bin", good, Uint32(good.size()), true, "-.-..-escape.bin", true, 0},
      {"hidden name", ".profile", good, Uint32(good.size()), true, "-profile", true, 0},
      {"closed early", "short.bin", good.substr(0, 100000), Uint32(good.size()), true, "short.bin.cpf", false, 90000},
      {"more than announced", "long.bin", good, Uint32(good.size() - 10), true, "long.bin.cpf", false, 0},
      {"damaged stream", "bad.bin", damaged, Uint32(damaged.size()), true, "", false, 0},
      {"stalled", "stall.bin", good.substr(0, 100000), Uint32(good.size()), false, "stall.bin.cpf", false, 90000},
  };
  const std::string clientFolder = client_->app.Folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShowListing({{c.serverName, 200000}});
    client_->views.shell.alerts.clear();
    announced_ = c.announced;
    peer_->Script(c.stream, c.close);
    client_->files.RootWindow()->Download(c.serverName);
    if (!c.close) {
      ASSERT_TRUE(client_->WaitFor([&] {
        for (CMyTask* t : client_->app.Tasks())
          if (auto* d = dynamic_cast<CMyDownloadFileTask*>(t); d && d->Received() >= 100000) return true;
        return false;
      }));
      UClock::Advance(Int64(kTransferStallSeconds + 1) * 1000);
    }
    ASSERT_TRUE(client_->WaitIdle(10000));
    EXPECT_TRUE(client_->app.IsConnected());
    if (c.complete) {
      EXPECT_TRUE(client_->views.shell.alerts.empty());
      EXPECT_TRUE(Slurp(client_->DownloadPath(c.localName)) == content);
    } else {
      EXPECT_FALSE(client_->views.shell.alerts.empty());
      if (!c.localName.empty()) {
        ASSERT_TRUE(fs::exists(client_->DownloadPath(c.localName)));
        EXPECT_GE(fs::file_size(client_->DownloadPath(c.localName)), c.partialAtLeast);
      }
    }
    // Nothing beside the download folder and the settings.
    for (const std::string& p : Tree(clientFolder))
      EXPECT_TRUE(p == "Downloads" || p.rfind("Downloads/", 0) == 0 || p == "Corvane Prefs") << p;
    EXPECT_FALSE(fs::exists(fs::path(clientFolder).parent_path() / "escape.bin"));
  }
  EXPECT_FALSE(client_->views.shell.FindAlert(kAlertTransferLost) == nullptr);
}

TEST_F(HostileFiles, AReplyWithoutAReferenceAndAnUploadCutOffEndTheirTasks) {
  ShowListing({{"x.bin", 10}});
  withReference_ = false;
  announced_ = 100;
  client_->files.RootWindow()->Download("x.bin");
  ASSERT_TRUE(client_->WaitIdle());
  EXPECT_FALSE(client_->views.shell.alerts.empty());
  EXPECT_TRUE(client_->app.IsConnected());

  // The server stops taking an upload after 1000 bytes.
  client_->views.shell.alerts.clear();
  const std::string local = tmp_ / "up.bin";
  // Big enough that the client still has bytes to send when the server hangs up.
  cvtest::WriteFile(local, Pattern(16 * 1024 * 1024));
  peer_->Script("", true, 1000);
  client_->files.RootWindow()->Upload({local});
  ASSERT_TRUE(client_->WaitIdle(10000));
  EXPECT_NE(client_->views.shell.FindAlert(kAlertTransferLost), nullptr);
  EXPECT_TRUE(client_->app.IsConnected());

  // A local file that is gone before its bytes are read: an error, no crash.
  client_->views.shell.alerts.clear();
  peer_->Script("", true);
  auto& task = client_->app.StartTask<CMyUploadFileTask>(std::vector<std::string>{}, local, false, false);
  (void)task;
  fs::resize_file(local, 10);
  ASSERT_TRUE(client_->WaitIdle(10000));
  EXPECT_FALSE(client_->views.shell.alerts.empty());
  EXPECT_TRUE(client_->app.IsConnected());
}

TEST_F(HostileFiles, TheInfoWindowSendsOnlyWhatWasEditedAndAnEmptyCommentAsOneZeroByte) {
  ShowListing({{"doc.txt", 10}});
  struct Case {
    const char* what;
    std::string name, comment;
    bool nameEdited, commentEdited;
    bool sendsName, sendsComment;
    std::string sentComment;
  };
  const std::vector<Case> cases = {
      {"nothing edited", "doc.txt", "old comment", false, false, false, false, ""},
      {"renamed", "new.txt", "old comment", true, false, true, false, ""},
      {"comment changed", "doc.txt", "fresh", false, true, false, true, "fresh"},
      {"comment cleared", "doc.txt", "", false, true, false, true, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->files.RootWindow()->GetInfo("doc.txt");
    ASSERT_TRUE(client_->WaitIdle());
    auto info = client_->filesShell.infos.back();
    info->name = c.name;
    info->comment = c.comment;
    info->nameEdited = c.nameEdited;
    info->commentEdited = c.commentEdited;
    server_->requests.clear();
    client_->files.InfoWindows().back()->Save();
    ASSERT_TRUE(client_->WaitIdle());
    ASSERT_FALSE(server_->requests.empty());
    const auto& set = server_->requests.front();
    ASSERT_EQ(set.type, trn::SetFileInfo);
    EXPECT_EQ(set.fields.GetText(fld::FileName), "doc.txt");
    EXPECT_EQ(set.fields.GetFieldSize(fld::FileNewName) > 0, c.sendsName);
    EXPECT_EQ(set.fields.GetFieldSize(fld::FileComment) > 0, c.sendsComment);
    if (c.sendsName) {
      EXPECT_EQ(set.fields.GetText(fld::FileNewName), c.name);
    }
    if (c.sendsComment) {
      EXPECT_EQ(set.fields.GetText(fld::FileComment), c.sentComment);
    }
  }
}

}  // namespace
