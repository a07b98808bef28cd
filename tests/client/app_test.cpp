// The client application without a server: tasks and their rows, the cleanup timer, the
// stop button, alerts and the error report, commands, documents and the command line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "client/application.h"
#include "client/news.h"
#include "client_fixture.h"
#include "framework/places.h"
#include "framework/resources.h"
#include "protocol/catalogue.h"

namespace {

using namespace cv;
using namespace cv::client;
using cvtest::TempFolder;
using cvtest::TestClientApp;

// A task that finishes on its first pass, or raises the error it was given.
class StepTask : public CMyTask {
 public:
  // The default SError(0, 0) has class 0, which Process treats as no failure. With finishAtOnce
  // false the task stays unfinished after each pass, so the event loop keeps calling it.
  StepTask(CMyApplication& app, std::string_view title, bool finishAtOnce = true, SError fail = SError(0, 0))
      : CMyTask(app, title), finishAtOnce_(finishAtOnce), fail_(fail) {}
  // runs counts every pass, including one that throws. A test can then check that a finished task
  // is never processed again and that a failing task did run before it went.
  void Process() override {
    ++runs;
    // The throw comes before Finish, so a failing task never reaches the finished state. The
    // application has to catch the error, report it and destroy the task.
    if (fail_.errClass != 0) throw fail_;
    if (finishAtOnce_) Finish();
  }
  // Only counts calls, so a test can see that StartTaskNow reaches the task without the task doing
  // any work.
  void StartNow() override { ++startNowCalls; }
  int runs = 0;
  int startNowCalls = 0;

