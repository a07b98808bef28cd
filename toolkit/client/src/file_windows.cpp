// The file browser's windows: folder windows with their icon bar and list (drag and drop
// inside and between them, local files dropped to upload), the information window, and
// the questions the file logic asks (confirmations, "Save File As:", "Create Folder").
#include "toolkit/client/file_windows.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "framework/text.h"
#include "toolkit/client/src/widgets.h"

namespace cv::client {

namespace {

// Custom MIME type for an item dragged out of a folder list. Only CMyFileList produces it, and
// both Accept and Dropped test for it alongside plain file URLs.
constexpr const char* kItemFlavour = "application/x-corvane-file-item";

// Reads Qt's current keyboard state at the moment of the call rather than from an event. Shift,
// Alt and Control are each tested on their own, so Shift+Control gives modShift|modControl, and
// any other key, such as Meta, adds nothing.
Uint32 HeldModifiers() {
  const Qt::KeyboardModifiers m = QGuiApplication::keyboardModifiers();
  Uint32 out = 0;
  if (m & Qt::ShiftModifier) out |= modShift;
  if (m & Qt::AltModifier) out |= modAlt;
  if (m & Qt::ControlModifier) out |= modControl;
  return out;
}

// The drag flavour: the item's name, then its folder's path components, each ended by NUL.
QByteArray EncodeItem(const std::vector<std::string>& path, const std::string& name) {
  // Example: name "a" in folder {"x","y"} encodes as a\0x\0y\0, seven bytes in all.
  QByteArray out(name.data(), qsizetype(name.size()));
  out.append('\0');
  for (const std::string& c : path) {
    out.append(c.data(), qsizetype(c.size()));
    out.append('\0');
  }
  return out;
}

// Splits the payload at each NUL, and bytes after the last NUL are dropped. Tracing a\0x\0y\0
// gives parts {"a","x","y"}, so name "a" and path {"x","y"}. It fails when no part is complete or
// the first part is empty. On failure, path and name are left untouched.
bool DecodeItem(const QByteArray& bytes, std::vector<std::string>& path, std::string& name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : bytes) {
    if (c == '\0') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (parts.empty() || parts[0].empty()) return false;
  name = parts[0];
  // Replaces whatever path held before rather than appending to it.
  path.assign(parts.begin() + 1, parts.end());
  return true;
}

// Declared ahead because CMyFolderWidget holds a pointer to the list, while the list's own code
// calls back into the widget.
class CMyFileList;

// One folder window.
class CMyFolderWidget : public CMyWindow {
 public:
  CMyFolderWidget(CMyFilesClient& files, CMyFolderWin& win);
  void SetItems(const std::vector<SMyFileItem>& items);
  std::string Selected() const;
  // onto is the list row under the drop point, or null when the drop lands on empty space.
  void Dropped(QDropEvent* event, QTreeWidgetItem* onto);
  // CMyFileList reads this window's path through Win when a drag starts.
  CMyFolderWin& Win() { return win_; }

 private:
  CMyFilesClient& files_;
  CMyFolderWin& win_;
  // Stays null until the constructor creates the list.
  CMyFileList* list_ = nullptr;
};

// One folder's rows. The list encodes a dragged row with EncodeItem and hands every drop back to
// its owning widget.
class CMyFileList : public QTreeWidget {
 public:
  CMyFileList(CMyFolderWidget& owner, QWidget* parent) : QTreeWidget(parent), owner_(owner) {
    setObjectName(QStringLiteral("fileList"));
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    setRootIsDecorated(false);
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
  }

 protected:
  QStringList mimeTypes() const override {
    return {QString::fromLatin1(kItemFlavour), QStringLiteral("text/uri-list")};
  }
  // Only the first of the given items is encoded, so a multi-row drag carries one item. The folder
  // path is read from the owning window when the drag starts.
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    if (items.isEmpty()) return nullptr;
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kItemFlavour), EncodeItem(owner_.Win().Path(), ToMac(items.front()->text(0))));
    return mime;
  }
  // Both enter and move must accept the proposed action. Otherwise Qt would not deliver the drop
  // to dropEvent.
  void dragEnterEvent(QDragEnterEvent* e) override { Accept(e); }
  void dragMoveEvent(QDragMoveEvent* e) override { Accept(e); }
  // itemAt returns null when the point is below the last row.
  void dropEvent(QDropEvent* e) override { owner_.Dropped(e, itemAt(e->position().toPoint())); }

 private:
  // A template because QDragEnterEvent and QDragMoveEvent both need the same test on mimeData and
  // acceptProposedAction.
  template <class E>
  void Accept(E* e) {
    if (e->mimeData()->hasFormat(QString::fromLatin1(kItemFlavour)) || e->mimeData()->hasUrls())
      e->acceptProposedAction();
    else
      e->ignore();
  }
  CMyFolderWidget& owner_;
};

