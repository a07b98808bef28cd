// The whiteboard's windows: the board with its status line, tools, palette,
// connections, chat, and the dialogs (connect, user info, options, the confirmations
// and the tool options). They show what CMyWhiteboard tells them and turn mouse, keys
// and buttons into its commands.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "whiteboard/whiteboard.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QTextEdit;
class QDialog;
class QSpinBox;
class QMenuBar;

namespace cv::pw {

class CMyBoardView;

class CMyPaintwaveWindows : public IMyBoardWindow, public IMyChatWindow, public IMyUserInfoWindow, public IMyShell {
 public:
  CMyPaintwaveWindows();
  ~CMyPaintwaveWindows() override;

  SMyViews Views() { return {this, this, this, this}; }
  // The copy these windows drive; set once it exists. Places the windows as its
  // options say.
  void Attach(CMyWhiteboard* wb);
  void ShowAll();
  // The windows' places, put into the copy's options (before they are saved).
  void StoreLayout();
  // Called by Quit in the menus.
  std::function<void()> onQuit;

  // IMyBoardWindow
  void BoardChanged(const SArea& area) override;
  void ShowStatus(Uint16 statusText) override;
  void ShowLocalAddress(const Bytes& text) override;
  void UsersChanged(const std::vector<SMyUser>& users) override;
  // IMyChatWindow
  void AppendLine(const Bytes& line) override;
  void Clear() override;
  // IMyUserInfoWindow
  void Show(const SMyUser& user, bool mayChange) override;
  // IMyShell
  void Alert(Uint16 alertId, const char* text) override;
  void ShowError(const SError& e) override;
  void PlaySound(Uint16 soundId) override;
  void ConfirmRedirectIncoming(Uint32 token, const Bytes& callerName) override;
  void CloseRedirectIncoming(Uint32 token) override;
  void ConfirmRedirect(const Bytes& tried, const Bytes& name, const Bytes& address) override;
  void ConfirmErase() override;

  // Commands of the menus and tool buttons.
  void ChooseTool(Uint8 tool);
  void ToolDoubleClicked(Uint8 tool, bool alt);
  void OpenConnect();
  void OpenOptions();
  void OpenUserInfo();

  // The windows, for the program and its tests.
  QWidget* BoardWindow() const { return boardWindow_; }
  QWidget* BoardView() const;
  QWidget* ToolsWindow() const { return toolsWindow_; }
  QWidget* PaletteWindow() const { return paletteWindow_; }
  QWidget* ConnectionsWindow() const { return connectionsWindow_; }
  QWidget* ChatWindow() const { return chatWindow_; }
  QLineEdit* ChatInput() const { return chatInput_; }
  QTextEdit* ChatText() const { return chatText_; }
  QListWidget* UserList() const { return userList_; }
  QLabel* StatusLine() const { return status_; }
  QLabel* AddressLine() const { return address_; }
  QLineEdit* TextInput() const { return textInput_; }
  // Open dialogs by title ("Connect", "Options", "Info for Ann", ...), newest last.
  std::vector<QDialog*> Dialogs() const;
  CMyWhiteboard* Whiteboard() const { return wb_; }

 private:
  friend class CMyBoardView;
  QDialog* NewDialog(const QString& title);
  void SetColour(SRgb c);

  CMyWhiteboard* wb_ = nullptr;
  QWidget* boardWindow_ = nullptr;
  CMyBoardView* view_ = nullptr;
  QLabel* status_ = nullptr;
  QLineEdit* textInput_ = nullptr;
  QWidget* toolsWindow_ = nullptr;
  QSpinBox* penSize_ = nullptr;
  QWidget* paletteWindow_ = nullptr;
  QLabel* foreground_ = nullptr;
  QLabel* background_ = nullptr;
  QWidget* connectionsWindow_ = nullptr;
  QListWidget* userList_ = nullptr;
  QLabel* address_ = nullptr;
  QWidget* chatWindow_ = nullptr;
  QTextEdit* chatText_ = nullptr;
  QLineEdit* chatInput_ = nullptr;
  std::vector<SMyUser> users_;
  std::vector<std::pair<Uint32, QDialog*>> incoming_;
};

}  // namespace cv::pw