 private:
  bool finishAtOnce_;
  SError fail_;
};

class ClientApp : public ::testing::Test {
 protected:
  // The message system is cleared before and after each test, so messages queued by one test are
  // not delivered in the next. The transport is initialized before any TestClientApp can open a
  // connection.
  void SetUp() override {
    UMessageSys::Clear();
    UTransport::Init();
  }
  void TearDown() override { UMessageSys::Clear(); }
  TempFolder tmp_;
};

// A fresh start shows the five saved windows in this order. Their titles carry no server name, and
// no connection exists yet.
TEST_F(ClientApp, StartShowsTheSavedWindowsWithPlainTitlesAndTheDisconnectedToolbar) {
  TestClientApp c(tmp_.Path());
  auto& shell = c.views.shell;
  EXPECT_EQ(shell.shown, (std::vector<EMyWindow>{winToolbar, winTasks, winNews, winChat, winOnlineUsers}));
  EXPECT_EQ(shell.Title(winChat), "Chat");
  EXPECT_EQ(shell.Title(winTasks), "Tasks");
  EXPECT_EQ(shell.Title(winNews), "News");
  EXPECT_EQ(c.views.toolbar.Look(), EMyToolbarLook::Disconnected);
  EXPECT_FALSE(c.app.IsConnected());
  EXPECT_EQ(c.app.Connection(), nullptr);
}

// FrozenClock keeps time still except through UClock::Advance, so the 500 ms cleanup timer can be
// traced exactly. A finishes at 0, and B finishes at 300 and restarts the timer. Nothing goes at
// 799, and both rows go together at 800.
TEST_F(ClientApp, FinishedTasksGoTogetherAtOneCleanupTick500MsAfterTheLastFinish) {
  cvtest::FrozenClock clock;
  TestClientApp c(tmp_.Path());
  auto& rows = c.views.tasks;
  auto& a = c.app.StartTask<StepTask>("first");
  const Uint32 idA = a.Id();
  // A new task's row starts at 0 of 0 with its title.
  EXPECT_EQ(rows.rows.at(idA), (SMyTaskRow{0, 0, "first"}));
  UEventLoop::RunUntilIdle();
  EXPECT_TRUE(a.IsFinished());
  // Maximum 0 at the finish: the row shows full.
  EXPECT_EQ(rows.rows.at(idA), (SMyTaskRow{100, 100, "first"}));
  UClock::Advance(300);
  UEventLoop::RunUntilIdle();
  auto& b = c.app.StartTask<StepTask>("second");
  const Uint32 idB = b.Id();
  UEventLoop::RunUntilIdle();
  // This brings the clock to 799 ms, one short of 500 ms after B's finish.
  UClock::Advance(499);
  UEventLoop::RunUntilIdle();
  EXPECT_EQ(rows.rows.size(), 2u) << "the second finish restarted the timer";
  EXPECT_EQ(a.runs, 1) << "a finished task is not processed again";
  // The 500th ms after B's finish fires the timer. Both tasks are destroyed, not only the later
  // one.
  UClock::Advance(1);
  UEventLoop::RunUntilIdle();
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_TRUE(c.app.Tasks().empty());
  EXPECT_EQ(c.app.FindTask(idA), nullptr);
  EXPECT_EQ(c.app.FindTask(idB), nullptr);
}

// "waiting" never finishes because finishAtOnce is false, while "done" finishes on its first pass.
// StopTask is thus given one unfinished id, one finished id and one unknown id.
TEST_F(ClientApp, StopButtonDestroysAnUnfinishedTaskAndIgnoresFinishedOrUnknownOnes) {
  cvtest::FrozenClock clock;
  TestClientApp c(tmp_.Path());
  auto& waiting = c.app.StartTask<StepTask>("waiting", false);
  auto& done = c.app.StartTask<StepTask>("done");
  const Uint32 waitingId = waiting.Id(), doneId = done.Id();
  UEventLoop::RunUntilIdle();
  c.app.StartTaskNow(waitingId);
  EXPECT_EQ(waiting.startNowCalls, 1);
  c.app.StopTask(doneId);
  // 9999 names no task, and the call must do nothing rather than fail.
  c.app.StopTask(9999);
  EXPECT_NE(c.app.FindTask(doneId), nullptr) << "stopping a finished task does nothing";
  // Stopping an unfinished task removes the task and its row at once, without waiting for the
  // cleanup timer.
  c.app.StopTask(waitingId);
  EXPECT_EQ(c.app.FindTask(waitingId), nullptr);
  EXPECT_FALSE(c.views.tasks.rows.count(waitingId));
  EXPECT_TRUE(c.views.tasks.rows.count(doneId));
  // Running the loop after the stop shows that stopping starts no connection.
  UEventLoop::RunUntilIdle();
  EXPECT_FALSE(c.app.IsConnected());
}

TEST_F(ClientApp, AFailingTaskIsReportedAndDestroyedWhileTheOthersGoOn) {
  TestClientApp c(tmp_.Path());
  // bad throws on its first pass while good keeps running unfinished. After destroying bad, the
  // loop must go on to good.
  auto& bad = c.app.StartTask<StepTask>("bad", false, SError(errClassFiles, errDiskFull));
  auto& good = c.app.StartTask<StepTask>("good", false);
  const Uint32 badId = bad.Id();
  UEventLoop::RunUntilIdle();
  EXPECT_EQ(c.app.FindTask(badId), nullptr);
  EXPECT_GE(good.runs, 1);
  ASSERT_EQ(c.views.shell.alerts.size(), 1u);
  EXPECT_EQ(c.views.shell.alerts[0].title, "ERROR");
  // The alert text holds the error's description, an empty line and the ID line. The check finds
  // that sequence anywhere in the text.
  EXPECT_NE(c.views.shell.alerts[0].text.find("The disk is full.\r\rID 4/101"), std::string::npos)
      << c.views.shell.alerts[0].text;
}

TEST_F(ClientApp, ErrorReportSilentNetworkAndOther) {
  TestClientApp c(tmp_.Path());
  auto& shell = c.views.shell;
  SError silent(errClassNetwork, errRefused);
  // flagSilent suppresses both the alert and the sound, although a refused connection otherwise
  // gets both.
  silent.flags = SError::flagSilent;
  c.app.Error(silent);
  EXPECT_TRUE(shell.alerts.empty());
  EXPECT_TRUE(shell.sounds.empty());

  // Network errors get their own numbered alert, title and wording instead of the generic ERROR
  // alert, and they play the error sound.
  c.app.Error(SError(errClassNetwork, errRefused));
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].id, kAlertNetworkError);
  EXPECT_EQ(shell.alerts[0].title, "Network Error");
  EXPECT_EQ(shell.alerts[0].text, "The connection was refused.  The server may not be running.");
  EXPECT_EQ(shell.sounds, (std::vector<Int16>{kSoundError}));

  // Clearing sndError mutes only the error sound. Clearing sndOn mutes every sound, as the
  // PlaySound call with the news flag shows.
  c.app.Prefs().soundFlags = kAllSounds & ~sndError;
  c.app.Error(SError(errClassNetwork, errTimedOut));
  EXPECT_EQ(shell.sounds.size(), 1u) << "the error sound is off";
  c.app.Prefs().soundFlags = kAllSounds & ~sndOn;
  c.app.PlaySound(kSoundNews, sndNews);
  EXPECT_EQ(shell.sounds.size(), 1u) << "all sounds are off";

  // Any other class gives the generic ERROR alert, whose text starts with the description and
  // carries the ID line.
  c.app.Error(SError(errClassGeneral, errBadFormat));
  EXPECT_EQ(shell.alerts.back().title, "ERROR");
  EXPECT_EQ(shell.alerts.back().text.substr(0, 13), "The data is d");
  EXPECT_NE(shell.alerts.back().text.find("\r\rID 1/8"), std::string::npos);
}