CMyFolderWidget::CMyFolderWidget(CMyFilesClient& files, CMyFolderWin& win) : files_(files), win_(win) {
  setObjectName(QStringLiteral("folderWindow"));
  setWindowIcon(CommandIcon(kIconFolder));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* bar = new QHBoxLayout;
  // Icon, tooltip, object name and click action for each button on the bar.
  struct SButton {
    Int16 icon;
    const char* tip;
    const char* name;
    std::function<void()> run;
  };
  // Selected() and HeldModifiers() are called inside the function given to Act. They therefore
  // read whatever selection and keys hold when Act runs it, not when the button was clicked.
  const SButton buttons[] = {
      {kIconDownload, "Download", "download", [this] { Act([this] { win_.Download(Selected(), HeldModifiers()); }); }},
      {kIconUpload, "Upload", "upload",
       [this] {
         // The chosen local paths are copied into the Act capture. Cancelling the dialog still
         // passes an empty list to Upload.
         const QStringList chosen = QFileDialog::getOpenFileNames(this, QStringLiteral("Upload"));
         std::vector<std::string> paths;
         for (const QString& p : chosen) paths.push_back(p.toStdString());
         Act([this, paths] { win_.Upload(paths, HeldModifiers()); });
       }},
      {kIconDelete, "Delete", "delete", [this] { Act([this] { win_.Delete(Selected()); }); }},
      {kIconFolder, "New Folder", "newFolder", [this] { Act([this] { win_.NewFolder(); }); }},
      {kIconGetInfo, "Get Info", "getInfo", [this] { Act([this] { win_.GetInfo(Selected()); }); }},
      {kIconRefresh, "Refresh", "refresh", [this] { Act([this] { win_.Refresh(); }); }},
  };
  for (const SButton& b : buttons) {
    QToolButton* button = IconButton(b.icon, QString::fromLatin1(b.tip), this);
    button->setObjectName(QString::fromLatin1(b.name));
    // Connected with this as context, so the connection ends when the widget is destroyed.
    connect(button, &QToolButton::clicked, this, b.run);
    bar->addWidget(button);
  }
  bar->addStretch(1);
  layout->addLayout(bar);
  list_ = new CMyFileList(*this, this);
  layout->addWidget(list_);
  // The row's name is captured at the double-click, but the modifiers are read only when Act runs
  // the call.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    const std::string name = ToMac(item->text(0));
    Act([this, name] { win_.Open(name, HeldModifiers()); });
  });
  onClose = [this] {
    // Raw pointers and a copy of the path are captured instead of this, because the deferred call
    // may run after this widget is gone.
    CMyFilesClient* files = &files_;
    CMyFolderWin* win = &win_;
    const std::vector<std::string> path = win_.Path();
    // Deletes this window too, so after the event has returned; by then a disconnect
    // may have closed it already.
    QTimer::singleShot(0, qApp, [files, win, path] {
      // Closes only if the window registered for this path is still this same CMyFolderWin. If it
      // was already closed or replaced, nothing happens.
      if (files->FindWindow(path) == win) files->CloseWindow(*win);
    });
  };
  resize(360, 300);
  RefreshIcons(this);
}

// Sorting is off while rows are added, so each insertion does not re-sort. Turning it back on
// sorts once by the header's current column.
void CMyFolderWidget::SetItems(const std::vector<SMyFileItem>& items) {
  list_->setSortingEnabled(false);
  // Replaces the whole contents: clear deletes every previous row.
  list_->clear();
  for (const SMyFileItem& i : items) {
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, Mac(i.name));
    item->setIcon(0, CommandIcon(i.icon));
    // Numbers sort as numbers; a folder's size is its number of items.
    item->setData(1, Qt::DisplayRole, QVariant::fromValue<qulonglong>(i.size));
    // Every row can be dragged, but only folder rows accept drops.
    item->setFlags(item->flags() | Qt::ItemIsDragEnabled | (i.IsFolder() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags));
  }
  list_->setSortingEnabled(true);
}

// Uses the current row rather than the selection set, and returns an empty string when there is
// none.
std::string CMyFolderWidget::Selected() const {
  QTreeWidgetItem* item = list_->currentItem();
  return item ? ToMac(item->text(0)) : std::string();
}

