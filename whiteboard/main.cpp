// paintwave without windows: hosts a session (or joins one) on the event loop, prints
// what the windows would show, and sends lines typed on standard input as chat.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/events.h"
#include "framework/places.h"
#include "framework/resources.h"
#include "framework/text.h"
#include "framework/transport.h"
#include "whiteboard/application.h"
#include "whiteboard/resources.h"
#ifdef CORVANE_PAINTWAVE_WINDOWS
#include "toolkit/whiteboard/frontend.h"
#endif

namespace {

using namespace cv;
using namespace cv::pw;

constexpr std::string_view kResourceFileName = "Paintwav.dat";

void Usage(FILE* to) {
  std::fputs(
      "usage: paintwave [options]\n"
      "  --port N     port to listen on and to connect to (default 2007; 0 any free port)\n"
      "  --dir DIR    folder of \"Paintwave Prefs\" and, when it holds one, Paintwav.dat\n"
      "               (default: the program's folder, or ~/.config/paintwave when the\n"
      "               program is installed)\n"
      "  --host       host a session (the default)\n"
      "  --join HOST  join the session hosted at HOST\n"
      "  --name NAME  your name for this run\n"
      "  --socks [USER:PASSWORD@]HOST[:PORT]\n"
      "               join through this SOCKS5 proxy for this run, in place of the saved\n"
      "               firewall option (default port 1080)\n"
      "  --defaults   ignore the saved preferences\n"
      "  --headless   no windows: print what they would show (also without a display)\n"
      "  --help       this text\n"
      "  --version    the program's version\n"
      "Lines typed on standard input are sent as chat.\n",
      to);
}

// Carriage returns become newlines, other bytes below 0x20 become '?', and bytes of 0x80 and up
// pass through. For example, "\rAnn: hi\x07" becomes "\nAnn: hi?".
std::string Printable(const Bytes& b) {
  std::string s;
  for (Uint8 c : b) s += c == '\r' ? '\n' : (c < 0x20 ? '?' : char(c));
  return s;
}

// One object serves all four view interfaces, printing to stdout. It answers the whiteboard's
// questions itself, since no one is there to click.
class CConsole : public IMyBoardWindow, public IMyChatWindow, public IMyUserInfoWindow, public IMyShell {
 public:
  CMyWhiteboard* board = nullptr;

  void BoardChanged(const SArea&) override {}
  void ShowStatus(Uint16 text) override {
    // A missing string resource prints as empty text.
    const std::string what = URez::GetString(text).value_or("");
    std::printf("status %u: %s\n", unsigned(text), UText::MacRomanToUtf8(what).c_str());
    std::fflush(stdout);
  }
  void ShowLocalAddress(const Bytes& text) override {
    std::printf("My Address: %s\n", Printable(text).c_str());
    std::fflush(stdout);
  }
  void UsersChanged(const std::vector<SMyUser>& users) override {
    std::printf("users:");
    for (const SMyUser& u : users)
      std::printf(" %u:%s(%u)", unsigned(u.id), Printable(u.name).c_str(), unsigned(u.privileges));
    std::printf("\n");
    std::fflush(stdout);
  }
  void AppendLine(const Bytes& line) override {
    // Skips the first byte of a non-empty line, because host chat lines begin with "\r". An empty
    // line prints as just a newline.
    std::printf("%s\n", Printable(line).c_str() + (line.empty() ? 0 : 1));
    std::fflush(stdout);
  }
  void Clear() override {}
  void Show(const SMyUser&, bool) override {}
  void Alert(Uint16 id, const char* text) override { std::fprintf(stderr, "alert %u %s\n", unsigned(id), text); }
  void ShowError(const SError& e) override { UError::Alert(e); }
  void PlaySound(Uint16) override {}
  // Nobody is there to answer: callers are refused, redirects are followed.
  void ConfirmRedirectIncoming(Uint32 token, const Bytes&) override {
    // Only one token is kept: a second request before the posted message runs replaces the first.
    pendingRefusal_ = token;
    Defer();
  }
  void CloseRedirectIncoming(Uint32) override {}
  void ConfirmRedirect(const Bytes&, const Bytes&, const Bytes&) override {
    followRedirect_ = true;
    Defer();
  }
  void ConfirmErase() override {}

  // Answers outside the confirm call that asked. std::exchange clears the token before answering,
  // and a token of 0 counts as none.
  static void OnDeferred(void* context, void*, Uint32, const void*, Uint32) {
    auto* self = static_cast<CConsole*>(context);
    if (self->pendingRefusal_)
      self->board->AnswerRedirectIncoming(std::exchange(self->pendingRefusal_, 0), false, false);
    if (self->followRedirect_) {
      self->followRedirect_ = false;
      self->board->AnswerRedirect(true, false);
    }
  }

 private:
  // Each call posts its own message. When two were posted, the second finds nothing pending.
  void Defer() { UMessageSys::Post(2000, nullptr, 0, 0, &CConsole::OnDeferred, this); }
  Uint32 pendingRefusal_ = 0;
  bool followRedirect_ = false;
};

// line carries a partial line from one read to the next.
struct SInput {
  CMyWhiteboard* board = nullptr;
  std::string line;
};

// Appends bytes to line and sends each complete line as chat. If SendChat raises, the error is
// shown and reading goes on. At end of file or on a read error, stdin is unwatched, and text after
// the last newline is never sent.
void OnInput(void* context, int fd, Uint32) {
  auto* in = static_cast<SInput*>(context);
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    UEventLoop::Binding().Watch(fd, 0, nullptr, nullptr);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != '\n') {
      in->line += buf[i];
      continue;
    }
    const Bytes text(reinterpret_cast<const Uint8*>(in->line.data()), in->line.size());
    in->line.clear();
    try {
      in->board->SendChat(ByteView(text.data(), text.size()));
    } catch (const SError& e) {
      UError::Alert(e);
    }
  }
}

}  // namespace