TEST_F(ClientApp, NumberedAlertsComeFromTheResourceFileElseFromBuiltInWording) {
  {
    // A started app has its resource file open. Alert 140 therefore fills its argument into the
    // stored template and takes its buttons and question kind from there.
    TestClientApp c(tmp_.Path());
    c.app.ShowAlert(kAlertDisconnected, "Bye now.");
    c.app.ShowAlert(140, "notes.txt");
    auto& alerts = c.views.shell.alerts;
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, "Disconnected");
    EXPECT_EQ(alerts[0].text, "The server has disconnected you:\r\rBye now.");
    EXPECT_EQ(alerts[1].text, "Are you sure you want to delete the file \xD2notes.txt\xD3?  This cannot be undone.");
    EXPECT_EQ(alerts[1].buttons, (std::vector<std::string>{"Delete", "Cancel"}));
    EXPECT_EQ(alerts[1].kind, SMyAlert::kindQuestion);
  }
  // Not started: no resource file is open, the built-in texts serve.
  TestClientApp bare(tmp_.Path(), false);
  // The false argument leaves the app unstarted, so no resource file is current and ShowAlert
  // falls back on built-in wording.
  ASSERT_EQ(URez::Current(), nullptr);
  bare.app.ShowAlert(kAlertDisconnected, "Bye now.");
  bare.app.ShowAlert(kAlertConnectionLost);
  // 151 has no built-in wording, so the argument alone becomes the text.
  bare.app.ShowAlert(151, "x");
  auto& alerts = bare.views.shell.alerts;
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].text, "The server has disconnected you:\r\rBye now.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(alerts[1].title, "Connection Lost");
  EXPECT_EQ(alerts[2].text, "x");
}

TEST_F(ClientApp, AlertTemplatesWithOtherConversionsAreShownAsTheyAre) {
  // Template 151 uses %d, which is not filled, so its message is shown untouched. Template 152 has
  // only %% and %#s, so %% becomes one percent sign and each %#s gets the same argument.
  SAlertTemplate odd;
  odd.title = "Odd";
  odd.message = "value %d of %#s";
  // The in-memory resource file holds the two templates, and the unstarted app reads them from it.
  // The file is disposed only after both alerts are shown.
  TRezFile rez = URez::NewInMemory();
  URez::AddItem(rez, rezAlert, SRezItem{151, 0, odd.Flatten()}, false);
  odd.message = "100%% of %#s and %#s";
  URez::AddItem(rez, rezAlert, SRezItem{152, 0, odd.Flatten()}, false);
  TestClientApp c(tmp_.Path(), false);
  c.app.ShowAlert(151, "x");
  c.app.ShowAlert(152, "y");
  URez::Dispose(rez);
  EXPECT_EQ(c.views.shell.alerts[0].text, "value %d of %#s");
  EXPECT_EQ(c.views.shell.alerts[1].text, "100% of y and y");
}

TEST_F(ClientApp, CheckReplyShowsTheServerTextAndRaisesSilentlyOnlyWhenOneWasShown) {
  TestClientApp c(tmp_.Path());
  UFieldData withText;
  withText.AddText(fld::ErrorText, "Incorrect login.");
  UFieldData without;
  try {
    // A nonzero code with a server text shows a Server Message alert and then raises a silent
    // general error. The caller's error report therefore shows no second alert.
    c.app.CheckReply(1, withText);
    ADD_FAILURE() << "no raise";
  } catch (const SError& e) {
    EXPECT_TRUE(e.Is(errClassGeneral, errUnknown));
    EXPECT_TRUE(e.IsSilent());
  }
  ASSERT_EQ(c.views.shell.alerts.size(), 1u);
  EXPECT_EQ(c.views.shell.alerts[0].title, "Server Message");
  EXPECT_EQ(c.views.shell.alerts[0].text, "Incorrect login.");
  try {
    // With no text, nothing is shown here. The raised error is not silent, so the ordinary error
    // report still tells the user.
    c.app.CheckReply(1, without);
    ADD_FAILURE() << "no raise";
  } catch (const SError& e) {
    EXPECT_FALSE(e.IsSilent());
  }
  // A text on a success is still shown; nothing is raised.
  c.app.CheckReply(0, withText);
  c.app.CheckReply(0, without);
  // The two alerts come from the failed reply with text and the successful reply with text.
  // Neither reply without text added one.
  EXPECT_EQ(c.views.shell.alerts.size(), 2u);
}