void CMyFolderWidget::Dropped(QDropEvent* event, QTreeWidgetItem* onto) {
  const QMimeData* mime = event->mimeData();
  // Read once at drop time and captured, so both kinds of drop pass the keys held at release.
  const Uint32 mods = HeldModifiers();
  if (mime->hasFormat(QString::fromLatin1(kItemFlavour))) {
    std::vector<std::string> from;
    std::string name;
    // A payload that does not decode is dropped without accepting the event.
    if (!DecodeItem(mime->data(QString::fromLatin1(kItemFlavour)), from, name)) return;
    std::optional<std::string> into;
    // into is set only when the target row is a folder in this window's logic and is not the
    // dragged item itself within its own folder. Dragging folder "Docs" onto its own row in the
    // same window therefore leaves into empty.
    if (onto) {
      const std::string target = ToMac(onto->text(0));
      const SMyFileItem* item = win_.Find(target);
      if (item && item->IsFolder() && !(target == name && from == win_.Path())) into = target;
    }
    event->acceptProposedAction();
    Act([this, from, name, mods, into] { win_.DropItem(from, name, mods, into); });
    return;
  }
  std::vector<std::string> paths;
  // Only local-file URLs are kept. If none remain, the drop is ignored and not accepted.
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  if (paths.empty()) return;
  event->acceptProposedAction();
  Act([this, paths, mods] { win_.Upload(paths, mods); });
}

// The folder view the logic holds. It creates and raises the widget and forwards title and item
// changes to it.
class CMyFolderView final : public IMyFolderView {
 public:
  CMyFolderView(CMyFilesClient& files, CMyFolderWin& win) : widget_(new CMyFolderWidget(files, win)) {
    cv::client::BringToFront(widget_);
  }
  // widget_ is a QPointer, so it is already null if Qt deleted the window first.
  ~CMyFolderView() override { DisposeWindow(widget_); }
  void SetTitle(std::string_view title) override { widget_->setWindowTitle(Mac(title)); }
  void SetItems(const std::vector<SMyFileItem>& items) override { widget_->SetItems(items); }
  void BringToFront() override { cv::client::BringToFront(widget_); }

 private:
  QPointer<CMyFolderWidget> widget_;
};

// The information window: name and comment to edit, the item's facts beside their labels.
class CMyInfoWidget : public CMyWindow {
 public:
  // Builds a row of icon and editable name, the facts as two label columns, then the comment box
  // and a Save button.
  CMyInfoWidget(CMyFilesClient& files, CMyFileInfoWin& win, const SMyFileInfo& info) {
    setObjectName(QStringLiteral("fileInfoWindow"));
    setWindowTitle(Mac(info.name));
    setWindowIcon(CommandIcon(kIconGetInfo));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(CommandIcon(info.icon).pixmap(32, 32));
    top->addWidget(icon);
    name = new QLineEdit(Mac(info.name), this);
    name->setObjectName(QStringLiteral("fileName"));
    // Same character cap that OpenNewFolder applies to new folder names.
    name->setMaxLength(int(kItemNameMax));
    top->addWidget(name, 1);
    layout->addLayout(top);
    auto* facts = new QHBoxLayout;
    // Labels and values arrive as CR-separated lines. Converting the CRs to LF makes each QLabel
    // show them as separate lines, right-aligned labels beside left-aligned values.
    auto* labels = new QLabel(Mac(info.labels).replace(QLatin1Char('\r'), QLatin1Char('\n')), this);
    labels->setAlignment(Qt::AlignRight | Qt::AlignTop);
    facts->addWidget(labels);
    auto* values = new QLabel(Mac(info.values).replace(QLatin1Char('\r'), QLatin1Char('\n')), this);
    values->setObjectName(QStringLiteral("fileFacts"));
    values->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    values->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(values, 1);
    layout->addLayout(facts);
    comment = new QPlainTextEdit(Mac(info.comment), this);
    comment->setObjectName(QStringLiteral("fileComment"));
    layout->addWidget(comment);
    auto* save = new QPushButton(QStringLiteral("Save"), this);
    save->setObjectName(QStringLiteral("save"));
    save->setDefault(true);
    layout->addWidget(save, 0, Qt::AlignRight);
    // textEdited fires only on user edits. The comment's textChanged fires on any change, but it
    // is connected after the initial text is set. Neither flag is therefore set by the prefilled
    // values.
    connect(name, &QLineEdit::textEdited, this, [this] { nameEdited = true; });
    connect(comment, &QPlainTextEdit::textChanged, this, [this] { commentEdited = true; });
    // Save and close capture the logic window by pointer rather than capturing this widget.
    CMyFileInfoWin* w = &win;
    connect(save, &QPushButton::clicked, this, [w] { Act([w] { w->Save(); }); });
    // Closing is deferred to a later event-loop turn, like the folder window's close.
    onClose = [w, &files] { QTimer::singleShot(0, qApp, [w, &files] { files.CloseInfo(*w); }); };
    resize(320, 300);
  }
  // Public so CMyInfoView can read the edits and flags directly.
  QLineEdit* name = nullptr;
  QPlainTextEdit* comment = nullptr;
  bool nameEdited = false;
  bool commentEdited = false;
};

