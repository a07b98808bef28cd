// Downloads and uploads over their own transfer connections.
#include "client/transfer.h"

#include <algorithm>
#include <filesystem>

#include "client/application.h"
#include "client/files.h"
#include "framework/errors.h"
#include "framework/text.h"
#include "protocol/catalogue.h"

namespace cv::client {

namespace {

// This is the id that Lost raises in the network error class.
constexpr Int16 errTransferClosed = 102;  // 8,102: the transfer connection closed early
// Leaves room for the partial extension, so the local name plus the extension fits in 255 bytes.
constexpr std::size_t kLocalNameMax = 255 - kPartialExtension.size();
constexpr Uint32 kTickMs = 1000;
constexpr std::size_t kTitleMax = 300;

// The path field is left out for an empty path, meaning the top folder.
UFieldData TransferRequest(const std::vector<std::string>& path, std::string_view name) {
  UFieldData f;
  f.AddText(fld::FileName, name);
  if (!path.empty()) f.AddField(fld::FilePath, EncodeFolderPath(path));
  return f;
}

// The folder text of a host path, from the system root (components separated by CR).
std::optional<std::string> FolderText(const std::filesystem::path& path) {
  // Empty parts such as the root are skipped. A component containing CR could not be told apart
  // from the separator, so the whole path is refused. Example: /home/a/dl gives home, a and dl
  // separated by CR.
  std::string text;
  for (const auto& part : path.relative_path()) {
    const std::string s = part.string();
    if (s.empty()) continue;
    if (s.find('\r') != std::string::npos) return std::nullopt;
    if (!text.empty()) text += '\r';
    text += s;
  }
  return text;
}

}  // namespace

std::string LocalFileName(std::string_view serverName) {
  // The name is cut to kLocalNameMax. Then slashes, backslashes, NUL and colons become '-', and a
  // leading dot becomes '-'. For example, ".a/b:c" gives "-a-b-c", and an empty name becomes
  // "untitled".
  std::string out(serverName.substr(0, std::min(serverName.size(), kLocalNameMax)));
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') c = '-';
  if (!out.empty() && out[0] == '.') out[0] = '-';
  if (out.empty()) out = "untitled";
  return out;
}

bool HasPartialExtension(std::string_view name) {
  // The tail is compared with UText::Equal, so that function decides what counts as a match.
  return name.size() >= kPartialExtension.size() &&
         UText::Equal(name.substr(name.size() - kPartialExtension.size()), kPartialExtension);
}

UFileSys::TFSRefPtr OpenHostFolder(const std::string& hostPath) {
  std::error_code ec;
  // Resolves links and relative parts first; a failure raises a system error. A path that
  // FolderText refuses raises an invalid-name error.
  const std::filesystem::path real = std::filesystem::canonical(hostPath, ec);
  if (ec) UError::RaiseSystem(ec.value(), "OpenHostFolder", __LINE__);
  const auto text = FolderText(real);
  if (!text) UError::Raise(errClassFiles, errInvalidName);
  return UFileSys::TFSRefPtr(UFileSys::NewRoot(EFSBase::SystemRoot, *text, std::nullopt, fsMustExist | fsMustBeFolder));
}

// ---- CMyTransferTask

CMyTransferTask::CMyTransferTask(CMyApplication& app, std::string_view verb, std::string_view name, bool queued)
    : CMyTransactTask(
          app,
          [&] {
            // The title shows at most 31 characters of the name; name_ keeps the same cut so later
            // titles match.
            const SCountedString n = UText::ToCounted(name.substr(0, std::min<std::size_t>(name.size(), 31)));
            const std::string tmpl = std::string(verb) + (queued ? " \xD2%#s\xD3 (queued)" : " \xD2%#s\xD3");
            return UText::FmtN(kTitleMax, tmpl.c_str(), n.data());
          }()),
      wasQueued_(queued),
      verb_(verb),
      name_(name.substr(0, std::min<std::size_t>(name.size(), 31))) {
  // A queued task waits at step 0 until StartNow or LeaveQueue moves it to step 1.
  step = queued ? 0 : 1;
  // The ticker gets the application as its context, which OnTick casts back.
  ticker_.reset(UTimer::New(&CMyTransferTask::OnTick, &App()));
}

CMyTransferTask::~CMyTransferTask() { CloseConnection(); }

void CMyTransferTask::OnTick(void* context, void*, Uint32, const void*, Uint32) {
  // The clock moves the rate and the stall check even when the network is quiet.
  static_cast<CMyApplication*>(context)->RequestProcessing();
}

// Only a task still in the queue is moved on. The application is asked to process, so step 1 runs
// without waiting for other events.
void CMyTransferTask::StartNow() {
  if (step != 0) return;
  step = 1;
  App().RequestProcessing();
}

bool CMyTransferTask::LeaveQueue() {
  // A task that was never queued counts as having left. A queued task leaves only when it is first
  // in the application's task list.
  if (step != 0) return true;
  const std::vector<CMyTask*> tasks = App().Tasks();
  if (tasks.empty() || tasks.front() != this) return false;
  step = 1;
  return true;
}

// Rewrites the title without the queued suffix and resets the bar to 0 of 10; an unqueued task
// keeps its title.
void CMyTransferTask::ShowLeftQueue() {
  if (!wasQueued_) return;
  const SCountedString n = UText::ToCounted(name_);
  const std::string tmpl = verb_ + " \xD2%#s\xD3";
  SetProgress(0, 10, UText::FmtN(kTitleMax, tmpl.c_str(), n.data()));
}

void CMyTransferTask::TakeReference() {
  ByteView ref = Fields().GetField(fld::ReferenceNumber);
  // The server's four bytes go back unchanged; anything else cannot name a transfer.
  if (ref.size() != reference_.size()) UError::Raise(errClassGeneral, errBadFormat);
  std::copy(ref.begin(), ref.end(), reference_.begin());
}

void CMyTransferTask::Connect() {
  // The transfer runs over its own transport, separate from the transaction connection.
  transport_ = App().OpenTransferConnection();

  Moved();
  // From here the ticker keeps asking for processing every kTickMs, so CheckStall is reached even
  // without network events.
  UTimer::Start(ticker_.get(), kTickMs, true);
}

bool CMyTransferTask::Connected(Uint32 dataSize) {
  // Until the connect is done only the stall check runs, and it raises through Lost once the wait
  // is too long.
  if (UTransport::GetConnectStatus(transport_.get()) != kConnectDone) {
    CheckStall();
    return false;
  }
  // The header names the transfer by the server's reference. Downloads pass 0 as the data size;
  // uploads pass their transferSize_.
  STransferHeader header;
  header.reference = reference_;
  header.dataSize = dataSize;
  const auto bytes = EncodeTransferHeader(header);
  UTransport::Send(transport_.get(), bytes.data(), Uint32(bytes.size()));
  // The rate is measured from here, so connect time does not count.
  startTime_ = UDateTime::GetSeconds();
  Moved();
  return true;
}

void CMyTransferTask::Lost() {
  CloseConnection();
  App().ShowAlert(kAlertTransferLost);
  // The ticker and socket are stopped first; the raise then leaves the calling step at once.
  UError::RaiseFull(errClassNetwork, errTransferClosed, "CMyTransferTask", __LINE__, false, true);
}

void CMyTransferTask::CheckStall() {
  // Compares whole seconds against lastActivity_; a gap of kTransferStallSeconds or more counts as
  // a lost transfer.
  if (UDateTime::GetSeconds() - lastActivity_ >= kTransferStallSeconds) Lost();
}

void CMyTransferTask::CloseConnection() {
  // Also stops the ticker, so no further ticks ask for processing on this task's behalf.
  UTimer::Stop(ticker_.get());
  transport_.reset();  // closes the socket
}

void CMyTransferTask::ShowProgress(Uint32 done, Uint32 total) {
  const Uint32 elapsed = UDateTime::GetSeconds() - startTime_;
  // With no elapsed second there is nothing to divide by, and up to 1024 bytes only the bar moves.
  if (elapsed == 0 || done <= 1024) {
    SetProgress(done, total);
    return;
  }
  // The rate is bytes per second, at least 1 so the next division is defined. Example: 50,000
  // bytes in 10 s gives 5000, and with 100,000 total, 10 s remain.
  const Uint32 rate = std::max<Uint32>(1, done / elapsed);
  const Uint32 remaining = (total > done ? total - done : 0) / rate;
  // When the shown numbers would not change, the text is left alone and only the bar updates.
  if (done == shownDone_ && rate == shownRate_ && remaining == shownRemaining_) {
    SetProgress(done, total);
    return;
  }
  shownDone_ = done;
  shownRate_ = rate;
  shownRemaining_ = remaining;
  const SCountedString r = UText::ToCounted(UText::SizeText(rate, UText::sizeTenthsOfK));
  const SCountedString d = UText::ToCounted(UText::SizeText(done, 0));
  const SCountedString t = UText::ToCounted(UText::SizeText(total, 0));
  const SCountedString s = UText::ToCounted(UText::SecondsText(remaining));
  const SCountedString line =
      UText::ToCounted(UText::Fmt("%#s/sec %#s/%#s %#s", r.data(), d.data(), t.data(), s.data()));
  const SCountedString n = UText::ToCounted(name_);
  const std::string tmpl = verb_ + " \xD2%#s\xD3 (%#s)";
  // The title combines the name and the rate line, capped at kTitleMax.
  SetProgress(done, total, UText::FmtN(kTitleMax, tmpl.c_str(), n.data(), line.data()));
}

// ---- CMyDownloadFileTask

CMyDownloadFileTask::CMyDownloadFileTask(CMyApplication& app, const std::vector<std::string>& serverPath,
                                         std::string_view serverName, const std::string& folder,
                                         std::string_view localName, bool resume, bool queued)
    : CMyTransferTask(app, "Downloading", serverName, queued), request_(TransferRequest(serverPath, serverName)) {
  // Raises if the folder cannot be resolved, before any file is touched.
  folder_ = OpenHostFolder(folder);
  partialName_ = LocalFileName(localName) + std::string(kPartialExtension);
  // The name is checked beneath the download folder: nothing it says leads elsewhere.
  Int16 kind = fsKindNoFolder;
  file_.reset(UFileSys::New(folder_.get(), std::nullopt, partialName_, 0, &kind));
  Uint64 start = 0;
  // Resumes only when a regular file of that name exists. Its size is the offset writing continues
  // from, and it goes into the resume record.
  if (resume && kind == fsKindFile) {
    UFileSys::Open(file_.get(), fsReadWrite);
    start = UFileSys::GetSize(file_.get());
    resumeData_ = MakeResumeRecord(start);
  } else {
    // Otherwise anything present under the name is deleted and a fresh, empty partial file is
    // created and opened.
    if (kind != fsKindMissing) UFileSys::Delete(file_.get());
    UFileSys::CreateFile(file_.get(), kPartialFileCodes.type, kPartialFileCodes.creator);
    UFileSys::Open(file_.get(), fsReadWrite);
  }
  TFSRef f = file_.get();
  unflattener_.emplace(
      [f](Uint64 offset, ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
          const std::size_t n = UFileSys::WriteAt(f, offset + done, bytes.data() + done, bytes.size() - done);
          if (n == 0) UError::Raise(errClassFiles, errDiskFull);
          done += n;
        }
      },
      start);
}

