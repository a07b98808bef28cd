// The file browser's windows with a real server: "Files" opens the root folder window,
// its icon bar downloads, a folder opens in a window of its own, the information window
// renames, and a running transfer shows in the tasks window.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>

#include "client/transfer.h"
#include "client_harness.h"

namespace {

using namespace cv;
using namespace cv::client;
using cvtest::ButtonIn;
using cvtest::ClientWindowsTest;
using cvtest::ShownWindow;

class ClientFiles : public ClientWindowsTest {
 protected:
  void PrepareServer() override {
    const std::string files = serverDir_ + "/Files";
    std::filesystem::create_directories(files + "/Documents");
    std::filesystem::create_directories(files + "/Uploads");
    cvtest::WriteFile(files + "/readme.txt", std::string("Welcome to the library.\n"));
    cvtest::WriteFile(files + "/photo.jpg", std::string(48000, 'p'));
    cvtest::WriteFile(files + "/tools.zip", std::string(150000, 'z'));
    cvtest::WriteFile(files + "/big.bin", std::string(64 * 1024 * 1024, 'b'));
  }
  QTreeWidget* ListOf(QWidget* w) { return w ? w->findChild<QTreeWidget*>(QStringLiteral("fileList")) : nullptr; }
  QTreeWidgetItem* Row(QTreeWidget* list, const QString& name) {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      if (list->topLevelItem(i)->text(0) == name) return list->topLevelItem(i);
    return nullptr;
  }
};

TEST_F(ClientFiles, FilesOpensTheLibraryWhoseWindowsDownloadOpenFoldersAndRename) {
  ConnectAsAlice();
  QAbstractButton* files = ButtonIn(Window(winToolbar), QStringLiteral("Files"));
  ASSERT_TRUE(files);
  ASSERT_TRUE(files->isEnabled());
  QTest::mouseClick(files, Qt::LeftButton);
  QWidget* root = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    root = ShownWindow(QStringLiteral("Files"));
    return root && ListOf(root) && ListOf(root)->topLevelItemCount() == 6;
  })) << AlertTexts();
  QTreeWidget* list = ListOf(root);
  SaveScreenshot(root, "client-folder");

  // Select and click the download button.
  list->setCurrentItem(Row(list, QStringLiteral("readme.txt")));
  QTest::mouseClick(root->findChild<QToolButton*>(QStringLiteral("download")), Qt::LeftButton);
  const std::string downloaded = clientDir_ + "/Downloads/readme.txt";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(downloaded) && App().Tasks().empty(); })) << AlertTexts();
  EXPECT_EQ(cvtest::Slurp(downloaded), "Welcome to the library.\n");

  // A big download shows its progress in the tasks window.
  list->setCurrentItem(Row(list, QStringLiteral("big.bin")));
  QTest::mouseClick(root->findChild<QToolButton*>(QStringLiteral("download")), Qt::LeftButton);
  QWidget* tasks = Window(winTasks);
  tasks->show();
  auto* rows = tasks->findChild<QListWidget*>(QLatin1String(widgetNames::kTaskList));
  ASSERT_TRUE(rows);
  ASSERT_TRUE(WaitFor([&] {
    for (CMyTask* t : App().Tasks())
      if (auto* d = dynamic_cast<CMyDownloadFileTask*>(t); d && d->Received() > 1024 * 1024) return true;
    return false;
  })) << AlertTexts();
  SaveScreenshot(tasks, "client-tasks-transfer");
  ASSERT_TRUE(WaitFor([&] { return App().Tasks().empty(); }, 60000)) << AlertTexts();
  EXPECT_EQ(std::filesystem::file_size(clientDir_ + "/Downloads/big.bin"), 64u * 1024 * 1024);

  // A double-clicked folder opens in its own window.
  QTreeWidgetItem* docs = Row(list, QStringLiteral("Documents"));
  ASSERT_TRUE(docs);
  emit list->itemDoubleClicked(docs, 0);
  ASSERT_TRUE(WaitFor([&] { return ShownWindow(QStringLiteral("Documents")) && App().Tasks().empty(); }));

  // Get info, a new name, "Save": the server's file is renamed.
  list->setCurrentItem(Row(list, QStringLiteral("photo.jpg")));
  QTest::mouseClick(root->findChild<QToolButton*>(QStringLiteral("getInfo")), Qt::LeftButton);
  QWidget* info = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (info = ShownWindow(QStringLiteral("photo.jpg"))) != nullptr; })) << AlertTexts();
  auto* name = info->findChild<QLineEdit*>(QStringLiteral("fileName"));
  ASSERT_TRUE(name);
  name->selectAll();
  QTest::keyClicks(name, QStringLiteral("holiday.jpg"));
  QTest::mouseClick(info->findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Row(list, QStringLiteral("holiday.jpg")) != nullptr; })) << AlertTexts();
  EXPECT_TRUE(std::filesystem::exists(serverDir_ + "/Files/holiday.jpg"));

  // A disconnect closes the folder windows.
  App().Disconnect();
  Settle();
  EXPECT_EQ(ShownWindow(QStringLiteral("Files")), nullptr);
}

}  // namespace