TEST_F(ClientApp, CommandsOpenTheirWindowsAndServiceCommandsWinOverBuiltInOnes) {
  TestClientApp c(tmp_.Path());
  auto& shell = c.views.shell;
  // shown is cleared so that only the windows opened by these commands are compared.
  shell.shown.clear();
  c.app.Command(cmdShowNews);
  c.app.Command(cmdShowTracker);
  // The files command shows nothing while disconnected, so only news and tracker appear.
  c.app.Command(cmdShowFiles);
  EXPECT_EQ(shell.shown, (std::vector<EMyWindow>{winNews, winTracker}));
  c.app.Command(cmdConnect);
  ASSERT_EQ(shell.connectForms.size(), 1u);
  EXPECT_FALSE(shell.bookmarkPopupShown);
  c.app.Command(cmdOptions);
  EXPECT_EQ(shell.optionsOpened, 1);
  // 1536 downloaded bytes show as 1K but 1536 chat bytes as 1.5K, so the two totals are formatted
  // differently. 3725 seconds is 1 hour, 2 minutes and 5 seconds, shown as 1:02:05.
  c.app.Prefs().downloaded = 1536;
  c.app.Prefs().uploaded = 0;
  c.app.Prefs().chatBytes = 1536;
  c.app.Prefs().onlineSeconds = 3725;
  c.app.Command(cmdAbout);
  ASSERT_EQ(shell.abouts.size(), 1u);
  EXPECT_EQ(shell.abouts[0], "1K downloaded, 0K uploaded, 1.5K chat, 1:02:05 online");
  // Post News while disconnected opens nothing.
  c.app.Command(cmdPostNews);
  EXPECT_EQ(c.newsView.postWindowsOpened, 0);
  int calls = 0;
  // A handler added for a command runs instead of the built-in one. Removing it brings the
  // built-in behaviour back, as the last check shows.
  c.app.AddCommandHandler(cmdShowNews, [&] { ++calls; });
  c.app.Command(cmdShowNews);
  EXPECT_EQ(calls, 1);
  c.app.RemoveCommandHandler(cmdShowNews);
  c.app.Command(cmdShowNews);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(shell.shown.back(), winNews);
}

TEST_F(ClientApp, DocumentsOfOtherKindsGiveTheirAlerts) {
  TestClientApp c(tmp_.Path());
  // Neither this .txt path nor this .cbm path opens as a document, and each gives one
  // unknown-document alert.
  c.app.OpenDocument("/somewhere/notes.txt");
  c.app.OpenDocument("/somewhere/home.cbm");
  ASSERT_EQ(c.views.shell.alerts.size(), 2u);
  EXPECT_EQ(c.views.shell.alerts[0].id, kAlertUnknownDocument);
  EXPECT_EQ(c.views.shell.alerts[1].id, kAlertUnknownDocument);
}

TEST_F(ClientApp, ConnectWindowAndAgreementWindowButtons) {
  TestClientApp c(tmp_.Path());
  cvtest::RecordingConnectView view;
  view.form = SMyConnectForm{"0:1", "me", "pw"};
  CMyConnectWindow window(c.app, view);
  // Save with this form beeps once and leaves the window open. Connect then closes it and starts a
  // connection.
  window.Save();
  EXPECT_EQ(c.views.shell.beeps, 1);
  EXPECT_EQ(view.closed, 0);
  window.Connect();
  EXPECT_EQ(view.closed, 1);
  // Server texts are stored as typed, except for the exact text "0".
  EXPECT_EQ(c.app.ServerText(), "0:1") << "only a text of exactly \"0\" is replaced";
  EXPECT_EQ(c.app.Login(), "me");
  EXPECT_EQ(c.app.Password(), "pw");
  EXPECT_EQ(c.views.shell.Title(winTasks), "Tasks (0:1)");
  ASSERT_NE(c.app.Connection(), nullptr);

  cvtest::RecordingAgreementView agreement;
  // Agreeing keeps the connection. Disagreeing drops it, restores the plain window title and
  // removes every task.
  CMyAgreementWindow(c.app, agreement).Agree();
  EXPECT_EQ(agreement.closed, 1);
  EXPECT_NE(c.app.Connection(), nullptr);
  CMyAgreementWindow(c.app, agreement).Disagree();
  EXPECT_EQ(agreement.closed, 2);
  EXPECT_EQ(c.app.Connection(), nullptr);
  EXPECT_EQ(c.views.shell.Title(winTasks), "Tasks");
  EXPECT_TRUE(c.app.Tasks().empty());
}

