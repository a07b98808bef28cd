// Time per MiB to append chat text and add news text in the client's text views, on Qt's
// offscreen platform, including the layout and painting the loop does before it serves
// again. Two kinds of text: unbroken (lines of 6,000 characters without a space, what a
// hostile chatter or server sends, with or without returns) and ordinary (lines of words).
//   bench_client_text_views [KIB]   amount of each text (default 1024)
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "toolkit/client/src/widgets.h"
#include "toolkit/client/src/windows.h"

using namespace cv;
using namespace cv::client;

namespace {

// Lines as the chat logic hands them to the view: each starts with a return, or, from a
// server that sends none, each continues the one before.
std::string Unbroken(std::size_t bytes, bool returns) {
  std::string out;
  while (out.size() < bytes) out += (returns ? "\r" : "") + std::string(6000, char('a' + out.size() % 26));
  return out.substr(0, bytes);
}

std::string Ordinary(std::size_t bytes) {
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "again"};
  std::string out;
  std::size_t w = 0;
  while (out.size() < bytes) {
    out += "\r      guest:  ";
    for (int i = 0; i < 10; ++i) out += std::string(words[w++ % 10]) + " ";
  }
  return out.substr(0, bytes);
}

// Cuts text into the pieces it arrives in: one chat line or news post at a time (at most
// 6,000 bytes).
template <class F>
void InPieces(const std::string& text, F each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = std::min(text.find('\r', at + 1), at + 6000);
    if (next > text.size()) next = text.size();
    each(std::string_view(text).substr(at, next - at));
    at = next;
  }
}

void Report(const char* what, std::size_t bytes, const std::function<void()>& run) {
  QElapsedTimer t;
  t.start();
  run();
  QApplication::processEvents();  // the layout and painting before the loop serves again
  const double s = double(t.nsecsElapsed()) / 1e9;
  std::printf("%-44s %9.3f s per MiB  (%zu KiB in %.3f s)\n", what, s * 1048576.0 / double(bytes), bytes / 1024, s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const std::size_t bytes = std::size_t(argc > 1 ? std::atol(argv[1]) : 1024) * 1024;

  for (const int form : {0, 1, 2}) {
    const std::string text = form == 2 ? Ordinary(bytes) : Unbroken(bytes, form == 0);
    const char* kind = form == 0 ? "unbroken" : form == 1 ? "unbroken, no returns," : "ordinary";
    {
      CMyChatPane pane;
      pane.resize(520, 400);
      pane.show();
      QApplication::processEvents();
      Report((std::string("chat, ") + kind + " lines appended").c_str(), bytes, [&] {
        InPieces(text, [&](std::string_view line) {
          pane.AppendText(line);
          pane.ScrollToEnd();
          QApplication::processEvents();
        });
      });
    }
    auto news = [&](const char* how, const std::function<void(CMyNewsWin&)>& add) {
      SMyLogic logic;
      CMyNewsWin win(logic);
      win.resize(520, 400);
      win.show();
      QApplication::processEvents();
      Report((std::string("news, ") + kind + how).c_str(), bytes, [&] { add(win); });
    };
    news(" posts added at the top", [&](CMyNewsWin& win) {
      InPieces(text, [&](std::string_view post) {
        win.InsertAtStart(post);
        QApplication::processEvents();
      });
    });
    news(" text set at once", [&](CMyNewsWin& win) { win.SetText(text); });
  }
  return 0;
}
