/*
 * Builds the whiteboard's Qt windows and carries traffic both ways between them and CMyWhiteboard.
 * CMyBoardView keeps a QImage copy of the board's pixels, refreshed area by area through
 * BoardChanged, and turns left-button presses, moves and releases into stroke calls or drawing
 * operations for the current tool; its key handler does selection, clipboard and tool letters.
 * CMyPaintwaveWindows makes every window in its constructor, but most handlers do nothing until
 * Attach sets the copy. Each call into program logic that may raise runs inside UQtLoop::Act, and
 * dialogs come from NewDialog as self-deleting children of the board window.
 */
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "framework/resources.h"
#include "framework/text.h"
#include "toolkit/alerts.h"
#include "toolkit/media.h"
#include "toolkit/qtloop.h"
#include "toolkit/qttext.h"
#include "toolkit/whiteboard/paintwave_windows.h"

namespace cv::pw {

namespace {

// Board text arrives as raw bytes; UQtText::FromMac turns them into a QString, and B below goes
// back through UQtText::ToMac before anything is sent to the copy.
QString Q(const Bytes& b) {
  return UQtText::FromMac(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
QString Q(std::string_view s) { return UQtText::FromMac(s); }
Bytes B(const QString& s) {
  const std::string m = UQtText::ToMac(s);
  return Bytes(reinterpret_cast<const Uint8*>(m.data()), m.size());
}
// Copies the bytes unchanged, for the arguments of UAlert::FillIn.
std::string S(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

QColor ColourOf(SRgb c) { return QColor(c.r, c.g, c.b); }

// label is the button text and tooltip; key is the letter shown in the tooltip.
struct SToolInfo {
  Uint8 tool;
  const char* label;
  char key;
};
// The order sets the tool grid: entry i goes to row i / 2, column i % 2, so Fill (index 11) sits
// at row 5, column 1, and the pen size and Filled row follows at row 7.
constexpr SToolInfo kTools[] = {
    {kToolBrush, "Brush", 'P'},
    {kToolEraser, "Eraser", 'E'},
    {kToolRect, "Rectangle", 'R'},
    {kToolOval, "Oval", 'O'},
    {kToolPolygon, "Polygon", 'Y'},
    {kToolLine, "Line", 'L'},
    {kToolSpray, "Spray", 'S'},
    {kToolShapedBrush, "Shaped Brush", 'B'},
    {kToolText, "Text", 'T'},
    {kToolSelection, "Selection", 'M'},
    {kToolPicker, "Colour Picker", 'I'},
    {kToolFill, "Fill", 'K'},
};

// Keeps a mouse point on the board even when a drag leaves the widget: on the 400 x 400 board,
// (-5, 430) becomes (0, 399).
SPoint Clip(const QPoint& p) {
  return {Int16(std::clamp(p.x(), 0, kBoardSize - 1)), Int16(std::clamp(p.y(), 0, kBoardSize - 1))};
}

}  // namespace

// The 400 x 400 board: shows the copy's pixels, turns the mouse into tool operations.
class CMyBoardView : public QWidget {
 public:
  // Starts white, so the view shows a blank board until Attach asks for a full Refresh.
  explicit CMyBoardView(CMyPaintwaveWindows& w) : w_(w), image_(kBoardSize, kBoardSize, QImage::Format_RGB32) {
    setFixedSize(kBoardSize, kBoardSize);
    setFocusPolicy(Qt::StrongFocus);
    image_.fill(Qt::white);
  }
  // Copies the rows and columns of the area, clipped to the board, with right and bottom
  // exclusive; nothing happens before Attach. The board's pixels carry no alpha, so 0xFF000000
  // makes them opaque for Format_RGB32. An area with left 10, top 20, right 15 and bottom 22
  // copies 5 x 2 pixels and repaints only that rectangle.
  void Refresh(const SArea& a) {
    if (!w_.wb_) return;
    const auto& px = w_.wb_->Board().Pixels();
    for (int y = std::max(a.top, 0); y < std::min(a.bottom, kBoardSize); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
      for (int x = std::max(a.left, 0); x < std::min(a.right, kBoardSize); ++x)
        line[x] = 0xFF000000u | px[y * kBoardSize + x];
    }
    update(QRect(a.left, a.top, a.right - a.left, a.bottom - a.top));
  }
  bool HasSelection() const { return !selection_.isEmpty(); }
  QRect Selection() const { return selection_; }
  // Selects the whole board; used by Ctrl+A and by double-clicking the selection tool.
  void SelectAll() {
    selection_ = QRect(0, 0, kBoardSize, kBoardSize);
    update();
  }

 protected:
  // drawRect draws one pixel wider and taller than its rectangle, hence the shrink by one so the
  // dashed outline lies on the selected pixels. While a selection is being moved, dragOffset_
  // shows where it will land. The dotted rubber band shows a shape or selection drag in progress.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, image_);
    if (!selection_.isEmpty()) {
      p.setPen(QPen(Qt::black, 1, Qt::DashLine));
      p.drawRect(selection_.adjusted(0, 0, -1, -1).translated(dragOffset_));
    }
    if (dragging_ && !rubber_.isNull()) {
      p.setPen(QPen(Qt::gray, 1, Qt::DotLine));
      p.drawRect(rubber_.normalized());
    }
  }
  // Only the left button counts. The tool is read at the press, and start_ keeps the press point
  // for the drag that may follow.
  void mousePressEvent(QMouseEvent* e) override {
    if (!w_.wb_ || e->button() != Qt::LeftButton) return;
    const SPoint pt = Clip(e->position().toPoint());
    start_ = pt;
    auto& tool = w_.wb_->Tool();
    // Each tool starts here: brush-like tools begin a stroke at once, shape tools only begin a
    // rubber band and draw at release, and the rest act immediately.
    UQtLoop::Act([&] {
      switch (tool.tool) {
        case kToolBrush:
        case kToolEraser:
        case kToolPolygon:
        case kToolSpray:
        case kToolShapedBrush:
          w_.wb_->StrokeBegin(pt);
          stroking_ = true;
          break;
        case kToolRect:
        case kToolOval:
        case kToolLine:
          dragging_ = true;
          rubber_ = QRect(QPoint(pt.x, pt.y), QPoint(pt.x, pt.y));
          break;
        case kToolSelection:
          // A press inside the current selection starts moving it; a press outside drops it and
          // starts a new one.
          moving_ = selection_.contains(QPoint(pt.x, pt.y));
          if (!moving_) selection_ = QRect();
          dragging_ = true;
          rubber_ = QRect(QPoint(pt.x, pt.y), QPoint(pt.x, pt.y));
          break;
        case kToolPicker:
          // Reads the board pixel under the mouse and makes it the foreground colour.
          w_.SetColour(RgbOf(w_.wb_->Board().Pixel(pt.x, pt.y)));
          break;
        case kToolFill:
          w_.wb_->Draw(FillOperation(tool, pt));
          break;
        case kToolText:
          // The text itself comes from the board window's text input; pressing Return there draws
          // it at this point.
          textAt_ = pt;
          w_.textInput_->setEnabled(true);
          w_.textInput_->setFocus();
          break;
        default:
          break;
      }
    });
  }
  // Without mouse tracking Qt sends moves only while a button is held. Each stroke move is its own
  // Act, so one raised error does not end the drag handling.
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!w_.wb_) return;
    const SPoint pt = Clip(e->position().toPoint());
    if (stroking_) UQtLoop::Act([&] { w_.wb_->StrokeMove(pt); });
    if (dragging_) {
      // The band's far corner follows the mouse; while moving a selection, only the offset from
      // the press point matters.
      rubber_.setBottomRight(QPoint(pt.x, pt.y));
      if (moving_) dragOffset_ = QPoint(pt.x - start_.x, pt.y - start_.y);
      update();
    }
  }
  // Ends what the press started, using the release point.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!w_.wb_ || e->button() != Qt::LeftButton) return;
    const SPoint pt = Clip(e->position().toPoint());
    auto& tool = w_.wb_->Tool();
    UQtLoop::Act([&] {
      if (stroking_) {
        // The release point is fed to the stroke before it ends, so the last segment reaches where
        // the button came up.
        w_.wb_->StrokeMove(pt);
        w_.wb_->StrokeEnd();
      } else if (dragging_ && tool.tool == kToolSelection) {
        if (moving_) {
          // QRect's right and bottom are inclusive, hence the +1 to make the source exclusive. A
          // 20 x 20 selection at (10, 10), pressed at (15, 15) and released at (45, 25), sends a
          // move of (10, 10)-(30, 30) to (40, 20), and the selection follows, clipped to the
          // board.
          const QRect s = selection_;
          const QPoint dest = s.topLeft() + QPoint(pt.x - start_.x, pt.y - start_.y);
          w_.wb_->Draw(MoveOperation(Int16(s.left()), Int16(s.top()), Int16(s.right() + 1), Int16(s.bottom() + 1),
                                     {Int16(dest.x()), Int16(dest.y())}));
          selection_.moveTopLeft(dest);
          selection_ &= QRect(0, 0, kBoardSize, kBoardSize);
        } else {
          // A click without a drag gives a 1 x 1 rectangle, which is dropped; a drag from (5, 5)
          // to (6, 5) is 2 wide and is kept.
          selection_ = QRect(QPoint(start_.x, start_.y), QPoint(pt.x, pt.y)).normalized();
          if (selection_.width() < 2 && selection_.height() < 2) selection_ = QRect();
        }
      } else if (dragging_) {
        // Rectangle, oval and line are drawn once, from the press point to the release point.
        w_.wb_->Draw(DragOperation(tool, start_, pt));
      }
    });
    // Resets the drag state after the Act, whether or not the action raised, so the next press
    // starts clean.
    stroking_ = dragging_ = moving_ = false;
    dragOffset_ = QPoint();
    rubber_ = QRect();
    update();
  }
  // The Edit menu reaches here too, through synthesized Ctrl key events. Ctrl+C copies from the
  // view's own image, not from the copy's board.
  void keyPressEvent(QKeyEvent* e) override {
    if (!w_.wb_) return;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (ctrl) {
      switch (e->key()) {
        case Qt::Key_A:
          w_.ChooseTool(kToolSelection);
          SelectAll();
          return;
        case Qt::Key_C:
        case Qt::Key_X:
          if (!HasSelection()) return;
          {
            QApplication::clipboard()->setImage(image_.copy(selection_));
            if (e->key() == Qt::Key_X) {
              const QRect s = selection_;
              UQtLoop::Act([&] {
                w_.wb_->Draw(CutOperation(Int16(s.left()), Int16(s.top()), Int16(s.right()), Int16(s.bottom())));
              });
            }
          }
          return;
        case Qt::Key_V: {
          const QImage img = QApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32);
          // A clipboard holding no image only beeps.
          if (img.isNull()) return USound::Beep();
          SMyPicture pic{img.width(), img.height(), {}};
          pic.pixels.reserve(std::size_t(img.width()) * img.height());
          for (int y = 0; y < img.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            // Alpha is dropped so the pasted pixels have the board's 24-bit form.
            for (int x = 0; x < img.width(); ++x) pic.pixels.push_back(line[x] & 0xFFFFFF);
          }
          // The paste lands at the selection's top-left corner, or at the board's origin when
          // nothing is selected.
          const QPoint at = HasSelection() ? selection_.topLeft() : QPoint(0, 0);
          UQtLoop::Act([&] { w_.wb_->Paste(pic, {Int16(at.x()), Int16(at.y())}); });
          return;
        }
        case Qt::Key_Z:
          // Ctrl+Z, and so Edit > Undo, only beeps.
          return USound::Beep();
        default:
          break;
      }
    }
    // A single character typed without Ctrl or Alt picks a tool through ToolForKey; anything else
    // goes to QWidget's own handling.
    if (!(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) && e->text().size() == 1) {
      if (auto tool = ToolForKey(char(e->text()[0].toLatin1()))) return w_.ChooseTool(*tool);
    }
    QWidget::keyPressEvent(e);
  }

 public:
  // Public because the text input's handler in the windows' constructor reads it.
  SPoint textAt_;

 private:
  CMyPaintwaveWindows& w_;
  QImage image_;
  SPoint start_;
  bool stroking_ = false, dragging_ = false, moving_ = false;
  QRect rubber_, selection_;
  QPoint dragOffset_;
};