// Errors are swallowed because an exception escaping a destructor ends the program. After
// Complete, file_ is null, so a finished download is neither closed nor deleted here.
CMyDownloadFileTask::~CMyDownloadFileTask() {
  CloseConnection();
  if (!file_) return;
  try {
    const bool empty = UFileSys::IsOpen(file_.get()) && UFileSys::GetSize(file_.get()) == 0;
    UFileSys::Close(file_.get());
    // An empty partial file holds nothing worth resuming.
    if (empty) UFileSys::Delete(file_.get());
  } catch (const SError&) {
  }
}

void CMyDownloadFileTask::Process() {
  // Step 0 returns until the task leaves the queue. Step 1 sends the request, step 2 takes the
  // reference and size from the reply, step 3 waits for the connect, and step 4 receives. Steps 2
  // to 4 fall through within one call once each is ready.
  if (step == 0 && !LeaveQueue()) return;
  if (step == 1) {
    ShowLeftQueue();
    // The stored request is moved out, so it is sent once.
    UFieldData f = std::move(request_);
    // The resume record tells the server how much of the file the partial file already holds.
    if (!resumeData_.empty()) f.AddField(fld::FileResumeData, resumeData_);
    step = 2;
    SendRequest(trn::DownloadFile, std::move(f));
    return;
  }
  if (step == 2) {
    if (!ReplyArrived()) return;
    TakeReference();
    transferSize_ = Fields().GetInteger(fld::TransferSize);
    step = 3;
    Connect();
  }
  if (step == 3) {
    if (!Connected(0)) return;
    step = 4;
  }
  if (step == 4) Receive();
}

