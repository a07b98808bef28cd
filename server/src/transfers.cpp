// The requests that set up downloads and uploads, reference numbers, and the client
// information text about running transfers.
#include <algorithm>

#include "framework/text.h"
#include "protocol/catalogue.h"
#include "protocol/privileges.h"
#include "server/transfers.h"

namespace cv {
namespace {

using UFileSys::TFSRefPtr;

// How far the name, path and resume fields of a request are read.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPathMax = 2048;
constexpr std::size_t kResumeMax = 512;

// Wraps the name between the fixed opening and closing bytes that every message here puts around
// names.
std::string Quoted(std::string_view name) { return "\xD2" + std::string(name) + "\xD3"; }

std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(s.size(), n))); }

// Lowers only ASCII capitals in the name's tail before comparing, so with a lowercase suffix
// ".cpf", "Song.CPF" matches; names shorter than the suffix never match.
bool EndsWithPartial(std::string_view name) {
  if (name.size() < kPartialSuffix.size()) return false;
  std::string tail(name.substr(name.size() - kPartialSuffix.size()));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return tail == kPartialSuffix;
}

// A field cut to max bytes (longer fields are read only that far).
ByteView FieldUpTo(const UFieldData& request, Uint16 id, std::size_t max) {
  ByteView v = request.GetField(id);
  return v.size() > max ? v.first(max) : v;
}

// The item path and name name beneath root; none when it is unsafe or outside the root.
TFSRefPtr FindItem(TFSRef root, ByteView path, std::string_view name, Int16& kind) {
  // Reset first so that every failure path leaves fsKindNoFolder behind.
  kind = fsKindNoFolder;
  if (!root) return nullptr;
  // Any lookup error becomes "no item", so callers see a failed lookup and a missing folder alike.
  try {
    return TFSRefPtr(UFileSys::NewFromPath(root, path.data(), path.size(), name, 0, &kind));
  } catch (const SError&) {
    kind = fsKindNoFolder;
    return nullptr;
  }
}

void AddU32(UFieldData& fields, Uint16 id, Uint32 value) {
  Uint8 b[4];
  WriteU32(b, value);
  fields.AddField(id, b, 4);
}

// Compares host path strings only.
bool IsRoot(TFSRef folder) { return UFileSys::GetPath(folder) == UFileSys::GetRootPath(folder); }

// The folder that holds ref's item, by its host path.
std::string ParentPath(TFSRef ref) {
  // Everything before the last '/', or empty when there is none: "/srv/files/Drop/a.txt" gives
  // "/srv/files/Drop", whose ParentName is "Drop".
  std::string path = UFileSys::GetPath(ref);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ParentName(std::string_view parentPath) {
  const std::size_t slash = parentPath.find_last_of('/');
  return std::string(slash == std::string::npos ? parentPath : parentPath.substr(slash + 1));
}

}  // namespace

// The serial is held by reference, so its counting outlives this service.
CMyTransferService::CMyTransferService(CMyFileService& files, CMyServerLog& log, URandom& random, Uint16& serial,
                                       STransferHooks hooks)
    : files_(files), log_(log), random_(random), serial_(serial), hooks_(std::move(hooks)) {}

CMyTransferService::~CMyTransferService() { DropAll(); }

void CMyTransferService::Install(CMySessions& sessions) {
  // The handlers capture this, so the service has to outlive any use of them by sessions.
  sessions.AddService(trn::DownloadFile, [this](SClientRecord& r, const UFieldData& rq, SReply& reply, Uint32 now) {
    DownloadFile(r, rq, reply, now);
  });
  sessions.AddService(trn::UploadFile, [this](SClientRecord& r, const UFieldData& rq, SReply& reply, Uint32 now) {
    UploadFile(r, rq, reply, now);
  });
}

bool CMyTransferService::ReferenceInUse(const TransferReference& ref) const {
  // Searches both lists, since a reference must be unique across downloads and uploads.
  for (const SDownload& d : downloads_)
    if (d.reference == ref) return true;
  for (const SUpload& u : uploads_)
    if (u.reference == ref) return true;
  return false;
}

