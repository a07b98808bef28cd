// Whiteboard copies on this thread's event loop, with views that record what the windows
// would show; shared by the session tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "whiteboard/whiteboard.h"

namespace cv::pw::wbtest {

// Copies the string's bytes as they are, with no terminator added, so T("Alice") is five bytes
// long.
inline Bytes T(const std::string& s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }
// The view borrows b's storage, so b must outlive the view and stay unchanged while it is used.
inline ByteView V(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Records what the windows would show.
struct SRecorder : IMyBoardWindow, IMyChatWindow, IMyUserInfoWindow, IMyShell {
  // Each of these is appended in the order the whiteboard reports, so tests read back() for the
  // latest one and front() for the first.
  std::vector<Uint16> statuses, alerts, sounds;
  std::vector<std::string> alertTexts;
  std::vector<Bytes> lines;
  std::vector<SError> errors;
  // The token is what a test hands back to AnswerRedirectIncoming to answer that particular
  // question.
  std::vector<std::pair<Uint32, Bytes>> incoming;  // redirect questions
  int redirectQuestions = 0, eraseQuestions = 0;
  Bytes redirectTried, redirectName, redirectAddress;

  void BoardChanged(const SArea&) override {}
  void ShowStatus(Uint16 t) override { statuses.push_back(t); }
  void ShowLocalAddress(const Bytes&) override {}
  void UsersChanged(const std::vector<SMyUser>&) override {}
  void AppendLine(const Bytes& l) override { lines.push_back(l); }
  void Clear() override { lines.clear(); }
  void Show(const SMyUser&, bool) override {}
  void Alert(Uint16 id, const char* text) override {
    alerts.push_back(id);
    alertTexts.push_back(text);
  }
  void ShowError(const SError& e) override { errors.push_back(e); }
  void PlaySound(Uint16 id) override { sounds.push_back(id); }
  void ConfirmRedirectIncoming(Uint32 token, const Bytes& name) override { incoming.push_back({token, name}); }
  void CloseRedirectIncoming(Uint32) override {}
  void ConfirmRedirect(const Bytes& tried, const Bytes& name, const Bytes& address) override {
    ++redirectQuestions;
    redirectTried = tried;
    redirectName = name;
    redirectAddress = address;
  }
  void ConfirmErase() override { ++eraseQuestions; }
};

// The constructor passes the same recorder as all four views and starts the whiteboard at once.
struct SCopy {
  SRecorder rec;
  std::unique_ptr<CMyWhiteboard> wb;
  // prefs is taken by value, so the given name always overrides whatever name the caller's prefs
  // held.
  explicit SCopy(const std::string& name, SMyPrefs prefs = {}) {
    prefs.name = T(name);
    wb = std::make_unique<CMyWhiteboard>(SMyViews{&rec, &rec, &rec, &rec}, prefs, 0);
    wb->Start();
  }
  CMyWhiteboard* operator->() { return wb.get(); }
  Uint16 Port() const { return wb->ListeningPort(); }
  // The port has to be set before Connect, because the address text does not choose it. Join only
  // begins the call; the test must run the loop, as Until does, before the guest is in.
  void Join(SCopy& host) {
    wb->SetConnectPort(host.Port());
    wb->Connect("127.0.0.1");
  }
};

}  // namespace cv::pw::wbtest
