/*
 * Runs the board as the application, built from stored or default preferences; the first quit
 * request runs the save hook, writes the preferences and shuts the board down.
 */
#include "whiteboard/application.h"

namespace cv::pw {

CMyApplication::CMyApplication(SMyViews views, std::string prefsFolder, Uint16 port, bool readPrefs)
    : folder_(std::move(prefsFolder)), board_(views, readPrefs ? ReadPrefs(folder_) : SMyPrefs{}, port) {}

CMyApplication::~CMyApplication() { board_.Shutdown(); }

void CMyApplication::Start() { board_.Start(); }

void CMyApplication::QuitRequested() {
  // Later quit requests skip the saving and only quit.
  if (!saved_) {
    saved_ = true;
    if (beforeSave_) beforeSave_();
    try {
      WritePrefs(folder_, board_.Prefs());
    } catch (const SError& e) {
      Error(e);
    }
    board_.Shutdown();
  }
  Quit();
}

}  // namespace cv::pw