TransferReference CMyTransferService::NextReference(bool download) {
  // The serial alone keeps references apart until it wraps; a live one is never handed
  // out twice.
  for (;;) {
    // Skips 0: a serial at 0xFFFF wraps to 0 and becomes 1.
    serial_ = Uint16(serial_ + 1);
    if (serial_ == 0) serial_ = 1;
    // A random 16-bit part is combined with the serial; the loop only repeats when the pair is
    // already held by a live transfer.
    const Uint16 r = Uint16(random_.Draw(0, 0xFFFF));
    TransferReference ref = MakeTransferReference(r, serial_, download);
    if (!ReferenceInUse(ref)) return ref;
  }
}

std::string CMyTransferService::Describe(const SError& e) const {
  // Without a hook, the message and its id text are joined by '\r'.
  if (hooks_.describe) return hooks_.describe(e);
  return UError::MessageText(e) + "\r" + UError::IdText(e);
}

void CMyTransferService::ReportError(const SError& e) {
  if (hooks_.error) hooks_.error(e);
}

void CMyTransferService::Changed() {
  if (hooks_.statsChanged) hooks_.statsChanged();
}

void CMyTransferService::DownloadFile(SClientRecord& record, const UFieldData& request, SReply& reply, Uint32 now) {
  if (!record.access.Has(CanDownloadFiles)) return reply.Error("You are not allowed to download files.");
  // With no hook, at most 100 downloads may be active at once.
  const Uint16 max = hooks_.maxDownloads ? hooks_.maxDownloads() : 100;
  if (downloads_.size() >= max)
    return reply.Error(
        "Cannot download because the maximum number of simultaneous downloads for this server has been reached.  "
        "Try again later.");
  const std::string name = request.GetText(fld::FileName, kNameMax);
  const TFSRefPtr root = files_.UserRoot(record);
  Int16 kind = fsKindNoFolder;
  TFSRefPtr item = FindItem(root.get(), FieldUpTo(request, fld::FilePath, kPathMax), name, kind);
  // An alias takes its target's kind, so an alias to a file is served while one to a folder is
  // refused below.
  if (item && kind == fsKindFileAlias) kind = UFileSys::GetKind(item.get(), true);
  if (!item || kind != fsKindFile)
    return reply.Error("Cannot download because there is no file named " + Quoted(name) + ".");
  const std::string parent = ParentPath(item.get());
  // A file whose parent is not the root and whose parent folder's name passes IsDropBoxName is
  // refused unless the client may view drop boxes.
  if (!record.access.Has(CanViewDropBoxes) && parent != UFileSys::GetRootPath(item.get()) &&
      IsDropBoxName(ParentName(parent)))
    return reply.Error("Cannot download " + Quoted(name) + " because it is in a drop box.");

  SDownload d;
  // Option 2 sends the file's raw bytes; any other value sends the flattened stream.
  d.plain = request.GetInteger(fld::FileTransferOptions) == 2;
  try {
    UFileSys::Open(item.get(), fsRead | fsShareRead);
    const Uint64 length = UFileSys::GetSize(item.get());
    if (d.plain) {
      // TransferSize goes out as 4 bytes, so a plain file above 0xFFFFFFFF is refused through the
      // catch below.
      if (length > 0xFFFFFFFFu) UError::Raise(errClassGeneral, errFieldTooLarge);
      d.size = Uint32(length);
    } else {
      TFSRef raw = item.get();
      // The reader holds the raw ref, which stays alive because the owning pointer is moved into
      // d.file once setup succeeds.
      FlatSource source = [raw](Uint64 offset, Uint8* buf, std::size_t count) {
        return UFileSys::ReadAt(raw, offset, buf, count);
      };
      const SFlatInfo info = InfoForFile(UFileSys::GetName(item.get()));
      const ByteView resume = FieldUpTo(request, fld::FileResumeData, kResumeMax);
      // An empty resume field starts from the beginning; otherwise the flattener starts where the
      // client's resume data says.
      if (resume.empty())
        d.flattener.emplace(info, length, std::move(source));
      else
        d.flattener.emplace(CFlattener::FromResume(info, length, std::move(source), resume));
      d.size = d.flattener->Size();
      // No resource fork is sent, so the data fork ends the stream.
      d.dataAt = d.size - d.flattener->DataLength();
      // For example, with Size 1000 and DataLength 900, dataAt is 100: stream bytes from 100 on
      // are taken from the file starting at DataStart.
      d.fileStart = d.flattener->DataStart();
    }
  } catch (const SError& e) {
    // The client is told why, so that its transfer does not wait for ever. The failure is
    // logged but not counted as the server's error: clients choose what to ask for, and
    // must not be able to force a reset.
    if (UFileSys::IsOpen(item.get())) UFileSys::Close(item.get());
    reply.ErrorWithCause("Cannot download " + Quoted(name) + ":", Describe(e));
    // A failure to log is swallowed so that the error reply still goes out.
    try {
      log_.ErrorLog(UError::MessageText(e), UError::IdText(e));
    } catch (const SError&) {
    }
    return;
  }
  // The record is filled only after every step has succeeded, so a failed request leaves no entry
  // behind.
  d.file = std::move(item);
  d.fileOpen = true;
  d.reference = NextReference(true);
  d.created = now;
  d.client = record.userId;
  d.subject = record.Subject();
  d.addressText = record.addressText;
  d.fileName = Cut(name, kTransferNameMax);
  // The client quotes this reference in the header of its transfer connection, which Attach
  // matches.
  AddU32(reply.fields, fld::TransferSize, d.size);
  reply.fields.AddField(fld::ReferenceNumber, d.reference.data(), d.reference.size());
  downloads_.push_back(std::move(d));
  totalDownloads_ += 1;
  // Captures copies of the subject, actor and name rather than the record itself; a failure in the
  // download log goes to ReportError instead of propagating.
  reply.after = [this, subject = record.Subject(), actor = record.Actor(), name] {
    log_.Line(subject, "Download " + Quoted(name));
    Changed();
    try {
      log_.DownloadLog(actor, name);
    } catch (const SError& e) {
      ReportError(e);
    }
  };
}