// The info view the logic holds. Each getter returns an empty string or false once the window is
// gone, since widget_ is a QPointer.
class CMyInfoView final : public IMyFileInfoView {
 public:
  CMyInfoView(CMyFilesClient& files, CMyFileInfoWin& win, const SMyFileInfo& info)
      : widget_(new CMyInfoWidget(files, win, info)) {
    BringToFront(widget_);
  }
  ~CMyInfoView() override { DisposeWindow(widget_); }
  std::string Name() override { return widget_ ? ToMac(widget_->name->text()) : std::string(); }
  std::string Comment() override { return widget_ ? ToMac(widget_->comment->toPlainText()) : std::string(); }
  bool NameEdited() override { return widget_ && widget_->nameEdited; }
  bool CommentEdited() override { return widget_ && widget_->commentEdited; }

 private:
  QPointer<CMyInfoWidget> widget_;
};

}  // namespace

CMyFileWindows::CMyFileWindows() = default;
CMyFileWindows::~CMyFileWindows() = default;

// Returns null while no CMyFilesClient is set.
std::unique_ptr<IMyFolderView> CMyFileWindows::NewFolderView(CMyFolderWin& window) {
  if (!files_) return nullptr;
  return std::make_unique<CMyFolderView>(*files_, window);
}

std::unique_ptr<IMyFileInfoView> CMyFileWindows::NewFileInfoView(CMyFileInfoWin& window, const SMyFileInfo& info) {
  if (!files_) return nullptr;
  return std::make_unique<CMyInfoView>(*files_, window, info);
}

void CMyFileWindows::OpenNewFolder(CMyFolderWin& window) {
  CMyFilesClient* files = files_;
  // Keeps a copy of the path rather than the window, since the window may close while the dialog
  // is open. It is found again by path afterwards.
  const std::vector<std::string> path = window.Path();
  // Modal: asked once the logic's call has returned.
  QTimer::singleShot(0, qApp, [files, path] {
    bool ok = false;
    const QString name =
        QInputDialog::getText(nullptr, Mac(kNewFolderTitle), Mac(kNewFolderPrompt), QLineEdit::Normal, QString(), &ok);
    // Cancel or an empty name does nothing.
    if (!ok || name.isEmpty() || !files) return;
    // Truncated to kItemNameMax characters before conversion.
    const std::string macName = ToMac(name.left(int(kItemNameMax)));
    Act([files, path, macName] {
      // No folder is created if no window is still open for the path.
      if (CMyFolderWin* w = files->FindWindow(path)) files->CreateFolder(*w, macName);
    });
  });
}

// Shown non-modally via open(). answer receives the 1-based index of the clicked button, or 0 when
// none of them was clicked. With buttons {"Cancel","OK"}, clicking OK gives 2.
void CMyFileWindows::Ask(const SMyAlert& alert, std::function<void(int)> answer) {
  auto* box = new QMessageBox(alert.kind == SMyAlert::kindStop ? QMessageBox::Critical : QMessageBox::Question,
                              Mac(alert.title), Mac(alert.text));
  box->setObjectName(QStringLiteral("question"));
  // The box deletes itself after closing. The finished handler still reads its clicked button
  // before that happens.
  box->setAttribute(Qt::WA_DeleteOnClose);
  std::vector<QAbstractButton*> buttons;
  for (const std::string& b : alert.buttons) buttons.push_back(box->addButton(Mac(b), QMessageBox::AcceptRole));
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answer] {
    int n = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (box->clickedButton() == buttons[i]) n = int(i + 1);
    Act([answer, n] { answer(n); });
  });
  box->open();
}

void CMyFileWindows::AskSaveAs(const std::string& folder, std::string_view name,
                               std::function<void(std::optional<std::string>)> answer) {
  // Example: folder "/tmp" and name "a.txt" start the dialog at "/tmp/a.txt". Only the name goes
  // through Mac.
  const QString start = QString::fromStdString(folder) + QLatin1Char('/') + Mac(name);
  // Deferred like OpenNewFolder. A cancelled dialog returns an empty string, which becomes an
  // empty optional.
  QTimer::singleShot(0, qApp, [start, answer] {
    const QString chosen = QFileDialog::getSaveFileName(nullptr, Mac(kSaveAsPrompt), start);
    std::optional<std::string> out;
    if (!chosen.isEmpty()) out = chosen.toStdString();
    Act([answer, out] { answer(out); });
  });
}

}  // namespace cv::client