// Makes the board window and the four tool windows; none of them is shown until ShowAll.
CMyPaintwaveWindows::CMyPaintwaveWindows() {
  // The board window, with the menus, the status line and the text tool's input.
  auto* main = new QMainWindow;
  main->setWindowTitle(QStringLiteral("Paintwave"));
  boardWindow_ = main;
  auto* central = new QWidget;
  auto* col = new QVBoxLayout(central);
  view_ = new CMyBoardView(*this);
  col->addWidget(view_);
  textInput_ = new QLineEdit;
  textInput_->setMaxLength(255);  // a text tool string is cut at 255 characters
  textInput_->setPlaceholderText(QStringLiteral("Click the board with the text tool, then type here"));
  textInput_->setEnabled(false);
  // Draws the typed text at the point of the last text-tool click, then disables the input and
  // gives focus back to the board so tool letters work again.
  QObject::connect(textInput_, &QLineEdit::returnPressed, [this] {
    if (!wb_) return;
    const Bytes text = B(textInput_->text());
    UQtLoop::Act([&] { wb_->Draw(TextOperation(wb_->Tool(), view_->textAt_, text)); });
    textInput_->clear();
    textInput_->setEnabled(false);
    view_->setFocus();
  });
  col->addWidget(textInput_);
  status_ = new QLabel;
  col->addWidget(status_);
  main->setCentralWidget(central);

  QMenuBar* bar = main->menuBar();
  QMenu* file = bar->addMenu(QStringLiteral("File"));
  file->addAction(QStringLiteral("Connect..."), [this] { OpenConnect(); });
  // Disconnect goes straight to the copy, through Act.
  file->addAction(QStringLiteral("Disconnect"), [this] { UQtLoop::Act([this] { wb_->Disconnect(); }); });
  file->addAction(QStringLiteral("Options..."), [this] { OpenOptions(); });
  file->addSeparator();
  file->addAction(QStringLiteral("Quit"), QKeySequence::Quit, [this] {
    if (onQuit) onQuit();
  });
  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  // The Edit menu items send Ctrl+key to the view synchronously, so menu and keyboard share one
  // path in keyPressEvent.
  auto sendKey = [this](int key) {
    QKeyEvent ev(QEvent::KeyPress, key, Qt::ControlModifier);
    QApplication::sendEvent(view_, &ev);
  };
  edit->addAction(QStringLiteral("Undo"), [sendKey] { sendKey(Qt::Key_Z); });
  edit->addAction(QStringLiteral("Cut"), [sendKey] { sendKey(Qt::Key_X); });
  edit->addAction(QStringLiteral("Copy"), [sendKey] { sendKey(Qt::Key_C); });
  edit->addAction(QStringLiteral("Paste"), [sendKey] { sendKey(Qt::Key_V); });
  edit->addAction(QStringLiteral("Select All"), [sendKey] { sendKey(Qt::Key_A); });
  QMenu* windows = bar->addMenu(QStringLiteral("Windows"));

  // Tools: one button per tool, the pen size and the filled switch.
  toolsWindow_ = new QWidget(nullptr, Qt::Tool);
  toolsWindow_->setWindowTitle(QStringLiteral("Tools"));
  auto* grid = new QGridLayout(toolsWindow_);
  auto* group = new QButtonGroup(toolsWindow_);
  int i = 0;
  for (const SToolInfo& t : kTools) {
    auto* b = new QToolButton;
    b->setText(QString::fromLatin1(t.label));
    b->setToolTip(QStringLiteral("%1 (%2)").arg(QString::fromLatin1(t.label)).arg(QChar(t.key)));
    b->setCheckable(true);
    b->setObjectName(QStringLiteral("tool%1").arg(t.tool));
    b->setMinimumWidth(90);
    group->addButton(b, t.tool);
    grid->addWidget(b, i / 2, i % 2);
    ++i;
    // A double-click comes as a second click within the interval.
    QObject::connect(b, &QToolButton::clicked, [this, b, tool = t.tool] {
      static QElapsedTimer last;
      static QToolButton* lastButton = nullptr;
      const bool twice = lastButton == b && last.isValid() && last.elapsed() < QApplication::doubleClickInterval();
      lastButton = b;
      last.restart();
      ChooseTool(tool);
      // Alt is read at the moment of the second click.
      if (twice) ToolDoubleClicked(tool, QApplication::keyboardModifiers() & Qt::AltModifier);
    });
  }
  penSize_ = new QSpinBox;
  // The range matches the Uint8 the tool keeps. valueChanged also fires when Attach sets the saved
  // size, writing the same value back.
  penSize_->setRange(1, 255);
  penSize_->setPrefix(QStringLiteral("Pen "));
  QObject::connect(penSize_, &QSpinBox::valueChanged, [this](int v) {
    if (wb_) wb_->Tool().penSize = Uint8(v);
  });
  grid->addWidget(penSize_, i / 2 + 1, 0);
  auto* filled = new QCheckBox(QStringLiteral("Filled"));
  QObject::connect(filled, &QCheckBox::toggled, [this](bool on) {
    if (wb_) wb_->Tool().filled = on;
  });
  grid->addWidget(filled, i / 2 + 1, 1);

  // Palette: the foreground and background colours over a grid of colours.
  paletteWindow_ = new QWidget(nullptr, Qt::Tool);
  paletteWindow_->setWindowTitle(QStringLiteral("Palette"));
  auto* pcol = new QVBoxLayout(paletteWindow_);
  auto* swatches = new QHBoxLayout;
  foreground_ = new QLabel;
  background_ = new QLabel;
  for (QLabel* l : {foreground_, background_}) {
    l->setFixedSize(40, 24);
    l->setFrameShape(QFrame::Box);
    l->setAutoFillBackground(true);
  }
  foreground_->setToolTip(QStringLiteral("Foreground"));
  background_->setToolTip(QStringLiteral("Background (the eraser's colour)"));
  // The background swatch is fixed at white; only the foreground follows the palette.
  background_->setStyleSheet(QStringLiteral("background: #ffffff"));
  swatches->addWidget(foreground_);
  swatches->addWidget(background_);
  swatches->addStretch();
  pcol->addLayout(swatches);
  auto* colours = new QGridLayout;
  // Sixteen colours at 8 per row make two rows of buttons.
  static const SRgb kPalette[] = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {192, 192, 192},
                                  {221, 8, 6},   {242, 8, 132},   {255, 100, 2},   {252, 243, 5},
                                  {31, 183, 20}, {0, 100, 17},    {2, 171, 234},   {0, 0, 212},
                                  {70, 0, 165},  {144, 113, 58},  {86, 44, 5},     {255, 200, 150}};
  int k = 0;
  for (SRgb c : kPalette) {
    auto* b = new QPushButton;
    b->setFixedSize(22, 22);
    b->setStyleSheet(QStringLiteral("background: %1; border: 1px solid #444").arg(ColourOf(c).name()));
    b->setObjectName(QStringLiteral("colour%1").arg(k));
    QObject::connect(b, &QPushButton::clicked, [this, c] { SetColour(c); });
    colours->addWidget(b, k / 8, k % 8);
    ++k;
  }
  pcol->addLayout(colours);

  // Connections: who is in the session, who draws, and this copy's address.
  connectionsWindow_ = new QWidget(nullptr, Qt::Tool);
  connectionsWindow_->setWindowTitle(QStringLiteral("Connections"));
  auto* ccol = new QVBoxLayout(connectionsWindow_);
  userList_ = new QListWidget;
  // Double-clicking a name and the button both open the info for the current item.
  QObject::connect(userList_, &QListWidget::itemDoubleClicked, [this] { OpenUserInfo(); });
  ccol->addWidget(userList_);
  auto* info = new QPushButton(QStringLiteral("User Info..."));
  QObject::connect(info, &QPushButton::clicked, [this] { OpenUserInfo(); });
  ccol->addWidget(info);
  address_ = new QLabel(QStringLiteral("My Address: (not available)"));
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ccol->addWidget(address_);

  // Chat.
  chatWindow_ = new QWidget(nullptr, Qt::Tool);
  chatWindow_->setWindowTitle(QStringLiteral("Chat"));
  auto* tcol = new QVBoxLayout(chatWindow_);
  chatText_ = new QTextEdit;
  chatText_->setReadOnly(true);
  chatText_->setFont(QFont(QStringLiteral("Monospace")));
  tcol->addWidget(chatText_);
  chatInput_ = new QLineEdit;
  chatInput_->setMaxLength(255);
  // An empty line is not sent. The input is cleared only when this copy holds kCanWriteChat, so
  // the text stays when chat is not allowed.
  QObject::connect(chatInput_, &QLineEdit::returnPressed, [this] {
    if (!wb_) return;
    const Bytes text = B(chatInput_->text());
    if (text.empty()) return;
    UQtLoop::Act([&] { wb_->SendChat(ByteView(text.data(), text.size())); });
    if (wb_->OwnPrivileges() & kCanWriteChat) chatInput_->clear();
  });
  tcol->addWidget(chatInput_);

  // Each Windows menu item shows and raises its window, which brings back one the user has closed.
  for (auto [w, name] : {std::pair{toolsWindow_, "Tools"},
                         {paletteWindow_, "Palette"},
                         {connectionsWindow_, "Connections"},
                         {chatWindow_, "Chat"}})
    windows->addAction(QString::fromLatin1(name), [w = w] {
      w->show();
      w->raise();
    });
  // Before Attach this only paints the swatch; the tool colour is set once a copy exists.
  SetColour({0, 0, 0});
}