TEST_F(ClientApp, ServerTextsBecomeAddressesAndTitlesAreCut) {
  TestClientApp c(tmp_.Path());
  struct Case {
    std::string server;
    std::string text;
    Uint16 port;
  };
  const Case cases[] = {
      {"0", "127.0.0.1", 5500},
      {"example.org", "example.org", 5500},
      {"example.org:6000", "example.org:6000", 6000},
      {"example.org:70000", "example.org:70000", 0},
      {"example.org:6x", "example.org:6x", 0},
  };
  for (const Case& k : cases) {
    c.app.ConnectTo(k.server, "", "");
    const SInternetNameAddress& a = c.app.ServerAddress();
    EXPECT_EQ(a.type, kAddressInternetName);
    EXPECT_EQ(a.port, k.port) << k.server;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.text), a.length), k.text);
  }
  // A 200-character server name is cut to 63 characters in the window titles.
  const std::string longName(200, 'n');
  c.app.ConnectTo(longName, "", "");
  EXPECT_EQ(c.views.shell.Title(winChat), "Chat (" + std::string(63, 'n') + ")");
  c.app.Disconnect();
}

TEST_F(ClientApp, ToolbarLooksEnableTheRightButtons) {
  // There are 14 buttons, fixed in order from Options to Disconnect.
  ASSERT_EQ(ToolbarButtons().size(), 14u);
  EXPECT_EQ(ToolbarButtons().front().label, "Options");
  EXPECT_EQ(ToolbarButtons().back().command, cmdDisconnect);
  struct Case {
    EMyCommand command;
    bool disconnected, connecting, connected;
  };
  // Each row gives whether the command is enabled in the disconnected, connecting and connected
  // looks. Disconnect is already enabled while connecting, but the news, files and user commands
  // wait for the full connection.
  const Case cases[] = {
      {cmdConnect, true, false, false},   {cmdDisconnect, false, true, true}, {cmdPostNews, false, false, true},
      {cmdShowFiles, false, false, true}, {cmdNewUser, false, false, true},   {cmdOpenUser, false, false, true},
      {cmdShowNews, true, true, true},    {cmdAbout, true, true, true},       {cmdQuit, true, true, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsCommandEnabled(EMyToolbarLook::Disconnected, k.command), k.disconnected) << k.command;
    EXPECT_EQ(IsCommandEnabled(EMyToolbarLook::Connecting, k.command), k.connecting) << k.command;
    EXPECT_EQ(IsCommandEnabled(EMyToolbarLook::Connected, k.command), k.connected) << k.command;
  }
}

TEST_F(ClientApp, TasksWindowRedrawsOnlyWhatChanged) {
  cvtest::RecordingTasks view;
  CMyTasksWindow w(view);
  // Trace: the add draws a row, and 10/200 with no text keeps the row's text and draws one update.
  // The same values again, with or without the same text, draw nothing, while 20/200 "other"
  // draws. Row 7 is unknown and draws nothing. The first Complete fills the row to 100/100 and the
  // second draws nothing; only the first Remove draws.
  w.Add(1, "Transferring news...");
  w.Update(1, 10, 200, {});
  w.Update(1, 10, 200, {});
  w.Update(1, 10, 200, "Transferring news...");
  w.Update(1, 20, 200, "other");
  w.Update(7, 1, 1, {});
  w.Complete(1);
  w.Complete(1);
  w.Remove(1);
  w.Remove(1);
  std::vector<std::string> seen;
  for (const auto& e : view.events)
    seen.push_back(e.what + " " + std::to_string(e.row.value) + "/" + std::to_string(e.row.maximum) + " " + e.row.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"add 0/0 Transferring news...", "update 10/200 Transferring news...",
                                            "update 20/200 other", "update 100/100 other", "remove 0/0 "}));
  // A row already full stays as it is at the finish.
  w.Add(2, "t");
  // At 2 of 2 the row is already full, so Complete sends no event and the row keeps 2/2 instead of
  // 100/100.
  w.Update(2, 2, 2, {});
  view.events.clear();
  w.Complete(2);
  EXPECT_TRUE(view.events.empty());
  EXPECT_EQ(*w.Row(2), (SMyTaskRow{2, 2, "t"}));
}

