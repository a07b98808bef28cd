// A client application with the file browser and recording file windows, for the file
// browser and transfer tests.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/files.h"
#include "client/transfer.h"
#include "client_fixture.h"

namespace cvtest {

// What one folder window showed.
struct FolderRecord {
  // Title and items hold what the view was last given; listings counts SetItems calls and fronts
  // counts BringToFront calls, so a test can tell a window that was brought forward from one that
  // was listed again.
  std::string title;
  std::vector<cv::client::SMyFileItem> items;
  int listings = 0;
  int fronts = 0;
  // The view's destructor sets this to false; the record is shared with the test, so it outlives
  // the view and shows that the client closed the window.
  bool open = true;
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
  }
};

class RecordingFolderView : public cv::client::IMyFolderView {
 public:
  explicit RecordingFolderView(std::shared_ptr<FolderRecord> r) : record_(std::move(r)) {}
  ~RecordingFolderView() override { record_->open = false; }
  void SetTitle(std::string_view title) override { record_->title = std::string(title); }
  void SetItems(const std::vector<cv::client::SMyFileItem>& items) override {
    record_->items = items;
    ++record_->listings;
  }
  void BringToFront() override { ++record_->fronts; }

 private:
  std::shared_ptr<FolderRecord> record_;
};

// The information window: what it showed and what the test typed into it.
struct InfoRecord {
  cv::client::SMyFileInfo shown;
  std::string name, comment;
  // Tests set these flags and the edited text themselves; the client reads them back through the
  // view, as if the user had typed into the window.
  bool nameEdited = false, commentEdited = false;
  bool open = true;
};

class RecordingInfoView : public cv::client::IMyFileInfoView {
 public:
  explicit RecordingInfoView(std::shared_ptr<InfoRecord> r) : record_(std::move(r)) {}
  ~RecordingInfoView() override { record_->open = false; }
  std::string Name() override { return record_->name; }
  std::string Comment() override { return record_->comment; }
  bool NameEdited() override { return record_->nameEdited; }
  bool CommentEdited() override { return record_->commentEdited; }

 private:
  std::shared_ptr<InfoRecord> record_;
};

class RecordingFilesShell : public cv::client::IMyFilesShell {
 public:
  struct SQuestion {
    cv::client::SMyAlert alert;
    std::function<void(int)> answer;
  };
  struct SSaveAs {
    std::string folder, name;
    std::function<void(std::optional<std::string>)> answer;
  };

  // Each new window appends a fresh record, so the entries of folders and windows line up index
  // for index in creation order.
  std::unique_ptr<cv::client::IMyFolderView> NewFolderView(cv::client::CMyFolderWin& window) override {
    auto r = std::make_shared<FolderRecord>();
    folders.push_back(r);
    windows.push_back(&window);
    return std::make_unique<RecordingFolderView>(r);
  }
  std::unique_ptr<cv::client::IMyFileInfoView> NewFileInfoView(cv::client::CMyFileInfoWin&,
                                                               const cv::client::SMyFileInfo& info) override {
    // The editable name and comment start as the values shown, so a Save with nothing typed reads
    // back the server's own values.
    auto r = std::make_shared<InfoRecord>();
    r->shown = info;
    r->name = info.name;
    r->comment = info.comment;
    infos.push_back(r);
    return std::make_unique<RecordingInfoView>(r);
  }
  void OpenNewFolder(cv::client::CMyFolderWin& window) override { newFolderFor.push_back(&window); }
  // Nothing is answered here; the callback waits in the queue until the test calls Answer.
  void Ask(const cv::client::SMyAlert& alert, std::function<void(int)> answer) override {
    questions.push_back({alert, std::move(answer)});
  }
  void AskSaveAs(const std::string& folder, std::string_view name,
                 std::function<void(std::optional<std::string>)> answer) override {
    saveAs.push_back({folder, std::string(name), std::move(answer)});
  }

  // Answers the oldest open question.
  void Answer(int button) {
    // ASSERT_FALSE in a void helper returns from Answer only; the test goes on, but with a
    // recorded failure.
    ASSERT_FALSE(questions.empty());
    // The question is taken out of the queue before its callback runs, so a callback that asks
    // again adds a new entry rather than racing with this one.
    SQuestion q = std::move(questions.front());
    questions.pop_front();
    q.answer(button);
  }

  std::vector<std::shared_ptr<FolderRecord>> folders;
  std::vector<cv::client::CMyFolderWin*> windows;
  std::vector<std::shared_ptr<InfoRecord>> infos;
  std::vector<cv::client::CMyFolderWin*> newFolderFor;
  std::deque<SQuestion> questions;
  std::deque<SSaveAs> saveAs;
};

// The client with its file browser.
class FilesClient : public TestClientApp {
 public:
  // filesShell is declared before files, so it exists when files is built; the base constructor
  // has already started the application.
  explicit FilesClient(const std::string& folder) : TestClientApp(folder), files(app, filesShell) {}

  std::string DownloadPath(const std::string& name) const { return app.Folder() + "/Downloads/" + name; }
  // Waits until every task has finished and left (or failed).
  bool WaitIdle(int ms = kWaitMs) {
    // This is stricter than AllTasksFinished: finished tasks must also have left the list.
    return WaitFor([&] { return app.Tasks().empty(); }, ms);
  }

  RecordingFilesShell filesShell;
  cv::client::CMyFilesClient files;
};

// Deterministic pseudo-random bytes: the same size and seed always give the same string, and a
// size of 0 gives an empty string.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Each byte takes bits 16 to 23 of the generator state, because the char conversion keeps only
    // the low eight bits of x >> 16.
    s[i] = char(x >> 16);
  }
  return s;
}

}  // namespace cvtest