void CMyDownloadFileTask::Receive() {
  // Everything that has arrived first: a server closes right after its last byte.
  if (buffer_.empty()) buffer_.resize(kReceiveChunk);
  Uint8* buffer = buffer_.data();
  // A few chunks per pass, so a fast sender cannot hold the loop (and every window) for the
  // whole file; the socket stays readable and brings us back.
  for (int chunks = 0;; ++chunks) {
    // After kReceiveChunksPerPass chunks the pass ends with a progress update.
    if (chunks == kReceiveChunksPerPass) return ShowProgress(received_, transferSize_);
    const Uint32 n = UTransport::Receive(transport_.get(), buffer, Uint32(buffer_.size()));
    if (n == 0) break;
    Moved();
    // The bytes still expected: received_ never passes transferSize_, so this cannot wrap.
    const Uint32 want = transferSize_ - received_;
    if (n > want) {
      // More than it announced: the stream is not what was negotiated.
      CloseConnection();
      UError::Raise(errClassGeneral, errBadFormat);
    }
    unflattener_->Write(buffer, n);
    received_ += n;
    App().CountDownloaded(n);
    // Completes as soon as the announced size is in, without waiting for the server to close.
    if (received_ == transferSize_) return Complete();
  }
  // Also covers a size of 0, where no byte ever arrives.
  if (received_ >= transferSize_) return Complete();
  // A connection closed short of the size is lost. Lost raises, so the lines below run only while
  // still connected.
  if (!UTransport::IsConnected(transport_.get())) Lost();
  CheckStall();
  ShowProgress(received_, transferSize_);
}