void CMyTransferService::UploadFile(SClientRecord& record, const UFieldData& request, SReply& reply, Uint32 now) {
  if (!record.access.Has(CanUploadFiles)) return reply.Error("You are not allowed to upload files.");
  const std::string name = request.GetText(fld::FileName, kNameMax);
  const ByteView path = FieldUpTo(request, fld::FilePath, kPathMax);
  const TFSRefPtr root = files_.UserRoot(record);
  const TFSRefPtr folder = CMyFileService::ResolveFolder(root.get(), path);
  if (!folder)
    return reply.Error("Cannot accept upload of the file " + Quoted(name) +
                       " because the specified folder could not be found.");
  // Without CanUploadAnywhere, the target must not be the root and its name must pass
  // IsUploadFolderName.
  if (!record.access.Has(CanUploadAnywhere) &&
      (IsRoot(folder.get()) || !IsUploadFolderName(UFileSys::GetName(folder.get()))))
    return reply.Error("Cannot accept upload of the file " + Quoted(name) +
                       " because you are only allowed to upload to the \xD2Uploads\xD3 folder.");
  if (UFileSys::IsLocked(folder.get()))
    return reply.Error("Cannot accept upload of the file " + Quoted(name) +
                       " because the destination volume is read-only or locked.");

  // The file is received under its name with ".cpf" appended (unless it already ends so).
  const bool named = EndsWithPartial(name);
  // "a.txt" is received as "a.txt.cpf"; a name already ending in the suffix is used as it is and
  // is never renamed at completion.
  const std::string partialName = named ? name : name + std::string(kPartialSuffix);
  Int16 finalKind = fsKindNoFolder, partialKind = fsKindNoFolder;
  TFSRefPtr finalRef = FindItem(root.get(), path, name, finalKind);
  TFSRefPtr partial = FindItem(root.get(), path, partialName, partialKind);
  // Both lookups must succeed, since either failure means the folder could not be resolved.
  if (!finalRef || !partial)
    return reply.Error("Cannot accept upload of the file " + Quoted(name) +
                       " because the specified folder could not be found.");
  const bool resume = request.GetInteger(fld::FileTransferOptions) == 1;
  if (resume) {
    // Resuming needs the partial file to exist as a file; if it is absent but the final name
    // exists, the upload counts as finished.
    if (partialKind != fsKindFile) {
      if (!named && finalKind != fsKindMissing)
        return reply.Error("Cannot resume upload of the file " + Quoted(name) +
                           " because it is already fully transfered.");
      return reply.Error("Cannot resume upload of the file " + Quoted(name) + " because it does not exist.");
    }
    Uint32 type = 0, creator = 0;
    UFileSys::GetTypeAndCreator(partial.get(), type, creator);
    // A partial name holding other type and creator codes is taken as a complete file.
    if (SFileCodes{type, creator} != kPartialFileCodes)
      return reply.Error("Cannot resume upload of the file " + Quoted(name) +
                         " because it is already fully transfered.");
  } else {
    // A new upload refuses any existing item under the partial name, and under the final name as
    // well unless the name already carries the suffix.
    if (partialKind != fsKindMissing || (!named && finalKind != fsKindMissing))
      return reply.Error("Cannot accept upload because there is already a file named " + Quoted(name) +
                         ". Try choosing a different name.");
    Uint64 free = 0;
    try {
      free = UFileSys::FreeSpace(folder.get());
    } catch (const SError&) {
      // A failed query counts as no free space.
      free = 0;
    }
    // The announced size plus kUploadSpareBytes must fit into the free space.
    if (Uint64(request.GetInteger(fld::TransferSize)) + kUploadSpareBytes > free) {
      log_.Line(record.Subject(), "Not enough free disk space for upload");
      return reply.Error("Cannot accept upload of the file " + Quoted(name) +
                         " because there is not enough free disk space.");
    }
  }
  for (const SUpload& u : uploads_)
    if (UFileSys::GetPath(u.file.get()) == UFileSys::GetPath(partial.get()))
      return reply.Error("Cannot resume upload of the file " + Quoted(name) + " because it is already in use.");

  SUpload u;
  Bytes resumeRecord;
  // Marks whether this request created the file, so that only such a file is deleted on failure; a
  // resumed file keeps its bytes.
  bool created = false;
  try {
    if (!resume) {
      UFileSys::CreateFile(partial.get(), kPartialFileCodes.type, kPartialFileCodes.creator);
      created = true;
    }
    UFileSys::Open(partial.get(), fsReadWrite | fsShareNone);
    // For a resume, the bytes already held set where writing continues and are reported back to
    // the client in the resume record.
    const Uint64 held = resume ? UFileSys::GetSize(partial.get()) : 0;
    if (resume) resumeRecord = MakeResumeRecord(held);
    TFSRef raw = partial.get();
    u.unflattener.emplace(
        [raw](Uint64 offset, ByteView bytes) {
          // A short write raises a disk-full error, which ends the upload in Step.
          if (UFileSys::WriteAt(raw, offset, bytes.data(), bytes.size()) != bytes.size())
            UError::Raise(errClassFiles, errDiskFull);
        },
        held);
  } catch (const SError& e) {
    if (UFileSys::IsOpen(partial.get())) UFileSys::Close(partial.get());
    if (created) {
      try {
        UFileSys::Delete(partial.get());
      } catch (const SError&) {
      }
    }
    if (resume && e.Is(errClassFiles, errFileInUse))
      return reply.Error("Cannot resume upload of the file " + Quoted(name) + " because it is already in use.");
    std::string cause = UError::MessageText(e);
    // Cause cut to 255 bytes and the id text to 31 before they are joined into the reply.
    if (cause.size() > 255) cause.resize(255);
    std::string detail = UError::IdText(e);
    if (detail.size() > 31) detail.resize(31);
    return reply.Error("Cannot accept upload of " + Quoted(name) + ":\r" + cause + "\r" + detail);
  }
  u.file = std::move(partial);
  // The upload keeps its own clone of the folder, which the free-space check and the final rename
  // use later.
  u.folder = UFileSys::TFSRefPtr(UFileSys::Clone(folder.get()));
  u.reference = NextReference(false);
  u.lastActivity = now;
  u.resumed = resume;
  // A resumed upload agrees no size here; its header's size is checked against free space when the
  // connection arrives.
  u.agreed = resume ? 0 : request.GetInteger(fld::TransferSize);
  u.client = record.userId;
  u.subject = record.Subject();
  u.addressText = record.addressText;
  u.fileName = Cut(name, kTransferNameMax);
  // Empty means no rename at completion.
  u.finalName = named ? std::string() : UFileSys::GetName(finalRef.get());
  if (resume) reply.fields.AddField(fld::FileResumeData, resumeRecord);
  reply.fields.AddField(fld::ReferenceNumber, u.reference.data(), u.reference.size());
  uploads_.push_back(std::move(u));
  totalUploads_ += 1;
  reply.after = [this, subject = record.Subject(), actor = record.Actor(), name] {
    log_.Line(subject, "Upload " + Quoted(name));
    Changed();
    try {
      log_.UploadLog(actor, name);
    } catch (const SError& e) {
      ReportError(e);
    }
  };
}

