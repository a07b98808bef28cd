// Bytes from clients that would forge log lines (line ends, tabs, other control bytes in
// handshake codes, file names and chat), sent to the corvane-server program: its
// diagnostic output and its log files show each event as one line with its own fields.
#include <sstream>

#include "framework/random.h"
#include "server/prefs.h"
#include "server_harness.h"
#include "temp_folder.h"

namespace {

using namespace cv;
using cvtest::TestClient;

std::vector<std::string> Lines(const std::string& text, char end) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, end);) out.push_back(line);
  return out;
}

Bytes PathOfRoot() {
  Bytes b;
  AppendU16(b, 0);
  return b;
}

// The one line of lines that holds text; fails when none does.
std::string LineWith(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return l;
  ADD_FAILURE() << "no line holds " << text;
  return {};
}

TEST(LogForging, ClientBytesReachTheDiagnosticOutputAndTheLogFilesAsOneLine) {
  UTransport::Init();
  cvtest::TempFolder tmp;
  const std::string dir = tmp / "srv";
  std::filesystem::create_directories(dir + "/Files");
  const std::string evilName = "evil\r\nJan 1 10:00:00 admin Login successful\t\x1b[2J.txt";
  cvtest::WriteFile(dir + "/Files/" + evilName, std::string("payload"));
  URandom random;
  SServerPrefs prefs = LoadServerPrefs(dir, random);
  prefs.options |= optLogDownloads | optLogConnects;
  SaveServerPrefs(dir, prefs);
  cvtest::ServerProcess server;
  ASSERT_TRUE(server.StartServer(dir)) << server.Stderr();

  // A handshake whose protocol code is a line end and a tab.
  TestClient odd;
  EXPECT_FALSE(odd.Connect(server.Port(), FourCC("\r\n\tX"), 9));

  TestClient guest;
  ASSERT_TRUE(guest.Connect(server.Port()));
  ASSERT_EQ(guest.Login("", "", "visitor"), 0u);
  UFieldData request, reply;
  request.AddField(fld::FilePath, PathOfRoot());
  request.AddText(fld::FileName, evilName);
  Uint32 code = 99;
  ASSERT_TRUE(guest.Request(trn::DownloadFile, request, &reply, &code));
  ASSERT_EQ(code, 0u) << reply.GetText(fld::ErrorText);
  UFieldData chat;
  chat.AddText(fld::Data, "hello\r\nJan 1 10:00:00 admin Disconnect \xD2guest\xD3");
  guest.Post(trn::SendChat, chat);
  ASSERT_TRUE(guest.Request(trn::GetOnlineUsers, {}));

  std::vector<std::string> err;
  for (int i = 0; i < 500; ++i) {
    err = Lines(server.Stderr(), '\n');
    if (server.Stderr().find("Download \xD2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string handshake = LineWith(err, "Incompatible version");
  EXPECT_NE(handshake.find("X9)"), std::string::npos) << handshake;
  const std::string download = LineWith(err, "Download \xD2");
  EXPECT_NE(download.find("admin Login successful"), std::string::npos) << download;
  EXPECT_NE(download.find(".txt\xD3"), std::string::npos) << download;
  // Nothing a client sent starts a line of its own.
  for (const std::string& l : err) {
    EXPECT_FALSE(l.starts_with("Jan 1")) << l;
    EXPECT_EQ(l.find_first_of("\r\t\x1b"), std::string::npos) << l;
  }

  // The download record has its five fields, and nothing else follows it.
  const std::vector<std::string> records = Lines(cvtest::ReadFile(dir + "/Download Log.txt"), '\r');
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "Date/time\tAddress\tAccount\tName\tFile Name");
  const std::vector<std::string> fields = Lines(records[1], '\t');
  ASSERT_EQ(fields.size(), 5u) << records[1];
  EXPECT_EQ(fields[2], "guest");
  EXPECT_EQ(fields[4], "evil  Jan 1 10:00:00 admin Login successful  [2J.txt");
  EXPECT_EQ(records[1].find('\n'), std::string::npos);
  EXPECT_EQ(Lines(cvtest::ReadFile(dir + "/Connect Log.txt"), '\r').size(), 2u);
}

}  // namespace