void CMyDownloadFileTask::Complete() {
  // The unflattener's last bytes are written before the file is closed and renamed. file_ is then
  // cleared, so the destructor leaves the finished file alone.
  CloseConnection();
  unflattener_->Finish();
  UFileSys::Close(file_.get());
  // Strips the partial extension to give the final name.
  if (HasPartialExtension(partialName_))
    UFileSys::Rename(file_.get(), partialName_.substr(0, partialName_.size() - kPartialExtension.size()));
  file_.reset();
  SetProgress(transferSize_, transferSize_);
  Finish();
  App().PlaySound(kSoundTransferDone, sndTransferDone);
}

// ---- CMyUploadFileTask

CMyUploadFileTask::CMyUploadFileTask(CMyApplication& app, const std::vector<std::string>& serverPath,
                                     const std::string& hostPath, bool resume, bool queued)
    : CMyTransferTask(app, "Uploading", LastPathComponent(hostPath), queued),
      request_(TransferRequest(serverPath, LastPathComponent(hostPath))),
      resume_(resume) {
  const std::filesystem::path p(hostPath);
  // Goes through the canonical parent folder; the named file must exist and must be a file.
  UFileSys::TFSRefPtr folder = OpenHostFolder(p.parent_path().string());
  file_.reset(UFileSys::New(folder.get(), std::nullopt, p.filename().string(), fsMustExist | fsMustBeFile));
  UFileSys::Open(file_.get(), fsRead);
  // A resume sends option 1 and waits for the server's record before sizing. A fresh upload
  // flattens now and sends its size with the request.
  if (resume) {
    request_.AddInteger(fld::FileTransferOptions, 1);
  } else {
    OpenFlattener(nullptr);
    request_.AddInteger(fld::TransferSize, flattener_->Size());
  }
}

CMyUploadFileTask::~CMyUploadFileTask() {
  CloseConnection();
  if (file_ && UFileSys::IsOpen(file_.get())) UFileSys::Close(file_.get());
}

void CMyUploadFileTask::OpenFlattener(const Bytes* resumeRecord) {
  TFSRef f = file_.get();
  const SFlatInfo info = InfoForFile(UFileSys::GetName(f));
  // The source reads straight from the open file at any offset asked for.
  FlatSource source = [f](Uint64 offset, Uint8* buf, std::size_t count) {
    return UFileSys::ReadAt(f, offset, buf, count);
  };
  const Uint64 size = UFileSys::GetSize(f);
  if (resumeRecord)
    flattener_.emplace(CFlattener::FromResume(info, size, std::move(source), *resumeRecord));
  else
    flattener_.emplace(info, size, std::move(source));
  // The flattener's remaining count becomes the size that the header announces and the send loop
  // works toward.
  transferSize_ = flattener_->Remaining();
}