CMyPaintwaveWindows::~CMyPaintwaveWindows() {
  // The tool windows have no parent and must be deleted here; deleting the board window also takes
  // its children, including every dialog from NewDialog.
  for (QWidget* w : {toolsWindow_, paletteWindow_, connectionsWindow_, chatWindow_}) delete w;
  delete boardWindow_;
}

QWidget* CMyPaintwaveWindows::BoardView() const { return view_; }

// Must come once the copy exists, since most handlers do nothing while wb_ is null.
void CMyPaintwaveWindows::Attach(CMyWhiteboard* wb) {
  wb_ = wb;
  const SMyPrefs& p = wb->Prefs();
  toolsWindow_->move(p.toolsWindow.left, p.toolsWindow.top);
  boardWindow_->move(p.boardWindow.left, p.boardWindow.top);
  paletteWindow_->move(p.paletteWindow.left, p.paletteWindow.top);
  connectionsWindow_->move(p.connectionsWindow.left, p.connectionsWindow.top);
  const SFrame& f = p.chatWindow;
  // The chat frame is used only when it has a positive width and height; otherwise the chat window
  // keeps Qt's default geometry.
  if (f.right > f.left && f.bottom > f.top) chatWindow_->setGeometry(f.left, f.top, f.right - f.left, f.bottom - f.top);
  QFont font = chatText_->font();
  // Saved chat font sizes below 6 are raised to 6.
  font.setPointSize(std::max<int>(p.chatFontSize, 6));
  chatText_->setFont(font);
  // A saved tool past kToolFill falls back to the brush.
  wb->Tool().tool = p.currentTool <= kToolFill ? p.currentTool : Uint8(kToolBrush);
  penSize_->setValue(wb->Tool().penSize);
  ChooseTool(wb->Tool().tool);
  // A full refresh shows the copy's current board, which may already hold a start picture.
  view_->Refresh({0, 0, kBoardSize, kBoardSize});
}

