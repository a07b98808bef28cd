// Downloads and uploads: each is a task that asks the server for a transfer with one
// transaction, then moves the file as a flattened stream over a connection of its own
// to the server's port + 1. A download is written to "name.cpf" and loses that
// extension when complete, so an interrupted one can be resumed; an upload is resumed
// from the record the server sends. Queued transfers wait until every earlier task has
// gone (or the start-now button).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/task.h"
#include "framework/events.h"
#include "framework/filesys.h"
#include "framework/text.h"
#include "framework/transport.h"
#include "protocol/flatten.h"
#include "protocol/transfer.h"

namespace cv::client {

inline constexpr std::string_view kPartialExtension = ".cpf";
// A transfer connection on which nothing has moved for this long is given up.
inline constexpr Uint32 kTransferStallSeconds = 120;
// Bytes read from a download connection per read call.
inline constexpr std::size_t kReceiveChunk = 1024 * 1024;
inline constexpr int kReceiveChunksPerPass = 4;

// A name from the server made safe as one file name in the download folder: "/", "\",
// NUL and ':' become "-", a leading dot becomes "-", an empty name "untitled", and it
// is cut so that ".cpf" still fits in 255 bytes.
std::string LocalFileName(std::string_view serverName);
// Whether name ends in ".cpf", any letter case.
bool HasPartialExtension(std::string_view name);

// A host folder opened as a file system root of its own (none when it is not a folder).
UFileSys::TFSRefPtr OpenHostFolder(const std::string& hostPath);

// The parts both transfer tasks share: the queue, the connection and the row text.
class CMyTransferTask : public CMyTransactTask {
 public:
  ~CMyTransferTask() override;
  void StartNow() override;
  bool IsQueued() const { return step == 0; }
  const std::string& Name() const { return name_; }

 protected:
  CMyTransferTask(CMyApplication& app, std::string_view verb, std::string_view name, bool queued);
  // Step 0: true once this task may start (first in the list, or started now).
  bool LeaveQueue();
  // Step 1 of a task that was queued: the row loses its "(queued)".
  void ShowLeftQueue();
  // Keeps the reply's reference number; a reply without one raises (1, 8).
  void TakeReference();
  // Opens the transfer connection; the next steps wait for it.
  void Connect();
  // True once connected (the header is then sent with dataSize); raises a failed connect.
  bool Connected(Uint32 dataSize);
  // The lost-connection ending: alert 128, then a silent (8, 102).
  [[noreturn]] void Lost();
  // Raises (8, 102) after alert 128 when nothing has moved for kTransferStallSeconds.
  void CheckStall();
  void Moved() { lastActivity_ = UDateTime::GetSeconds(); }
  // The row text with rate, done, total and remaining, rebuilt only when one changed.
  void ShowProgress(Uint32 done, Uint32 total);
  void CloseConnection();

  TransportPtr transport_;
  TransferReference reference_{};
  Uint32 transferSize_ = 0;
  Uint32 startTime_ = 0;
  bool wasQueued_ = false;

 private:
  static void OnTick(void* context, void*, Uint32, const void*, Uint32);

  std::string verb_;  // "Downloading" or "Uploading"
  std::string name_;
  TimerPtr ticker_;
  Uint32 lastActivity_ = 0;
  Uint32 shownDone_ = 0, shownRate_ = 0, shownRemaining_ = 0;
};

// "Downloading “name”" into folder (a host path) as localName + ".cpf".
class CMyDownloadFileTask : public CMyTransferTask {
 public:
  // resume: continue the partial file that exists; else a new partial file replaces
  // any old one.
  CMyDownloadFileTask(CMyApplication& app, const std::vector<std::string>& serverPath, std::string_view serverName,
                      const std::string& folder, std::string_view localName, bool resume, bool queued);
  ~CMyDownloadFileTask() override;
  void Process() override;
  Uint32 Received() const { return received_; }

 private:
  void Receive();
  void Complete();

  UFieldData request_;
  UFileSys::TFSRefPtr folder_;
  UFileSys::TFSRefPtr file_;
  std::string partialName_;
  std::optional<CUnflattener> unflattener_;
  Bytes resumeData_;
  Bytes buffer_;
  Uint32 received_ = 0;
};

// "Uploading “name”" of a local file (host path) into a server folder.
class CMyUploadFileTask : public CMyTransferTask {
 public:
  CMyUploadFileTask(CMyApplication& app, const std::vector<std::string>& serverPath, const std::string& hostPath,
                    bool resume, bool queued);
  ~CMyUploadFileTask() override;
  void Process() override;
  Uint32 Sent() const { return sent_; }
  Uint32 ChunkSize() const { return pacing_.ChunkSize(); }

 private:
  void OpenFlattener(const Bytes* resumeRecord);
  void Send();

  UFieldData request_;
  UFileSys::TFSRefPtr file_;
  std::optional<CFlattener> flattener_;
  CSendPacing pacing_;
  bool resume_ = false;
  bool finishingShown_ = false;
  Uint32 sent_ = 0;
  Uint32 lastDone_ = 0;
};

}  // namespace cv::client