TEST(ClientCommandLine, OptionsAndErrors) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
    SMyClientCommandLine::EAction action;
    std::string dir, server, login, password;
    std::size_t documents;
  };
  // Positional arguments after the options become documents. --dir with no value, --login alone,
  // an empty --server and an unknown option each fail with an error text.
  const Case cases[] = {
      {{}, true, SMyClientCommandLine::Run, "", "", "", "", 0},
      {{"--help"}, true, SMyClientCommandLine::Help, "", "", "", "", 0},
      {{"--version"}, true, SMyClientCommandLine::Version, "", "", "", "", 0},
      {{"--dir", "/tmp/x", "a.cbm", "b.cbm"}, true, SMyClientCommandLine::Run, "/tmp/x", "", "", "", 2},
      {{"--server", "0:5600", "--login", "bob", "--password", "pw"},
       true,
       SMyClientCommandLine::Run,
       "",
       "0:5600",
       "bob",
       "pw",
       0},
      {{"--dir"}, false, SMyClientCommandLine::Run, "", "", "", "", 0},
      {{"--login", "bob"}, false, SMyClientCommandLine::Run, "", "", "", "", 0},
      {{"--server", ""}, false, SMyClientCommandLine::Run, "", "", "", "", 0},
      {{"--bogus"}, false, SMyClientCommandLine::Run, "", "", "", "", 0},
  };
  for (const Case& k : cases) {
    SMyClientCommandLine out;
    std::string error;
    const bool ok = ParseClientCommandLine(k.args, out, error);
    ASSERT_EQ(ok, k.ok) << (k.args.empty() ? "" : k.args[0]);
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(out.action, k.action);
    EXPECT_EQ(out.dir, k.dir);
    EXPECT_EQ(out.server.value_or(""), k.server);
    EXPECT_EQ(out.login, k.login);
    EXPECT_EQ(out.password, k.password);
    EXPECT_EQ(out.documents.size(), k.documents);
  }
  EXPECT_NE(ClientUsageText().find("usage: corvane"), std::string::npos);
  SMyClientCommandLine line;
  line.documents = {"a.cbm"};
  // Without --dir the settings folder is the program folder here; --dir replaces it.
  EXPECT_EQ(SettingsFromCommandLine(line).folder, ProgramFolder());
  EXPECT_EQ(SettingsFromCommandLine(line).documents, line.documents);
  line.dir = "/tmp/prefs";
  EXPECT_EQ(SettingsFromCommandLine(line).folder, "/tmp/prefs");
}

TEST(ClientCommandLine, AnInstalledClientDownloadsIntoTheUsersDownloadFolder) {
  // An installed copy keeps its settings in ~/.config/corvane; its downloads then belong in
  // the user's download folder, not beside the settings. A copy run from a folder of its
  // own keeps both there.
  namespace fs = std::filesystem;
  // mkdtemp fills in the XXXXXX and creates a unique folder, returning null on failure.
  std::string tmpl = (fs::temp_directory_path() / "corvane-installed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // prefix/bin with a sibling share/corvane makes the program folder look installed.
  fs::create_directories(root / "prefix/bin");
  fs::create_directories(root / "prefix/share/corvane");
  // HOME and the two XDG variables are saved because setenv changes them for the whole test
  // process, and they are restored at the end.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  // The program folder is pointed at the installed-looking bin folder and reset to empty before
  // the environment is restored.
  UPlaces::SetProgramFolderForTesting((root / "prefix/bin").string());

  SMyClientCommandLine line;
  const SMyClientSettings installed = SettingsFromCommandLine(line);
  // With both XDG variables unset, the settings folder and the download folder derive from HOME.
  EXPECT_EQ(installed.folder, (root / "home/.config/corvane").string());
  EXPECT_EQ(installed.downloadFolder, (root / "home/Downloads").string());
  line.dir = (root / "own").string();
  const SMyClientSettings own = SettingsFromCommandLine(line);
  EXPECT_EQ(own.folder, line.dir);
  // A --dir folder keeps downloads beside the settings, so downloadFolder stays empty.
  EXPECT_TRUE(own.downloadFolder.empty());

  UPlaces::SetProgramFolderForTesting("");
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // The error_code form of remove_all does not throw, so a failed cleanup cannot fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