namespace {

constexpr std::size_t kInfoSectionMax = 512;
// A new line is added only while at least this many of the kInfoSectionMax bytes remain.
constexpr std::size_t kInfoSectionRoomMin = 40;

// Whole percent of total done, at most 100; 0 until the transfer has its connection.
// Totals below 100 bytes are reckoned exactly rather than divided by 0.
Uint32 PercentDone(Uint64 done, Uint64 total, bool connected) {
  if (!connected) return 0;
  if (total == 0) return 100;
  // Total 80 with 50 done gives 5000 / 80 = 62; total 1000 with 505 done gives 505 / 10 = 50; the
  // result is capped at 100.
  const Uint64 percent = total < 100 ? done * 100 / total : done / (total / 100);
  return Uint32(std::min<Uint64>(percent, 100));
}

// One section of the client information text: a padded line per transfer while 40 bytes
// of the 512 remain, or "None.".
class CInfoSection {
 public:
  void Add(std::string_view name, Uint32 percent, Uint32 total) {
    // The min keeps the subtraction from wrapping when text has grown past 512; text at 480 bytes
    // leaves 32, under 40, so the transfer is left out.
    if (kInfoSectionMax - std::min(text_.size(), kInfoSectionMax) < kInfoSectionRoomMin) return;
    const std::string done = std::to_string(percent) + "%";
    const std::string size = UText::SizeText(total, UText::sizeLessThan1K);
    // Name and percent in fixed-width columns, followed by the size text, each line ending in
    // '\r'.
    text_ += UText::Fmt("%#-21.21s %#-4.4s %#s\r", UText::ToCounted(name).data(), UText::ToCounted(done).data(),
                        UText::ToCounted(size).data());
  }
  // A user with no listed transfers gets "None.".
  std::string Text() const { return text_.empty() ? std::string("None.\r") : text_; }

