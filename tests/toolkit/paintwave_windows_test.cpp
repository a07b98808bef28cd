// paintwave's windows on the offscreen platform: three copies on loopback (a host and
// two guests), driven through their windows with mouse, keys and buttons, end with
// the same board pixel for pixel.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <memory>

#include "framework/resources.h"
#include "qt_harness.h"
#include "toolkit/whiteboard/paintwave_windows.h"
#include "whiteboard/resources.h"

namespace cv::pw {
namespace {

Bytes T(const std::string& s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }

struct SCopy {
  CMyPaintwaveWindows windows;
  std::unique_ptr<CMyWhiteboard> wb;
  SCopy(const std::string& name, const SMyPicture& start) {
    SMyPrefs prefs;
    prefs.name = T(name);
    prefs.playSounds = false;
    wb = std::make_unique<CMyWhiteboard>(windows.Views(), prefs, 0);
    wb->Start();
    windows.Attach(wb.get());
    wb->SetStartPicture(start);
  }
  ~SCopy() { wb->Shutdown(); }
  CMyWhiteboard* operator->() { return wb.get(); }
  void Join(SCopy& host) {
    wb->SetConnectPort(host->ListeningPort());
    wb->Connect("127.0.0.1");
  }
  QWidget* View() { return windows.BoardView(); }
  void Key(char k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(View(), k, m); }
  // A press at the first point, moves through the rest, a release at the last.
  void Drag(std::initializer_list<QPoint> pts) {
    const QPoint first = *pts.begin();
    QMouseEvent press(QEvent::MouseButtonPress, first, View()->mapToGlobal(first), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(View(), &press);
    QPoint last = first;
    for (QPoint p : pts) {
      QMouseEvent move(QEvent::MouseMove, p, View()->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(View(), &move);
      last = p;
    }
    QMouseEvent release(QEvent::MouseButtonRelease, last, View()->mapToGlobal(last), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(View(), &release);
  }
  QDialog* Dialog(const QString& title) {
    for (QDialog* d : windows.Dialogs())
      if (d->windowTitle() == title) return d;
    return nullptr;
  }
};

QPushButton* Button(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

class PaintwaveWindows : public cvtest::QtLoopTest {
 protected:
  void SetUp() override {
    QtLoopTest::SetUp();
    std::string why;
    ASSERT_TRUE(OpenResources({CORVANE_BIN_DIR}, rez_, why)) << why;
  }
  void TearDown() override {
    URez::Dispose(rez_.file);
    QtLoopTest::TearDown();
  }
  static bool Until(const std::function<bool()>& done, int ms = 8000) { return UEventLoop::RunUntilFor(done, ms); }
  static bool Same(SCopy& a, SCopy& b) {
    return a->Board() == b->Board() && a->PendingPictures() == 0 && b->PendingPictures() == 0 &&
           a->TransferCount() == 0 && b->TransferCount() == 0;
  }
  SMyResources rez_;
};

TEST_F(PaintwaveWindows, ThreeCopiesDrawChatPasteAndALateJoinerSeesTheSameBoard) {
  SCopy host("Hope", rez_.startPicture), a("Ann", rez_.startPicture), b("Bo", rez_.startPicture);
  a.Join(host);
  b.Join(host);
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3 && a->Users().size() == 3 && b->Users().size() == 3; }));
  ASSERT_TRUE(Until([&] { return Same(host, a) && Same(host, b); }));
  EXPECT_FALSE(host->Board().IsBlank());  // the start picture
  EXPECT_EQ(a.windows.StatusLine()->text().toStdString(), *URez::GetString(kStatusConnected));
  EXPECT_TRUE(host.windows.AddressLine()->text().startsWith("My Address: "));

  // A stroke of every tool, chosen by its key, from one copy or another.
  struct SStroke {
    char key;
    SCopy* by;
    std::initializer_list<QPoint> pts;
  } strokes[] = {
      {'P', &a, {{20, 20}, {60, 30}, {90, 80}, {120, 60}}},
      {'E', &b, {{30, 20}, {40, 60}}},
      {'R', &host, {{150, 20}, {190, 60}}},
      {'O', &a, {{200, 20}, {260, 70}}},
      {'Y', &b, {{20, 150}, {60, 120}, {90, 170}}},
      {'L', &host, {{100, 150}, {180, 190}}},
      {'S', &a, {{220, 150}, {240, 160}, {260, 150}}},
      {'B', &b, {{300, 30}, {320, 60}, {350, 40}}},
      {'K', &host, {{380, 380}}},
      {'M', &a, {{150, 20}, {190, 60}}},    // a selection...
      {'M', &a, {{160, 30}, {200, 250}}},   // ...dragged elsewhere
      {'L', &b, {{-50, 390}, {500, 390}}},  // beyond the edges: clipped
  };
  // Each copy draws locally first, so crossing strokes of two copies may land in
  // either order: one stroke at a time, and every board is compared after each.
  for (const SStroke& s : strokes) {
    s.by->Key(s.key);
    s.by->Drag(s.pts);
    ASSERT_TRUE(Until([&] { return Same(host, a) && Same(host, b); })) << s.key;
  }
  // Text: a click, then the line under the board.
  host.Key('T');
  host.Drag({{40, 300}});
  host.windows.TextInput()->setText(QString(300, QChar('w')));
  QTest::keyClick(host.windows.TextInput(), Qt::Key_Return);
  // The colour picker takes the pixel's colour.
  a.Key('I');
  a.Drag({{170, 40}});
  ASSERT_TRUE(Until([&] { return Same(host, a) && Same(host, b) && host->Board().Pixel(45, 305) != kBackground; }));
  EXPECT_NE(host->Board().Pixel(200, 390), kBackground);
  EXPECT_EQ(a->Tool().colour, RgbOf(host->Board().Pixel(170, 40)));
  EXPECT_EQ(host.windows.TextInput()->maxLength(), 255);

  // Chat in the chat window.
  a.windows.ChatInput()->setText("hello all");
  QTest::keyClick(a.windows.ChatInput(), Qt::Key_Return);
  ASSERT_TRUE(Until([&] {
    return host.windows.ChatText()->toPlainText().contains("Ann:  hello all") &&
           b.windows.ChatText()->toPlainText().contains("Ann:  hello all");
  }));
  EXPECT_TRUE(a.windows.ChatInput()->text().isEmpty());

  // A picture from A's clipboard, pasted at its selection.
  QImage img(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img.setPixel(x, y, qRgb(x * 4, y * 5, (x * y) & 255));
  QApplication::clipboard()->setImage(img);
  a.Key('M');
  a.Drag({{300, 300}, {340, 330}});
  a.Key('V', Qt::ControlModifier);
  ASSERT_TRUE(Until([&] { return Same(host, a) && Same(host, b) && host->Board().Pixel(300, 300) == 0x000000; }));
  EXPECT_EQ(b->Board().Pixel(363, 347), PixelOf({252, 235, Uint8((63 * 47) & 255)}));

  // The host takes drawing from Bo in the user info window.
  host.windows.UserList()->setCurrentRow(2);
  host.windows.OpenUserInfo();
  QDialog* info = host.Dialog("Info for Bo");
  ASSERT_NE(info, nullptr);
  for (QCheckBox* box : info->findChildren<QCheckBox*>())
    if (box->text() == "Can Draw") box->setChecked(false);
  Button(info, "Set")->click();
  ASSERT_TRUE(Until([&] { return !(b->OwnPrivileges() & kCanDraw); }));
  EXPECT_FALSE(a->FindUser(3)->privileges & kCanDraw);
  b.Key('P');
  b.Drag({{5, 395}, {50, 395}});
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().id, kAlertNotAllowed);
  EXPECT_EQ(b->Board().Pixel(20, 395), host->Board().Pixel(20, 395));

  // A late joiner gets the board as it is.
  SCopy late("Lee", rez_.startPicture);
  late.Key('R');
  late.Drag({{10, 10}, {390, 390}});
  late.Join(host);
  ASSERT_TRUE(Until([&] { return late->Users().size() == 4 && Same(host, late); }));

  const std::string dir = cvtest::ScreenshotFolder();
  for (auto [w, name] : {std::pair{host.windows.BoardWindow(), "paintwave-board"},
                         {host.windows.ToolsWindow(), "paintwave-tools"},
                         {host.windows.PaletteWindow(), "paintwave-palette"},
                         {host.windows.ChatWindow(), "paintwave-chat"},
                         {host.windows.ConnectionsWindow(), "paintwave-connections"}}) {
    w->show();
    EXPECT_TRUE(w->grab().save(QString::fromStdString(dir + "/" + name + ".png"))) << name;
  }
  host.windows.OpenOptions();
  QDialog* options = host.Dialog("Options");
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->findChild<QTabWidget*>()->count(), 3);
  EXPECT_TRUE(options->grab().save(QString::fromStdString(dir + "/paintwave-options.png")));
  options->close();
}

TEST_F(PaintwaveWindows, ConfirmationsAnswerTheCopy) {
  SCopy host("Hope", rez_.startPicture), a("Ann", rez_.startPicture);
  a.Join(host);
  ASSERT_TRUE(Until([&] { return host->Users().size() == 2 && a->Users().size() == 2; }));

  // The eraser's double-click asks first; "Don't ask again" turns the question off.
  host.Key('P');
  host.Drag({{10, 10}, {300, 300}});
  host.windows.ToolDoubleClicked(kToolEraser, false);
  QDialog* erase = host.Dialog("Confirm Erase");
  ASSERT_NE(erase, nullptr);
  erase->findChild<QCheckBox*>()->setChecked(true);
  Button(erase, "OK")->click();
  ASSERT_TRUE(Until([&] { return a->Board().IsBlank() && host->Board().IsBlank(); }));
  EXPECT_FALSE(host->Prefs().askBeforeErasing);

  // A caller reaching Ann, who is a guest of Hope: Ann is asked, and allows it; the
  // caller is asked whether to follow the redirect to Hope.
  SCopy caller("Cy", rez_.startPicture);
  caller->SetConnectPort(a->ListeningPort());
  caller->Connect("127.0.0.1");
  ASSERT_TRUE(Until([&] { return a.Dialog("Confirm Redirect Incoming") != nullptr; }));
  QDialog* incoming = a.Dialog("Confirm Redirect Incoming");
  EXPECT_TRUE(incoming->findChild<QLabel*>()->text().startsWith("Cy wantsta scrawl with ya"));
  Button(incoming, "Allow")->click();
  ASSERT_TRUE(Until([&] { return caller.Dialog("Confirm Redirect") != nullptr; }));
  QDialog* redirect = caller.Dialog("Confirm Redirect");
  EXPECT_TRUE(redirect->findChild<QLabel*>()->text().contains("because Ann is already connected to 127.0.0.1"));
  Button(redirect, "Cancel")->click();
  ASSERT_TRUE(Until([&] { return caller->Role() == CMyWhiteboard::ERole::host; }));
}

TEST_F(PaintwaveWindows, WindowPlacesGoIntoTheOptionsAndComeBack) {
  SCopy one("One", rez_.startPicture);
  one.windows.ShowAll();
  one.windows.ToolsWindow()->move(33, 44);
  one.windows.ChatWindow()->setGeometry(100, 500, 300, 120);
  one.windows.ChooseTool(kToolOval);
  one.windows.StoreLayout();
  const SMyPrefs p = one->Prefs();
  EXPECT_EQ(p.toolsWindow.left, one.windows.ToolsWindow()->x());
  EXPECT_EQ(p.toolsWindow.top, one.windows.ToolsWindow()->y());
  EXPECT_EQ(p.chatWindow.right - p.chatWindow.left, 300);
  EXPECT_EQ(p.currentTool, kToolOval);
  // Through the file and into a new copy's windows.
  const Bytes file = EncodePrefs(p);
  SMyPrefs back;
  ASSERT_TRUE(DecodePrefs(ByteView(file.data(), file.size()), back));
  CMyPaintwaveWindows windows;
  CMyWhiteboard wb(windows.Views(), back, 0);
  windows.Attach(&wb);
  EXPECT_EQ(windows.ToolsWindow()->pos(), QPoint(p.toolsWindow.left, p.toolsWindow.top));
  EXPECT_EQ(wb.Tool().tool, kToolOval);
  wb.Shutdown();
}

}  // namespace
}  // namespace cv::pw