// Parses options, opens the resources and picks the preferences folder. It then either hands
// everything to the window front end or runs the console session below.
int main(int argc, char** argv) {
  long port = kDefaultPort;
  std::string dir, join, name;
  std::optional<std::string> socks;
  bool defaults = false, headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument; a missing value exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "paintwave: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("paintwave %s\n", CORVANE_VERSION);
      return 0;
    } else if (a == "--port") {
      char* end = nullptr;
      const std::string v = value();
      port = std::strtol(v.c_str(), &end, 10);
      // *end rejects trailing text such as "80x". The empty check is needed because strtol on ""
      // returns 0 with *end at the terminator, which would otherwise pass as port 0.
      if (v.empty() || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "paintwave: bad port %s\n", v.c_str());
        return 2;
      }
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--join") {
      join = value();
    } else if (a == "--host") {
      // A later --host cancels an earlier --join; the last one given wins.
      join.clear();
    } else if (a == "--name") {
      name = value();
    } else if (a == "--socks") {
      socks = value();
      if (socks->empty()) {
        std::fprintf(stderr, "paintwave: --socks needs a proxy host\n");
        return 2;
      }
    } else if (a == "--defaults") {
      defaults = true;
    } else if (a == "--headless") {
      headless = true;
    } else {
      std::fprintf(stderr, "paintwave: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }

  SMyResources resources;
  std::string why;
  // Resources are found from the command-line dir, before dir is replaced by the preferences
  // folder below.
  if (!OpenResources(ResourceFolders(dir), resources, why)) {
    std::fprintf(stderr, "paintwave: cannot start: %s\n", why.c_str());
    return 1;
  }
  // Installed, or in a folder this user cannot write, the settings go to ~/.config/paintwave.
  const UPlaces::SUserFolder prefsFolder = UPlaces::UserFolder(dir, "paintwave");
  if (!prefsFolder.note.empty()) std::fprintf(stderr, "paintwave: %s\n", prefsFolder.note.c_str());
  dir = prefsFolder.path;
#ifdef CORVANE_PAINTWAVE_WINDOWS
  std::string noDisplay;
  if (!headless && CanOpenPaintwaveWindows(&noDisplay)) {
    SMyPaintwaveSettings settings;
    settings.prefsFolder = dir;
    settings.port = Uint16(port);
    settings.join = join;
    settings.name = name;
    settings.readPrefs = !defaults;
    settings.socks = socks;
    settings.resources = std::move(resources);
    // The window front end takes the resources and settings, and this path never reaches the
    // console setup.
    return RunPaintwaveWithWindows(argc, argv, std::move(settings));
  }
  if (!headless) std::fprintf(stderr, "paintwave: no windows (%s); running headless\n", noDisplay.c_str());
#else
  (void)headless;
#endif
  try {
    UTransport::Init();
    CConsole console;
    SMyViews views{&console, &console, &console, &console};
    // The console stands in for every view.
    CMyApplication app(views, dir, Uint16(port), !defaults);
    app.Whiteboard().SetStartPicture(resources.startPicture);
    // Set before Run, since OnDeferred uses board without a check.
    console.board = &app.Whiteboard();
    if (socks) app.Whiteboard().SetFirewallOverride(*socks);
    if (!name.empty()) {
      SMyPrefs p = app.Whiteboard().Prefs();
      // The name is cut to 255 bytes.
      p.name.assign(reinterpret_cast<const Uint8*>(name.data()), std::min<std::size_t>(name.size(), 255));
      app.Whiteboard().ApplyOptions(p);
    }
    try {
      // A failed listener is fatal only when hosting.
      app.Start();
      std::printf("listening on port %u\n", unsigned(app.Whiteboard().ListeningPort()));
    } catch (const SError& e) {
      // A guest can do without its own listener (another copy on this machine has the
      // port); it then cannot pass callers on to its host.
      if (join.empty()) throw;
      std::printf("not listening (error %d/%d); joining anyway\n", e.errClass, e.id);
    }
    std::fflush(stdout);
    if (!join.empty()) app.Whiteboard().Connect(join);
    SInput input{&app.Whiteboard(), {}};
    bool watchingInput = true;
    try {
      UEventLoop::Binding().Watch(0, ILoopBinding::evRead, &OnInput, &input);
    } catch (const SError&) {
      watchingInput = false;  // a file or /dev/null: no chat from standard input
    }
    // Signals are watched only while the loop runs.
    UEventLoop::WatchSignals();
    app.Run();
    // Standard input is unwatched before input, a local of this block, goes out of scope.
    if (watchingInput) UEventLoop::Binding().Watch(0, 0, nullptr, nullptr);
    UEventLoop::StopWatchingSignals();
  } catch (const SError& e) {
    UError::Alert(e);
    return 1;
  }
  return 0;
}