 private:
  std::string text_;
};

}  // namespace

std::string CMyTransferService::DownloadsText(Uint16 userId) const {
  CInfoSection section;
  for (const SDownload& d : downloads_) {
    // Only transfers belonging to the given user are listed.
    if (d.client != userId) continue;
    // What has left the server: handed to the transport and no longer queued in it.
    const Uint64 queued = d.connection ? UTransport::GetUnsentSize(d.connection.get()) : 0;
    // Bytes sent minus bytes still queued: 1000 sent with 300 queued shows 700; the min keeps the
    // result from going below zero.
    const Uint64 gone = d.sent - std::min<Uint64>(d.sent, queued);
    section.Add(d.fileName, PercentDone(gone, d.size, d.connection != nullptr), d.size);
  }
  return section.Text();
}

std::string CMyTransferService::UploadsText(Uint16 userId) const {
  CInfoSection section;
  for (const SUpload& u : uploads_) {
    if (u.client != userId) continue;
    // Before its connection arrives the upload has only the agreed size; afterwards the size from
    // its header is used.
    const Uint64 total = u.connection ? u.expected : u.agreed;
    section.Add(u.fileName, PercentDone(u.received, total, u.connection != nullptr),
                Uint32(std::min<Uint64>(total, 0xFFFFFFFFu)));
  }
  return section.Text();
}

}  // namespace cv
