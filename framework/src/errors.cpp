/*
 * Turns host error codes into (class, id) errors, throws them, and builds the texts shown for an
 * error. FromSystem looks a code up in a sorted table; the Raise functions fill in source and line
 * and throw an SError. GetMessageText finds the error's text in the 'EMSG' resource of its class,
 * an 'IVA1' item list that MakeItemList writes and FindListItem reads. GetIdText formats the id
 * line, and AlertText joins message and id with two carriage returns. Alert hands that text to the
 * sink set by SetAlertSink, which a mutex guards, or else prints it to stderr.
 */
#include "framework/errors.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "framework/resources.h"
#include "framework/text.h"

namespace cv::UError {

namespace {

// One table row: a host code and the (class, id) it becomes.
struct SystemMapping {
  Int32 code;
  Int16 cls;
  Int16 id;
};

// errno values (and the negative host-lookup codes of getaddrinfo) mapped to
// (class, id); sorted by code and searched by halving.
constexpr SystemMapping kSystemMap[] = {
    {EAI_NODATA, errClassNetwork, errBadAddress},
    {EAI_FAIL, errClassNetwork, errBadAddress},
    {EAI_AGAIN, errClassNetwork, errBadAddress},
    {EAI_NONAME, errClassNetwork, errBadAddress},
    {EPERM, errClassFiles, errAccessDenied},
    {ENOENT, errClassFiles, errFileNotFound},
    {EIO, errClassFiles, 106},
    {ENXIO, errClassFiles, 105},
    {EBADF, errClassGeneral, errBadArgument},
    {EAGAIN, errClassNetwork, errConnectionLost},
    {ENOMEM, errClassMemory, errNoMemory},
    {EACCES, errClassFiles, errAccessDenied},
    {EBUSY, errClassFiles, errFileInUse},
    {EEXIST, errClassFiles, errNameExists},
    {EXDEV, errClassFiles, errNotSameDisk},
    {ENODEV, errClassFiles, 105},
    {ENOTDIR, errClassFiles, errPathNotFound},
    {EISDIR, errClassFiles, errAccessDenied},
    {EINVAL, errClassGeneral, errBadArgument},
    {ENFILE, errClassMemory, errNoMemory},
    {EMFILE, errClassMemory, errNoMemory},
    {ETXTBSY, errClassFiles, errFileInUse},
    {EFBIG, errClassFiles, errDiskFull},
    {ENOSPC, errClassFiles, errDiskFull},
    {ESPIPE, errClassFiles, errNotSupported},
    {EROFS, errClassFiles, 111},
    {EMLINK, errClassFiles, errNotSupported},
    {EPIPE, errClassNetwork, errConnectionLost},
    {ERANGE, errClassGeneral, errBadIndex},
    {ENAMETOOLONG, errClassFiles, errInvalidName},
    {ENOSYS, errClassFiles, errNotSupported},
    {ENOTEMPTY, errClassFiles, errNameExists},
    {ELOOP, errClassFiles, errInvalidName},
    {EOVERFLOW, errClassGeneral, errBadIndex},
    {EILSEQ, errClassFiles, errInvalidName},
    {ENOTSOCK, errClassGeneral, errBadArgument},
    {EDESTADDRREQ, errClassNetwork, errBadAddress},
    {EPROTOTYPE, errClassNetwork, errBadProtocol},
    {ENOPROTOOPT, errClassNetwork, errBadProtocol},
    {EPROTONOSUPPORT, errClassNetwork, errBadProtocol},
    {ESOCKTNOSUPPORT, errClassNetwork, errBadProtocol},
    {EOPNOTSUPP, errClassFiles, errNotSupported},
    {EPFNOSUPPORT, errClassNetwork, errBadProtocol},
    {EAFNOSUPPORT, errClassNetwork, errBadProtocol},
    {EADDRINUSE, errClassNetwork, errAddressInUse},
    {EADDRNOTAVAIL, errClassNetwork, errAddressInUse},
    {ENETDOWN, errClassNetwork, errUnreachable},
    {ENETUNREACH, errClassNetwork, errUnreachable},
    {ENETRESET, errClassNetwork, errUnreachable},
    {ECONNABORTED, errClassNetwork, errConnectionLost},
    {ECONNRESET, errClassNetwork, errConnectionLost},
    {ENOBUFS, errClassNetwork, errConnectionLost},
    {EISCONN, errClassNetwork, errConnectionLost},
    {ENOTCONN, errClassNetwork, errConnectionLost},
    {ESHUTDOWN, errClassNetwork, errConnectionLost},
    {ETOOMANYREFS, errClassNetwork, errConnectionLost},
    {ETIMEDOUT, errClassNetwork, errTimedOut},
    {ECONNREFUSED, errClassNetwork, errRefused},
    {EHOSTDOWN, errClassNetwork, errTimedOut},
    {EHOSTUNREACH, errClassNetwork, errUnreachable},
    {ESTALE, errClassFiles, errFileNotFound},
    {EDQUOT, errClassFiles, errDiskFull},
};
// lower_bound in FromSystem only finds rows when they are in ascending code order, so an
// out-of-order row breaks the build instead of silently going unmatched.
static_assert(std::is_sorted(std::begin(kSystemMap), std::end(kSystemMap),
                             [](const auto& a, const auto& b) { return a.code < b.code; }),
              "the errno table is searched by halving");

}  // namespace

// A code missing from the table keeps (general, unknown), but systemCode still holds the raw
// value, so IdText shows it in brackets; for example, ENOSPC becomes (files, disk full).
SError FromSystem(Int32 code) {
  SError e(errClassGeneral, errUnknown);
  e.systemCode = code;
  const auto* it = std::lower_bound(std::begin(kSystemMap), std::end(kSystemMap), code,
                                    [](const SystemMapping& m, Int32 c) { return m.code < c; });
  if (it != std::end(kSystemMap) && it->code == code) {
    e.errClass = it->cls;
    e.id = it->id;
  }
  return e;
}

void Raise(Int16 cls, Int16 id) { throw SError(cls, id); }

// A null source is stored as "" so that IdText can test it, and silent sets the flag that makes
// Alert show nothing.
void RaiseFull(Int16 cls, Int16 id, const char* source, Uint32 line, bool /*reserved*/, bool silent) {
  SError e(cls, id);
  e.source = source ? source : "";
  e.line = line;
  if (silent) e.flags |= SError::flagSilent;
  throw e;
}

void RaiseSystem(Int32 code, const char* source, Uint32 line) {
  SError e = FromSystem(code);
  e.source = source ? source : "";
  e.line = line;
  throw e;
}

// errno is read at the call, so this must come before any other call that could change it.
void RaiseLastSystem(const char* source, Uint32 line) { RaiseSystem(errno, source, line); }

void Trace(const char* text) {
  // The environment is checked once, on the first call, and later changes to it are not seen.
  static const bool enabled = std::getenv("CORVANE_TRACE") != nullptr;
  if (enabled && text) std::fprintf(stderr, "trace: %s\n", text);
}

namespace {

constexpr char kUnknownText[] = "An unknown error has occured.";
constexpr char kNoMemoryText[] = "Not enough memory.  Try closing windows.";
constexpr Uint32 kListMagic = FourCC("IVA1");
// Caps the item count so that a damaged list cannot make the entry table's size wrap around or
// grow huge.
constexpr Uint32 kMaxListItems = 1u << 24;

std::mutex gSinkLock;
AlertSink gSink;

// Error texts are Mac OS Roman with carriage-return line breaks, so both are converted for a UTF-8
// terminal.
void DefaultSink(std::string_view title, std::string_view text) {
  std::string utf8 = UText::MacRomanToUtf8(text);
  for (char& c : utf8)
    if (c == '\r') c = '\n';
  std::fprintf(stderr, "%s: %s\n", std::string(title).c_str(), utf8.c_str());
}

}  // namespace

// Layout: magic, 8 reserved bytes, count at offset 12, then count+1 entries of 8 bytes (id, text
// offset) from offset 16, then the text area. Item i's text runs from its offset to entry i+1's
// offset, so count 2 puts the area at 16 + 8*3 = 40. Ids must be in ascending order for the
// halving search, and id 0 is never found.
bool FindListItem(ByteView list, Uint32 itemId, std::string_view& text) {
  if (itemId == 0 || list.size() < 24 || ReadU32(list.data()) != kListMagic) return false;
  const Uint32 count = ReadU32(list.data() + 12);
  if (count == 0 || count >= kMaxListItems) return false;
  const std::size_t entriesEnd = 16 + 8 * (std::size_t(count) + 1);
  if (entriesEnd > list.size()) return false;
  const Uint8* entries = list.data() + 16;
  // Halving search over the sorted ids of entries 0..count-1.
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const Uint32 id = ReadU32(entries + 8 * mid);
    if (id < itemId)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo equals count when every id is smaller than itemId.
  if (lo >= count || ReadU32(entries + 8 * lo) != itemId) return false;
  const Uint64 begin = ReadU32(entries + 8 * lo + 4);
  // The next entry's offset ends this text; for the last item, that is the closing entry.
  const Uint64 end = ReadU32(entries + 8 * (lo + 1) + 4);
  const Uint64 area = list.size() - entriesEnd;
  // Offsets come from the data, so both are checked against the area before any byte is viewed.
  if (begin > end || end > area) return false;
  text = std::string_view(reinterpret_cast<const char*>(list.data() + entriesEnd + begin), std::size_t(end - begin));
  return true;
}

// Ids of 0 are dropped and a repeated id keeps its last text; the map also sorts the ids, as
// FindListItem requires.
Bytes MakeItemList(std::vector<std::pair<Uint32, std::string>> items) {
  std::map<Uint32, std::string> sorted;
  for (auto& [id, text] : items)
    if (id) sorted[id] = std::move(text);
  Bytes out;
  AppendU32(out, kListMagic);
  // Reserved bytes, so that the count lands at offset 12.
  out.append(8, 0);
  AppendU32(out, Uint32(sorted.size()));
  std::string area;
  for (const auto& [id, text] : sorted) {
    AppendU32(out, id);
    AppendU32(out, Uint32(area.size()));
    area += text;
  }
  // The closing entry has id 0 and the area's length as its offset, and it ends the last text.
  AppendU32(out, 0);
  AppendU32(out, Uint32(area.size()));
  AppendBytes(out, area.data(), area.size());
  return out;
}

// Returns the number of bytes written, without a terminator, cutting the text at capacity. Only
// positive ids are looked up; otherwise, or when no text is found, a fixed sentence is used.
std::size_t GetMessageText(const SError& error, void* buffer, std::size_t capacity) {
  if (!buffer || !capacity) return 0;
  // Going through Uint16 keeps a negative class from sign-extending into a 32-bit id.
  const Uint32 cls = Uint32(Uint16(error.errClass));
  if (error.id > 0) {
    if (TRezFile f = URez::FindFile(rezErrorTexts, cls)) {
      if (const Bytes* list = URez::LoadItem(f, rezErrorTexts, cls, true)) {
        std::string_view text;
        std::size_t n = 0;
        const bool found = FindListItem(ByteView(list->data(), list->size()), Uint32(error.id), text);
        if (found) {
          // The first "%s" names what the error is about; nothing else in the text is
          // a conversion, so a stray "%" in a resource cannot misread the arguments.
          std::string full(text);
          // Only the first "%s" is replaced; any later one stays as written.
          if (const std::size_t at = full.find("%s"); at != std::string::npos) full.replace(at, 2, error.Argument());
          n = std::min(full.size(), capacity);
          std::memcpy(buffer, full.data(), n);
        }
        // The text points into the loaded item, so it is copied before the release; found and
        // not-found both release, keeping the use count balanced.
        URez::ReleaseItem(f, rezErrorTexts, cls);
        if (found) return n;
      }
    }
  }
  const bool noMemory = error.Is(errClassMemory, errNoMemory);
  return UText::Format(buffer, capacity, "%s", noMemory ? kNoMemoryText : kUnknownText);
}

// Picks one of four forms by whether systemCode and source are set; for example, class 4, id 117,
// systemCode 2 and no source gives "ID 4/117 [2]".
std::size_t GetIdText(const SError& error, void* buffer, std::size_t capacity) {
  const bool hasSource = error.source && *error.source;
  if (error.systemCode && hasSource)
    return UText::Format(buffer, capacity, "ID %hi/%hi [%li] @ %s #%lu", int(error.errClass), int(error.id),
                         int(error.systemCode), error.source, unsigned(error.line));
  if (error.systemCode)
    return UText::Format(buffer, capacity, "ID %hi/%hi [%li]", int(error.errClass), int(error.id),
                         int(error.systemCode));
  if (hasSource)
    return UText::Format(buffer, capacity, "ID %hi/%hi @ %s #%lu", int(error.errClass), int(error.id), error.source,
                         unsigned(error.line));
  return UText::Format(buffer, capacity, "ID %hi/%hi", int(error.errClass), int(error.id));
}

std::string MessageText(const SError& error) {
  char buf[1024];
  return std::string(buf, GetMessageText(error, buf, sizeof buf));
}

std::string IdText(const SError& error) {
  char buf[256];
  return std::string(buf, GetIdText(error, buf, sizeof buf));
}

std::string AlertText(const SError& error) {
  // The message is capped at 255 bytes and the id line at 128, so the two carriage returns always
  // fit between them in this buffer.
  char buf[255 + 2 + 128];
  std::size_t n = GetMessageText(error, buf, 255);
  buf[n++] = '\r';
  buf[n++] = '\r';
  n += GetIdText(error, buf + n, 128);
  return std::string(buf, n);
}

// The sink is copied under the lock and called outside it, so a sink that calls SetAlertSink does
// not deadlock, and replacing the sink meanwhile does not destroy the copy in use.
void Alert(const SError& error) {
  if (error.IsSilent()) return;
  const std::string text = AlertText(error);
  AlertSink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkLock);
    sink = gSink;
  }
  if (sink)
    sink("ERROR", text);
  else
    DefaultSink("ERROR", text);
}

// An empty sink sends later alerts back to stderr.
void SetAlertSink(AlertSink sink) {
  std::lock_guard<std::mutex> lock(gSinkLock);
  gSink = std::move(sink);
}

}  // namespace cv::UError