void CMyUploadFileTask::Process() {
  if (step == 0 && !LeaveQueue()) return;
  if (step == 1) {
    ShowLeftQueue();
    step = 2;
    SendRequest(trn::UploadFile, std::move(request_));
    return;
  }
  if (step == 2) {
    if (!ReplyArrived()) return;
    TakeReference();
    if (resume_) {
      ByteView record = Fields().GetField(fld::FileResumeData);
      // A resume without the server's record raises. The record is copied and capped at
      // kResumeRecordMax before it is used.
      if (record.empty()) UError::Raise(errClassGeneral, errBadVersion);
      const Bytes copy(record.begin(), record.begin() + std::ptrdiff_t(std::min(record.size(), kResumeRecordMax)));
      OpenFlattener(&copy);
    }
    step = 3;
    Connect();
  }
  if (step == 3) {
    if (!Connected(transferSize_)) return;
    step = 4;
  }
  if (step == 4) Send();
}

void CMyUploadFileTask::Send() {
  TTransport t = transport_.get();
  // When the connection is gone, the upload ends cleanly only if every byte was sent and handed on
  // with no close error; otherwise Lost raises.
  if (!UTransport::IsConnected(t)) {
    // A server that stops reading early resets the connection: bytes the system had
    // taken never arrived.
    const SError why = UTransport::GetCloseError(t);
    if (sent_ < transferSize_ || UTransport::GetUnsentSize(t) > 0 || why.errClass != 0 || why.id != 0) Lost();
    CloseConnection();
    Finish();
    App().PlaySound(kSoundTransferDone, sndTransferDone);
    return;
  }
  // Sends while the file is open; the file is closed once everything has been sent, which ends the
  // loop.
  while (file_ && UFileSys::IsOpen(file_.get())) {
    const Uint32 unsent = UTransport::GetUnsentSize(t);
    const std::size_t buffers = UTransport::IsReadyToSend(t) ? 1 : 2;
    // pacing_ gets the unsent count, 1 or 2 buffers depending on whether the transport is ready,
    // the time and the bytes left. It returns 0 to stop for this pass.
    const Uint32 n = pacing_.NextChunk(unsent, buffers, UDateTime::GetSeconds(), transferSize_ - sent_);
    if (n == 0) break;
    SendBufferPtr buffer(UTransport::NewBuffer(n));
    std::size_t got = 0;
    // Fills the buffer completely, since all n bytes are counted as sent.
    while (got < n) {
      const std::size_t r = flattener_->Read(static_cast<Uint8*>(buffer.get()) + got, n - got);
      // The file shrank beneath us: the flattener raises; a zero read would never end.
      if (r == 0) UError::Raise(errClassGeneral, errBadState);
      got += r;
    }
    // release hands the buffer to the transport, which takes it over.
    UTransport::SendBuffer(t, buffer.release());
    sent_ += n;
    App().CountUploaded(n);
    UTransport::NotifyReadyToSend(t);
    if (sent_ >= transferSize_) UFileSys::Close(file_.get());
  }
  const Uint32 unsent = UTransport::GetUnsentSize(t);
  // The bytes the network has taken: sent minus still unsent, never below 0. Example: 80,000 sent
  // with 16,000 unsent gives 64,000.
  const Uint32 done = sent_ > unsent ? sent_ - unsent : 0;
  // A server that stops reading leaves bytes unsent: that counts as a stall too.
  if (done != lastDone_) {
    lastDone_ = done;
    Moved();
  }
  CheckStall();
  if (done < transferSize_) {
    if (file_ && UFileSys::IsOpen(file_.get())) ShowProgress(done, transferSize_);
    return;
  }
  // The finishing title is shown once, when every byte has been taken but the connection is still
  // open.
  if (!finishingShown_) {
    finishingShown_ = true;
    SetProgress(10, 10, TitleWithName("Uploading \xD2%#s\xD3 (finishing)", Name()));
  }
}

}  // namespace cv::client