void CMyPaintwaveWindows::ShowAll() {
  boardWindow_->show();
  for (QWidget* w : {toolsWindow_, paletteWindow_, connectionsWindow_}) w->show();
  // The chat window is shown unless an attached copy's preferences say it was hidden.
  if (!wb_ || wb_->Prefs().chatShown) chatWindow_->show();
  view_->setFocus();
}

// Copies the windows' places into the copy's preferences; run before they are saved. The chat
// frame is stored with exclusive right and bottom: a geometry at (100, 50) of 300 x 200 becomes
// left 100, top 50, right 400, bottom 250.
void CMyPaintwaveWindows::StoreLayout() {
  if (!wb_) return;
  SMyPrefs p = wb_->Prefs();
  auto pos = [](QWidget* w) { return SPos{Int16(w->x()), Int16(w->y())}; };
  p.toolsWindow = pos(toolsWindow_);
  p.boardWindow = pos(boardWindow_);
  p.paletteWindow = pos(paletteWindow_);
  p.connectionsWindow = pos(connectionsWindow_);
  const QRect g = chatWindow_->geometry();
  p.chatWindow = {Int16(g.left()), Int16(g.top()), Int16(g.left() + g.width()), Int16(g.top() + g.height())};
  p.chatShown = chatWindow_->isVisible();
  p.currentTool = wb_->Tool().tool;
  p.penSize = wb_->Tool().penSize;
  wb_->ApplyOptions(p);
}

