// The file browser's windows on Qt Widgets: what CMyFilesClient opens and asks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/files.h"

namespace cv::client {

class CMyFileWindows : public IMyFilesShell {
 public:
  CMyFileWindows();
  ~CMyFileWindows() override;
  // The logic the windows call; before the first window opens.
  void Attach(CMyFilesClient* files) { files_ = files; }

  std::unique_ptr<IMyFolderView> NewFolderView(CMyFolderWin& window) override;
  std::unique_ptr<IMyFileInfoView> NewFileInfoView(CMyFileInfoWin& window, const SMyFileInfo& info) override;
  void OpenNewFolder(CMyFolderWin& window) override;
  void Ask(const SMyAlert& alert, std::function<void(int button)> answer) override;
  void AskSaveAs(const std::string& folder, std::string_view name,
                 std::function<void(std::optional<std::string> hostPath)> answer) override;

 private:
  CMyFilesClient* files_ = nullptr;
};

}  // namespace cv::client
