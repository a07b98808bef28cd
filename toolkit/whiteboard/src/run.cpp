// paintwave with its windows: Qt, the loop binding and the alerts around one copy.
#include <QApplication>
#include <cstdio>

#include "framework/transport.h"
#include "toolkit/alerts.h"
#include "toolkit/display.h"
#include "toolkit/qtloop.h"
#include "toolkit/whiteboard/frontend.h"
#include "toolkit/whiteboard/paintwave_windows.h"
#include "whiteboard/application.h"

namespace cv::pw {

bool CanOpenPaintwaveWindows(std::string* why) { return UDisplay::CanOpen(why); }

int RunPaintwaveWithWindows(int argc, char** argv, SMyPaintwaveSettings settings) {
  UQtLoop::LeaveQuitSignalsToTheLoop();

  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Paintwave"));
  int status = 0;
  try {
    UTransport::Init();
    UQtLoop::Install();
    UEventLoop::WatchSignals();
    UAlert::InstallErrorSink();
    CMyPaintwaveWindows windows;
    CMyApplication app(windows.Views(), settings.prefsFolder, settings.port, settings.readPrefs);
    CMyWhiteboard& wb = app.Whiteboard();
    if (!settings.name.empty()) {
      SMyPrefs p = wb.Prefs();
      p.name.assign(reinterpret_cast<const Uint8*>(settings.name.data()),
                    std::min<std::size_t>(settings.name.size(), 255));
      wb.ApplyOptions(p);
    }
    if (settings.socks) wb.SetFirewallOverride(*settings.socks);
    windows.Attach(&wb);
    wb.SetStartPicture(settings.resources.startPicture);
    app.SetBeforeSave([&windows] { windows.StoreLayout(); });
    windows.onQuit = [&app] { UQtLoop::Act([&app] { app.QuitRequested(); }); };
    try {
      app.Start();
    } catch (const SError& e) {
      // Another copy on this machine may have the port: this one can still join.
      if (settings.join.empty()) throw;
      std::fprintf(stderr, "paintwave: not listening (ID %hi/%hi); joining anyway\n", e.errClass, e.id);
    }
    windows.ShowAll();
    if (!settings.join.empty()) wb.Connect(settings.join);
    app.Run();
  } catch (const SError& e) {
    std::fprintf(stderr, "paintwave: cannot start (ID %hi/%hi)\n", e.errClass, e.id);
    UError::Alert(e);
    status = 1;
  }
  UEventLoop::StopWatchingSignals();
  // The Qt binding's notifiers and timers must go before the QApplication does.
  UEventLoop::SetBinding(NewEpollBinding());
  return status;
}

}  // namespace cv::pw