// ---- what the copy shows ----

void CMyPaintwaveWindows::BoardChanged(const SArea& area) { view_->Refresh(area); }

void CMyPaintwaveWindows::ShowStatus(Uint16 statusText) {
  // A missing status string leaves the line empty.
  status_->setText(Q(URez::GetString(statusText).value_or("")));
}

void CMyPaintwaveWindows::ShowLocalAddress(const Bytes& text) {
  address_->setText(QStringLiteral("My Address: ") + Q(text));
}

// The list is rebuilt from scratch each time. Users who draw get a pencil mark and the rest three
// spaces, so names stay aligned; the id is kept in Qt::UserRole for OpenUserInfo.
void CMyPaintwaveWindows::UsersChanged(const std::vector<SMyUser>& users) {
  users_ = users;
  userList_->clear();
  for (const SMyUser& u : users) {
    auto* item = new QListWidgetItem((u.drawing ? QStringLiteral("\u270e ") : QStringLiteral("   ")) + Q(u.name));
    item->setData(Qt::UserRole, u.id);
    userList_->addItem(item);
  }
}

void CMyPaintwaveWindows::AppendLine(const Bytes& line) {
  Bytes l = line;
  // A leading carriage return is dropped, since each line becomes its own block.
  if (!l.empty() && l[0] == '\r') l.erase(0, 1);
  // As plain text: the name column is made of spaces.
  QTextCursor cursor(chatText_->document());
  cursor.movePosition(QTextCursor::End);
  // A new block goes before every line but the first, so the text never starts with an empty line.
  if (!chatText_->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(Q(l));
  chatText_->ensureCursorVisible();
}

void CMyPaintwaveWindows::Clear() { chatText_->clear(); }

// The boxes are disabled unless mayChange is true. Set rebuilds the mask from the checked boxes
// and sends it for this user's id; the dialog is the connection's context, so the handler goes
// with it.
void CMyPaintwaveWindows::Show(const SMyUser& user, bool mayChange) {
  QDialog* d = NewDialog(Q(UAlert::FillIn("Info for %#s", {S(user.name)})));
  auto* form = new QFormLayout(d);
  form->addRow(QStringLiteral("User Name:"), new QLabel(Q(user.name)));
  form->addRow(QStringLiteral("IP Address:"), new QLabel(Q(user.address)));
  form->addRow(new QLabel(QStringLiteral("User's Privileges:")));
  std::vector<std::pair<QCheckBox*, Uint32>> boxes;
  for (const SPrivilegeBox& b : kPrivilegeBoxes) {
    auto* box = new QCheckBox(QString::fromLatin1(b.label));
    box->setChecked(user.privileges & b.bit);
    box->setEnabled(mayChange);
    form->addRow(box);
    boxes.push_back({box, b.bit});
  }
  auto* buttons = new QDialogButtonBox;
  QPushButton* set = buttons->addButton(QStringLiteral("Set"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  set->setDefault(true);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, [this, d, boxes, id = user.id] {
    Uint32 privileges = 0;
    for (auto [box, bit] : boxes)
      if (box->isChecked()) privileges |= bit;
    UQtLoop::Act([&] { wb_->ChangePrivileges(id, privileges); });
    d->close();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::close);
  d->show();
}

// Alerts are placed over the board window.
void CMyPaintwaveWindows::Alert(Uint16 alertId, const char* text) { UAlert::Show(alertId, {text}, boardWindow_); }

void CMyPaintwaveWindows::ShowError(const SError& e) { UError::Alert(e); }

void CMyPaintwaveWindows::PlaySound(Uint16 soundId) { USound::Play(Int16(soundId)); }

namespace {
// A question with two buttons and a check box; answer(first button, checked) once.
QDialog* Question(QDialog* d, const QString& text, const QString& yes, const QString& no, const QString& check,
                  std::function<void(bool, bool)> answer) {
  // Builds the question's layout into the dialog the caller made, then shows it without blocking.
  auto* col = new QVBoxLayout(d);
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  col->addWidget(label);
  auto* box = new QCheckBox(check);
  col->addWidget(box);
  auto* buttons = new QDialogButtonBox;
  QPushButton* y = buttons->addButton(yes, QDialogButtonBox::AcceptRole);
  buttons->addButton(no, QDialogButtonBox::RejectRole);
  y->setDefault(true);
  col->addWidget(buttons);
  // finish can be reached three ways: either button, and the dialog's rejected signal, which also
  // fires for Escape or the close box. The shared flag lets only the first give an answer.
  auto done = std::make_shared<bool>(false);
  auto finish = [d, box, answer, done](bool accepted) {
    if (*done) return;
    *done = true;
    // The box is read before close, because closing rejects the dialog and starts its deletion;
    // that nested finish call is stopped by the flag.
    const bool checked = box->isChecked();
    d->close();
    // The answer runs through Act, so an error it raises is reported rather than thrown into Qt.
    UQtLoop::Act([&] { answer(accepted, checked); });
  };
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, [finish] { finish(true); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, [finish] { finish(false); });
  QObject::connect(d, &QDialog::rejected, d, [finish] { finish(false); });
  d->show();
  return d;
}
}  // namespace

void CMyPaintwaveWindows::ConfirmRedirectIncoming(Uint32 token, const Bytes& callerName) {
  QDialog* d = NewDialog(QStringLiteral("Confirm Redirect Incoming"));
  // The token is kept so CloseRedirectIncoming can find this dialog; answering removes the entry
  // before telling the copy.
  incoming_.push_back({token, d});
  Question(d, Q(UAlert::FillIn("%#s wantsta scrawl with ya...Allow this puppy to hook up with ya?", {S(callerName)})),
           QStringLiteral("Allow"), QStringLiteral("Deny"), QStringLiteral("Don't Ask Again"),
           [this, token](bool allow, bool dontAsk) {
             std::erase_if(incoming_, [&](auto& p) { return p.first == token; });
             wb_->AnswerRedirectIncoming(token, allow, dontAsk);
           });
}

// Signals are blocked before close, so a request closed by the copy sends no answer back.
void CMyPaintwaveWindows::CloseRedirectIncoming(Uint32 token) {
  for (auto& [t, d] : incoming_)
    if (t == token) {
      d->blockSignals(true);
      d->close();
    }
  std::erase_if(incoming_, [&](auto& p) { return p.first == token; });
}

void CMyPaintwaveWindows::ConfirmRedirect(const Bytes& tried, const Bytes& name, const Bytes& address) {
  QDialog* d = NewDialog(QStringLiteral("Confirm Redirect"));
  // Two sentences joined by a blank line: the failure, then the offer to connect to the address
  // named in it.
  const QString text = Q(UAlert::FillIn("You cannot connect to %#s because %#s is already connected to %#s.",
                                        {S(tried), S(name), S(address)})) +
                       QStringLiteral("\n\n") + Q(UAlert::FillIn("Would you like to connect to %#s?", {S(address)}));
  Question(d, text, QStringLiteral("Connect"), QStringLiteral("Cancel"), QStringLiteral("Don't ask again"),
           [this](bool connect, bool dontAsk) { wb_->AnswerRedirect(connect, dontAsk); });
}

void CMyPaintwaveWindows::ConfirmErase() {
  QDialog* d = NewDialog(QStringLiteral("Confirm Erase"));
  Question(d, QStringLiteral("Are you sure you want to erase the Paintwave Window?"), QStringLiteral("OK"),
           QStringLiteral("Cancel"), QStringLiteral("Don't ask again"),
           [this](bool erase, bool dontAsk) { wb_->AnswerErase(erase, dontAsk); });
}

// ---- commands ----

void CMyPaintwaveWindows::SetColour(SRgb c) {
  // The swatch follows the colour even before a copy is attached.
  if (wb_) wb_->Tool().colour = c;
  foreground_->setStyleSheet(QStringLiteral("background: %1").arg(ColourOf(c).name()));
}

void CMyPaintwaveWindows::ChooseTool(Uint8 tool) {
  if (wb_) wb_->Tool().tool = tool;
  // Finds the button by the "tool<n>" name given in the constructor; the exclusive button group
  // unchecks the others. An unknown tool leaves the checked button as it is.
  if (auto* b = toolsWindow_->findChild<QToolButton*>(QStringLiteral("tool%1").arg(tool))) b->setChecked(true);
}

// Eraser runs the erase command, Alt passed on; Line with Alt draws the grid operations; Selection
// selects all. Spray, Shaped Brush and Text open option dialogs that change the tool only on OK.
void CMyPaintwaveWindows::ToolDoubleClicked(Uint8 tool, bool alt) {
  if (!wb_) return;
  UQtLoop::Act([&] {
    switch (tool) {
      case kToolEraser:
        wb_->EraseCommand(alt);
        break;
      case kToolLine:
        if (alt)
          for (const SDrawing& d : GridOperations(wb_->Tool())) wb_->Draw(d);
        break;
      case kToolSelection:
        view_->SelectAll();
        break;
      case kToolSpray: {
        QDialog* d = NewDialog(QStringLiteral("Spray Tool"));
        auto* form = new QFormLayout(d);
        auto* radius = new QSpinBox;
        auto* flow = new QSpinBox;
        // Both values are stored as Uint8; the ranges keep them within it.
        radius->setRange(1, 50);
        flow->setRange(1, 100);
        radius->setValue(wb_->Tool().sprayRadius);
        flow->setValue(wb_->Tool().sprayFlow);
        form->addRow(QStringLiteral("Spray Radius:"), radius);
        form->addRow(QStringLiteral("Flow Rate:"), flow);
        auto* ok = new QPushButton(QStringLiteral("OK"));
        form->addRow(ok);
        QObject::connect(ok, &QPushButton::clicked, d, [this, d, radius, flow] {
          wb_->Tool().sprayRadius = Uint8(radius->value());
          wb_->Tool().sprayFlow = Uint8(flow->value());
          d->close();
        });
        d->show();
        break;
      }
      case kToolShapedBrush: {
        QDialog* d = NewDialog(QStringLiteral("Brush Shape"));
        auto* col = new QVBoxLayout(d);
        col->addWidget(new QLabel(QStringLiteral("Select a Brush Shape:")));
        auto* grid = new QGridLayout;
        // Each of the 18 shapes is stamped at the centre (10, 10) of a fresh board and copied into
        // a 21 x 21 icon, 6 per row, so three rows.
        for (int s = 0; s < 18; ++s) {
          CMyBoard sample;
          sample.Stamp(s, 10, 10, 0);
          QImage img(21, 21, QImage::Format_RGB32);
          for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x) img.setPixel(x, y, 0xFF000000u | sample.Pixel(x, y));
          auto* b = new QToolButton;
          b->setIcon(QIcon(QPixmap::fromImage(img)));
          b->setCheckable(true);
          b->setChecked(wb_->Tool().shape == s);
          b->setObjectName(QStringLiteral("shape%1").arg(s));
          // Clicking a shape selects it and closes the dialog; there is no OK button here.
          QObject::connect(b, &QToolButton::clicked, d, [this, d, s] {
            wb_->Tool().shape = Uint8(s);
            d->close();
          });
          grid->addWidget(b, s / 6, s % 6);
        }
        col->addLayout(grid);
        d->show();
        break;
      }
      case kToolText: {
        QDialog* d = NewDialog(QStringLiteral("Text Tool Options"));
        auto* form = new QFormLayout(d);
        auto* font = new QComboBox;
        for (const char* f : {"Courier", "Helvetica", "Times"}) font->addItem(QString::fromLatin1(f));
        // On this non-editable combo a font name outside the list selects nothing new, so the
        // first entry, Courier, stays shown.
        font->setCurrentText(Q(wb_->Tool().fontName));
        auto* size = new QSpinBox;
        size->setRange(6, 72);
        size->setValue(wb_->Tool().fontSize);
        form->addRow(QStringLiteral("Font:"), font);
        form->addRow(QStringLiteral("Size:"), size);
        std::vector<std::pair<QCheckBox*, Uint8>> styles;
        for (auto [label, bit] : {std::pair{"Bold", kStyleBold},
                                  {"Italic", kStyleItalic},
                                  {"Underline", kStyleUnderline},
                                  {"Outline", kStyleOutline}}) {
          auto* box = new QCheckBox(QString::fromLatin1(label));
          box->setChecked(wb_->Tool().style & bit);
          form->addRow(box);
          styles.push_back({box, Uint8(bit)});
        }
        auto* ok = new QPushButton(QStringLiteral("OK"));
        form->addRow(ok);
        // The style byte is rebuilt from the boxes, so unchecked styles are cleared.
        QObject::connect(ok, &QPushButton::clicked, d, [this, d, font, size, styles] {
          wb_->Tool().fontName = B(font->currentText());
          wb_->Tool().fontSize = Uint8(size->value());
          Uint8 style = 0;
          for (auto [box, bit] : styles)
            if (box->isChecked()) style |= bit;
          wb_->Tool().style = style;
          d->close();
        });
        d->show();
        break;
      }
      default:
        break;
    }
  });
}

void CMyPaintwaveWindows::OpenConnect() {
  QDialog* d = NewDialog(QStringLiteral("Connect"));
  auto* col = new QVBoxLayout(d);
  col->addWidget(new QLabel(QStringLiteral("Enter the address of the Host with which you would like to connect.")));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Remote Host:")));
  auto* host = new QLineEdit;
  // One less than the other text fields' 255.
  host->setMaxLength(254);
  row->addWidget(host);
  col->addLayout(row);
  auto* buttons = new QDialogButtonBox;
  QPushButton* connect = buttons->addButton(QStringLiteral("Connect"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  connect->setDefault(true);
  col->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, [this, d, host] {
    // The host is taken and the dialog closed before connecting; an empty host does nothing.
    const std::string text = UQtText::ToMac(host->text());
    d->close();
    if (!text.empty()) UQtLoop::Act([&] { wb_->Connect(text); });
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::close);
  d->show();
}

void CMyPaintwaveWindows::OpenUserInfo() {
  const QListWidgetItem* item = userList_->currentItem();
  if (!item || !wb_) return;
  // The id comes from the item's Qt::UserRole, set by UsersChanged.
  const Uint32 id = item->data(Qt::UserRole).toUInt();
  UQtLoop::Act([&] { wb_->ShowUserInfo(id); });
}

void CMyPaintwaveWindows::OpenOptions() {
  if (!wb_) return;
  // This snapshot only fills in the fields when the dialog opens.
  const SMyPrefs p = wb_->Prefs();
  QDialog* d = NewDialog(QStringLiteral("Options"));
  auto* col = new QVBoxLayout(d);
  auto* tabs = new QTabWidget;
  col->addWidget(tabs);

  auto* general = new QWidget;
  auto* gf = new QFormLayout(general);
  auto* name = new QLineEdit(Q(p.name));
  name->setMaxLength(255);
  gf->addRow(QStringLiteral("Your Name:"), name);
  auto* sounds = new QCheckBox(QStringLiteral("Play Sounds"));
  sounds->setChecked(p.playSounds);
  auto* fast = new QCheckBox(QStringLiteral("Fast Connection"));
  fast->setChecked(p.fastConnection);
  auto* fontSize = new QSpinBox;
  fontSize->setRange(6, 72);
  fontSize->setValue(p.chatFontSize);
  auto* askErase = new QCheckBox(QStringLiteral("Ask before erasing Paintwave Window"));
  askErase->setChecked(p.askBeforeErasing);
  auto* askRedirect = new QCheckBox(QStringLiteral("Ask before Redirecting"));
  askRedirect->setChecked(p.askBeforeRedirecting);
  gf->addRow(sounds);
  gf->addRow(fast);
  gf->addRow(QStringLiteral("Chat Font Size:"), fontSize);
  gf->addRow(askErase);
  gf->addRow(askRedirect);
  tabs->addTab(general, QStringLiteral("General"));

  auto* incoming = new QWidget;
  auto* ic = new QVBoxLayout(incoming);
  auto* acceptRow = new QHBoxLayout;
  auto* maxConn = new QSpinBox;
  maxConn->setRange(0, 64);
  // Larger saved counts show as 64, and OK then saves 64.
  maxConn->setValue(int(std::min<Uint32>(p.maxConnections, 64)));
  acceptRow->addWidget(new QLabel(QStringLiteral("Accept")));
  acceptRow->addWidget(maxConn);
  acceptRow->addWidget(new QLabel(QStringLiteral("Incoming Connections")));
  acceptRow->addStretch();
  ic->addLayout(acceptRow);
  ic->addWidget(new QLabel(QStringLiteral("Default Incoming Privileges:")));
  std::vector<std::pair<QCheckBox*, Uint32>> privs;
  for (const SPrivilegeBox& b : kPrivilegeBoxes) {
    auto* box = new QCheckBox(QString::fromLatin1(b.label));
    box->setChecked(p.defaultPrivileges & b.bit);
    ic->addWidget(box);
    privs.push_back({box, b.bit});
  }
  std::vector<QRadioButton*> policy;
  // The three radio buttons share one parent and so are exclusive; their order is the value stored
  // in redirectPolicy.
  for (const char* label : {"Ask Before Allowing Redirect", "Always Allow Redirect", "Always Deny Redirect"}) {
    auto* r = new QRadioButton(QString::fromLatin1(label));
    policy.push_back(r);
    ic->addWidget(r);
  }
  // A saved policy above 2 shows as the last choice.
  policy[std::min<std::size_t>(p.redirectPolicy, 2)]->setChecked(true);
  tabs->addTab(incoming, QStringLiteral("Incoming"));

  auto* advanced = new QWidget;
  auto* ac = new QVBoxLayout(advanced);
  auto* useFw = new QCheckBox(QStringLiteral("Connect using SOCKS Firewall"));
  useFw->setChecked(p.useFirewall);
  ac->addWidget(useFw);
  auto* fwRow = new QHBoxLayout;
  auto* fw = new QLineEdit(Q(p.firewall));
  fw->setMaxLength(255);
  fwRow->addWidget(new QLabel(QStringLiteral("Firewall:")));
  fwRow->addWidget(fw);
  ac->addLayout(fwRow);
  auto* explain =
      new QLabel(QStringLiteral("If your network is behind a firewall, ask your network administrator for the firewall "
                                "address.  If you're not sure, do not use this option."));
  explain->setWordWrap(true);
  ac->addWidget(explain);
  ac->addStretch();
  tabs->addTab(advanced, QStringLiteral("Advanced"));

  auto* buttons = new QDialogButtonBox;
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  col->addWidget(buttons);
  // Rereads the preferences at OK, so fields not in this dialog (window places, tool) keep any
  // change made while it was open. The new chat font size takes effect at once.
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, [=, this] {
    SMyPrefs n = wb_->Prefs();
    n.name = B(name->text());
    n.playSounds = sounds->isChecked();
    n.fastConnection = fast->isChecked();
    n.chatFontSize = Uint8(fontSize->value());
    n.askBeforeErasing = askErase->isChecked();
    n.askBeforeRedirecting = askRedirect->isChecked();
    n.maxConnections = Uint32(maxConn->value());
    n.defaultPrivileges = 0;
    for (auto [box, bit] : privs)
      if (box->isChecked()) n.defaultPrivileges |= bit;
    for (std::size_t i = 0; i < policy.size(); ++i)
      if (policy[i]->isChecked()) n.redirectPolicy = Uint8(i);
    n.useFirewall = useFw->isChecked();
    n.firewall = B(fw->text());
    wb_->ApplyOptions(n);
    QFont font = chatText_->font();
    font.setPointSize(n.chatFontSize);
    chatText_->setFont(font);
    d->close();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::close);
  d->show();
}

// Dialogs are owned by the board window and delete themselves when closed; callers show them
// without blocking.
QDialog* CMyPaintwaveWindows::NewDialog(const QString& title) {
  auto* d = new QDialog(boardWindow_);
  d->setWindowTitle(title);
  d->setAttribute(Qt::WA_DeleteOnClose);
  return d;
}

// Only visible dialogs count, in the order findChildren returns them.
std::vector<QDialog*> CMyPaintwaveWindows::Dialogs() const {
  std::vector<QDialog*> out;
  for (QDialog* d : boardWindow_->findChildren<QDialog*>())
    if (d->isVisible()) out.push_back(d);
  return out;
}

}  // namespace cv::pw
