// The server's windows on a real server in this process (free loopback port, temporary
// folder), with raw clients over loopback, everything on Qt's loop.
#include "toolkit/server/server_windows.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "framework/random.h"
#include "protocol/catalogue.h"
#include "qt_harness.h"
#include "server/application.h"
#include "server/prefs.h"
#include "tests/server/server_harness.h"
#include "tests/server/temp_folder.h"
#include "toolkit/media.h"
#include "toolkit/qttext.h"

namespace {

using namespace cv;
using cvtest::TempFolder;
using cvtest::TestClient;

// Shared bound in milliseconds for every wait in these tests;
// OptionsAtStartComeBeforeTheServerListens also uses it as the delay before it force-closes a
// modal window that is still open.
constexpr int kWaitMs = 10000;

// Gives the condition and the shared bound to UEventLoop::RunUntilFor, so every wait is limited to
// kWaitMs, and returns what that call returns.
bool Until(const std::function<bool()>& done) { return UEventLoop::RunUntilFor(done, kWaitMs); }

// The label is matched against the button's object name, not its text. A failed ASSERT here
// returns only from this helper, so the calling test keeps running after the failure is recorded.
void Click(QWidget* window, const char* label) {
  ASSERT_NE(window, nullptr);
  auto* b = window->findChild<QPushButton*>(label);
  ASSERT_NE(b, nullptr) << label;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Uses EXPECT rather than ASSERT so it can return a value: a missing child is recorded as a
// failure and still comes back as null, so a caller that must stop has to check it, as the
// broadcast test does.
template <typename T>
T* Child(QWidget* window, const char* name) {
  T* w = window ? window->findChild<T*>(name) : nullptr;
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Saves the widget's grab as name.png in the screenshot folder.
void Picture(QWidget* w, const std::string& name) {
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->grab().save(QString::fromStdString(cvtest::ScreenshotFolder() + "/" + name + ".png")));
}

// A server with its windows, started the way corvane-server starts it.
class ServerWindows : public cvtest::QtLoopTest {
 protected:
  // Replaces the beeper and the sound player with counters, so tests can count beeps and record
  // sound ids.
  void SetUp() override {
    QtLoopTest::SetUp();
    USound::SetBeeper([this] { ++beeps; });
    USound::SetPlayer([this](Int16 id, const Bytes&) { sounds.push_back(id); });
  }
  // The hooks set in SetUp capture this, so they are reset to null before the fixture is
  // destroyed. The windows are detached before the application is reset, the same order Stop uses.
  void TearDown() override {
    if (windows) windows->Detach();
    app.reset();
    windows.reset();
    USound::SetBeeper(nullptr);
    USound::SetPlayer(nullptr);
    QtLoopTest::TearDown();
  }

  // Port 0 asks for a free port, which app->Port() reports later. terminate does nothing, so a
  // quit leaves the process running and the fixture can still inspect it. The windows attach
  // before the application exists. With optionsFirst the Options window comes up inside Start,
  // before the server listens. Start may be called again after Stop on the same folder, and then
  // the saved preferences come back.
  void Start(bool optionsFirst = false) {
    windows = std::make_unique<CMyServerWindows>();
    SServerSettings s;
    s.folder = folder.Path();
    s.resourceFolder = CORVANE_BIN_DIR;
    s.port = 0;
    s.terminate = [](std::string_view) {};
    windows->Attach(s);
    windows->SetOptionsAtStart([optionsFirst] { return optionsFirst; });
    app = std::make_unique<CMyApplication>(s);
    app->Start();
    CreateFirstAccounts(app->Accounts());
  }
  // The windows go before their application.
  void Stop() {
    windows->Detach();
    app.reset();
  }

  TempFolder folder;
  std::unique_ptr<CMyServerWindows> windows;
  std::unique_ptr<CMyApplication> app;
  int beeps = 0;
  std::vector<Int16> sounds;
};

TEST_F(ServerWindows, StatisticsAndLogFollowARawClient) {
  Start();
  EXPECT_TRUE(windows->MainWindow()->isVisible());
  EXPECT_EQ(windows->MainWindow()->windowTitle(), "Corvane Server");
  EXPECT_TRUE(windows->LogWindow()->isVisible());
  EXPECT_TRUE(windows->StatsWindow()->isVisible());
  EXPECT_TRUE(windows->LogText().contains("Corvane Server started"));
  EXPECT_EQ(windows->StatText(statConnected), "0");
  EXPECT_FALSE(windows->SinceText().isEmpty());

  {
    // The client lives only in this block. Leaving the block closes it, so "connected" drops back
    // to 0 while the peak and the total stay at 1.
    TestClient client;
    ASSERT_TRUE(client.Connect(app->Port()));
    EXPECT_TRUE(Until([&] { return windows->StatText(statConnected) == "1"; }));
    EXPECT_EQ(windows->StatText(statPeak), "1");
    EXPECT_EQ(windows->StatText(statConnectionCount), "1");
    EXPECT_TRUE(Until([&] { return windows->LogText().contains("Connection established"); }));
    Picture(windows->StatsWindow(), "server-statistics");
  }
  EXPECT_TRUE(Until([&] { return windows->StatText(statConnected) == "0"; }));
  EXPECT_EQ(windows->StatText(statPeak), "1");
  EXPECT_EQ(windows->StatText(statConnectionCount), "1");
  EXPECT_TRUE(windows->LogText().contains("Connection closed"));
  // "Play Sounds" is on by default: connected and left.
  EXPECT_TRUE(Until([&] { return sounds.size() >= 2; }));
  Picture(windows->MainWindow(), "server-main");
  Picture(windows->LogWindow(), "server-log");
  Stop();
}

TEST_F(ServerWindows, BytesFromClientsShowInTheLogWindowAsOneLineEach) {
  Start();
  // A file name with CR, LF and a tab, all controlled by the client, which the download request
  // below names.
  cvtest::WriteFile(folder.Path() + "/Files/evil\r\nForged line\t.txt", std::string("x"));
  TestClient odd;
  // A handshake with control characters in its FourCC and version 9 is refused. The log line it
  // leaves is checked below for "X9)" on the same line as "Incompatible version".
  EXPECT_FALSE(odd.Connect(app->Port(), FourCC("\r\n\tX"), 9));
  TestClient guest;
  ASSERT_TRUE(guest.Connect(app->Port()));
  ASSERT_EQ(guest.Login("guest", ""), 0u);
  UFieldData request;
  Bytes root;
  // The path field holds a single 16-bit zero; the file name carries the control characters.
  AppendU16(root, 0);
  request.AddField(fld::FilePath, root);
  request.AddText(fld::FileName, "evil\r\nForged line\t.txt");
  // Starts away from 0, so the check below proves that Request wrote the result code.
  Uint32 code = 99;
  ASSERT_TRUE(guest.Request(trn::DownloadFile, request, nullptr, &code));
  ASSERT_EQ(code, 0u);
  ASSERT_TRUE(Until([&] { return windows->LogText().contains("Forged line"); }));
  // CR, LF and the Unicode paragraph separator all count as line breaks. Each line holding "Forged
  // line" must also say "Download", so the file name did not start a line of its own, and no line
  // may keep a tab.
  const QStringList lines = windows->LogText().split(QRegularExpression("[\r\n\u2029]"));
  for (const QString& l : lines) {
    if (l.contains("Forged line")) {
      EXPECT_TRUE(l.contains("Download")) << l.toStdString();
    }
    if (l.contains("Incompatible version")) {
      EXPECT_TRUE(l.contains("X9)")) << l.toStdString();
    }
    EXPECT_FALSE(l.contains('\t')) << l.toStdString();
  }
  Stop();
}

TEST_F(ServerWindows, BroadcastReachesALoggedInClient) {
  Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(app->Port()));
  ASSERT_EQ(client.Login("guest", ""), 0u);

  Click(windows->MainWindow(), "Broadcast");
  QWidget* w = windows->BroadcastWindow();
  ASSERT_TRUE(w->isVisible());
  auto* text = Child<QPlainTextEdit>(w, "message");
  ASSERT_NE(text, nullptr);
  text->setPlainText(QString::fromUtf8("Caf\u00E9 closes \u2013 \u201Csoon\u201D\nbye \u0142"));
  Picture(w, "server-broadcast");
  Click(w, "Send");
  EXPECT_FALSE(w->isVisible());

  std::optional<cvtest::SPush> push = client.WaitPush(trn::ServerMessage);
  ASSERT_TRUE(push);
  // Each non-ASCII character arrives as a single byte, the newline arrives as CR, and ł arrives as
  // plain l.
  EXPECT_EQ(push->fields.GetText(fld::Data), "Caf\x8E closes \xD0 \xD2soon\xD3\rbye l");
  Stop();
}

TEST_F(ServerWindows, OptionsSaveWritesThePreferences) {
  Start();
  windows->MainWindow()->setGeometry(110, 120, 300, 180);
  windows->StatsWindow()->hide();
  Click(windows->MainWindow(), "Options");
  QWidget* w = windows->OptionsWindow();
  ASSERT_TRUE(w->isVisible());
  // A fresh folder shows the default port.
  EXPECT_EQ(Child<QLineEdit>(w, "port")->text(), "5500");
  Child<QLineEdit>(w, "name")->setText("Test Server");
  Child<QLineEdit>(w, "description")->setText(QString::fromUtf8("A \u201Cplace\u201D"));
  Child<QLineEdit>(w, "maxDownloads")->setText("0");
  Child<QLineEdit>(w, "trackerAddress2")->setText("127.0.0.1:6000");
  Child<QCheckBox>(w, "List with Corvane Trackers:")->setChecked(true);
  Child<QCheckBox>(w, "Log Connects to file")->setChecked(true);
  Child<QCheckBox>(w, "Play Sounds")->setChecked(false);
  Picture(w, "server-options");
  Click(w, "Save");
  EXPECT_FALSE(w->isVisible());

  URandom random;
  SServerPrefs saved = LoadServerPrefs(folder.Path(), random);
  EXPECT_EQ(saved.serverName, "Test Server");
  EXPECT_EQ(saved.serverDescription, "A \xD2place\xD3");
  EXPECT_EQ(saved.maxDownloads, 1);  // 0 becomes 1
  EXPECT_EQ(saved.trackers[1].address, "127.0.0.1:6000");
  EXPECT_EQ(saved.options & (optRegisterWithTrackers | optLogConnects | optPlaySounds),
            Uint32(optRegisterWithTrackers | optLogConnects));
  EXPECT_TRUE(app->TrackerTimerRunning());
  // The windows' places go with every save.
  EXPECT_EQ(saved.mainFrame, (SFrame{110, 120, 410, 300}));
  // The statistics window was hidden before saving, so only the main and log bits remain.
  EXPECT_EQ(saved.visibility, Uint16(visMainWindow | visLogWindow));

  // Cancel changes nothing.
  Click(windows->MainWindow(), "Options");
  Child<QLineEdit>(w, "name")->setText("Other");
  // Escape dismisses the window without saving, so the name stays as saved before.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(LoadServerPrefs(folder.Path(), random).serverName, "Test Server");
  Stop();
}

TEST_F(ServerWindows, OptionsAtStartComeBeforeTheServerListens) {
  // Starts true so the check fails if the queued lambda never runs.
  bool listeningMeanwhile = true;
  // The operator changes the port while the window is up, then saves.
  QTimer::singleShot(0, [&] {
    QWidget* w = windows->OptionsWindow();
    ASSERT_TRUE(w && w->isVisible() && w->isModal());
    listeningMeanwhile = app->Port() != 0;
    Child<QLineEdit>(w, "name")->setText("Early");
    Click(w, "Save");
  });
  // A fallback that closes any modal window still open after kWaitMs, so a Save that fails cannot
  // hang the test.
  QTimer::singleShot(kWaitMs, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  Start(true);
  EXPECT_FALSE(listeningMeanwhile);
  EXPECT_FALSE(windows->OptionsWindow()->isVisible());
  EXPECT_EQ(app->Prefs().serverName, "Early");
  EXPECT_NE(app->Port(), 0);
  TestClient client;
  EXPECT_TRUE(client.Connect(app->Port()));
  Stop();
}

TEST_F(ServerWindows, QuitWithNobodyConnectedQuitsAndWindowsComeBackWhereTheyWere) {
  Start();
  windows->LogWindow()->setGeometry(400, 90, 500, 250);
  windows->StatsWindow()->hide();
  // With nobody connected, Quit takes effect at once: no quit window and no beep.
  Click(windows->MainWindow(), "Quit");
  EXPECT_TRUE(app->IsQuitting());
  EXPECT_FALSE(windows->QuitWindow()->isVisible());
  EXPECT_EQ(beeps, 0);
  Stop();

  // The same folder again: the log window's geometry and the hidden statistics window come back
  // from the preferences saved on quit.
  Start();
  EXPECT_EQ(windows->LogWindow()->geometry(), QRect(400, 90, 500, 250));
  EXPECT_TRUE(windows->LogWindow()->isVisible());
  EXPECT_FALSE(windows->StatsWindow()->isVisible());
  Stop();
}

TEST_F(ServerWindows, PoliteQuitTellsClientsAndEndsWhenTheyHaveGone) {
  Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(app->Port()));
  ASSERT_EQ(client.Login("guest", ""), 0u);
  ASSERT_TRUE(Until([&] { return windows->StatText(statConnected) == "1"; }));

  // Closing the main window asks first while somebody is connected.
  windows->MainWindow()->close();
  QWidget* quit = windows->QuitWindow();
  ASSERT_TRUE(quit->isVisible());
  // Asking whether to quit beeps once.
  EXPECT_EQ(beeps, 1);
  EXPECT_FALSE(app->IsQuitting());
  Picture(quit, "server-quit");
  Child<QLineEdit>(quit, "message")->setText("Back in five minutes");
  Click(quit, "Polite Quit");
  EXPECT_FALSE(quit->isVisible());
  EXPECT_TRUE(windows->QuittingWindow()->isVisible());
  Picture(windows->QuittingWindow(), "server-quitting");

  std::optional<cvtest::SPush> notice = client.WaitPush(trn::DisconnectMessage);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->fields.GetText(fld::Data), "Back in five minutes");
  // The quit waits until the client is gone; closing the client ends the server.
  EXPECT_FALSE(app->IsQuitting());
  client.Close();
  EXPECT_TRUE(Until([&] { return app->IsQuitting(); }));
  Stop();
}

TEST_F(ServerWindows, QuitWindowCancelKeepsTheServerRunning) {
  Start();
  TestClient client;
  ASSERT_TRUE(client.Connect(app->Port()));
  ASSERT_TRUE(Until([&] { return windows->StatText(statConnected) == "1"; }));
  Click(windows->MainWindow(), "Quit");
  ASSERT_TRUE(windows->QuitWindow()->isVisible());
  Click(windows->QuitWindow(), "Cancel");
  EXPECT_FALSE(windows->QuitWindow()->isVisible());
  EXPECT_FALSE(app->IsQuitting());
  Click(windows->MainWindow(), "Quit");
  // "Quit Now" quits even with the client still connected.
  Click(windows->QuitWindow(), "Quit Now");
  EXPECT_TRUE(app->IsQuitting());
  Stop();
}

}  // namespace
