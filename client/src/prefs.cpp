// "Corvane Prefs": one fixed record in the host's byte order (little-endian).
#include "client/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "framework/errors.h"
#include "framework/filesys.h"

namespace cv::client {

namespace {

// Byte offsets into the fixed record; the two-byte version sits at offset 0, ahead of them. The
// gaps between offsets bound each field. For example, the name field runs from 216 up to 248,
// which is 32 bytes including its length byte.
constexpr std::size_t kOffVisibility = 2;
constexpr std::size_t kOffRects = 4;  // 16 bytes per window slot
constexpr std::size_t kOffSounds = 180;
constexpr std::size_t kOffIcon = 184;
constexpr std::size_t kOffFiller = 186;
constexpr std::size_t kOffCheck = 192;
// The check covers 8 bytes from kOffIcon: the two icon bytes and the six filler bytes, ending
// exactly at kOffCheck.
constexpr std::size_t kCheckedBytes = 8;
constexpr std::size_t kOffUploaded = 196;
constexpr std::size_t kOffDownloaded = 200;
constexpr std::size_t kOffOnline = 204;
constexpr std::size_t kOffChatBytes = 208;
constexpr std::size_t kOffOptions = 212;
constexpr std::size_t kOffName = 216;
constexpr std::size_t kOffTracker = 248;
constexpr std::size_t kOffFontSize = 376;
constexpr std::size_t kOffTextColour = 378;
constexpr std::size_t kOffBackColour = 384;
constexpr std::size_t kOffFirewall = 390;

// Every width is written low byte first, e.g. 0x1234 is written as 34 12.
void PutU16(Uint8* p, Uint16 v) {
  p[0] = Uint8(v);
  p[1] = Uint8(v >> 8);
}
void PutU32(Uint8* p, Uint32 v) {
  for (int i = 0; i < 4; ++i) p[i] = Uint8(v >> (8 * i));
}
Uint16 GetU16(const Uint8* p) { return Uint16(p[0] | (p[1] << 8)); }
Uint32 GetU32(const Uint8* p) {
  return Uint32(p[0]) | (Uint32(p[1]) << 8) | (Uint32(p[2]) << 16) | (Uint32(p[3]) << 24);
}

// Writes a length byte, then at most room bytes of text, so the field takes at most room + 1
// bytes. Only n bytes are copied; the rest keep the zeros of the fresh buffer.
void PutCounted(Uint8* p, std::string_view text, std::size_t room) {
  const std::size_t n = std::min(text.size(), room);
  p[0] = Uint8(n);
  std::memcpy(p + 1, text.data(), n);
}
// A length byte beyond the room is cut to it, so a damaged file never reads further.
std::string GetCounted(const Uint8* p, std::size_t room) {
  const std::size_t n = std::min<std::size_t>(p[0], room);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

void PutColour(Uint8* p, const SMyColour& c) {
  PutU16(p, c.red);
  PutU16(p + 2, c.green);
  PutU16(p + 4, c.blue);
}
SMyColour GetColour(const Uint8* p) { return SMyColour{GetU16(p), GetU16(p + 2), GetU16(p + 4)}; }

// Slot w's rectangle starts at 4 + 16·w, e.g. slot 2 at 36, stored as left, top, right, bottom.
std::size_t RectOffset(std::size_t slot) { return kOffRects + 16 * slot; }

}  // namespace

Bytes EncodeClientPrefs(const SMyClientPrefs& prefs, URandom& random) {
  // Starting from all zeros keeps unused bytes and unwritten string tails at zero.
  Bytes out(kPrefsSize, 0);
  Uint8* p = out.data();
  PutU16(p, kPrefsVersion);
  p[kOffVisibility] = prefs.visibility;
  for (EMyWindow w : kFixedWindows) {
    const SMyRect& r = prefs.rects[w];
    Uint8* q = p + RectOffset(w);
    PutU32(q, Uint32(r.left));
    PutU32(q + 4, Uint32(r.top));
    PutU32(q + 8, Uint32(r.right));
    PutU32(q + 12, Uint32(r.bottom));
  }
  PutU32(p + kOffSounds, prefs.soundFlags);
  // The icon is stored inverted: id 5 is written as 0xFFFA, bytes FA FF.
  PutU16(p + kOffIcon, Uint16(~prefs.iconId));
  // Six random filler bytes vary the checked block, so the check value can differ between saves
  // even with the same icon.
  for (std::size_t i = 0; i < 6; ++i) p[kOffFiller + i] = Uint8(random.Next() >> 16);
  // This must follow the icon and filler writes, since the check is computed over those 8 bytes as
  // they now stand.
  PutU32(p + kOffCheck, Crc32(p + kOffIcon, kCheckedBytes, 0xFFFFFFFF));
  PutU32(p + kOffUploaded, prefs.uploaded);
  PutU32(p + kOffDownloaded, prefs.downloaded);
  PutU32(p + kOffOnline, prefs.onlineSeconds);
  PutU32(p + kOffChatBytes, prefs.chatBytes);
  p[kOffOptions] = prefs.options;
  PutCounted(p + kOffName, prefs.userName, kUserNameMax);
  PutCounted(p + kOffTracker, prefs.tracker, kStoredAddressMax);
  PutU16(p + kOffFontSize, prefs.chatFontSize);
  PutColour(p + kOffTextColour, prefs.chatTextColour);
  PutColour(p + kOffBackColour, prefs.chatBackColour);
  PutCounted(p + kOffFirewall, prefs.firewall, kStoredAddressMax);
  return out;
}

bool DecodeClientPrefs(ByteView data, SMyClientPrefs& out) {
  // A short record, or one of another version, is refused and out is left untouched.
  if (data.size() < kPrefsSize) return false;
  const Uint8* p = data.data();
  if (GetU16(p) != kPrefsVersion) return false;
  // Fields are filled into a local record and moved into out only at the end, so a failed decode
  // never leaves out half written.
  SMyClientPrefs prefs;
  prefs.visibility = p[kOffVisibility];
  for (EMyWindow w : kFixedWindows) {
    const Uint8* q = p + RectOffset(w);
    prefs.rects[w] = SMyRect{Int32(GetU32(q)), Int32(GetU32(q + 4)), Int32(GetU32(q + 8)), Int32(GetU32(q + 12))};
  }
  prefs.soundFlags = GetU32(p + kOffSounds);
  // When the check fails, only the icon falls back to kDefaultIconId; every other field is still
  // read.
  const bool iconChecked = Crc32(p + kOffIcon, kCheckedBytes, 0xFFFFFFFF) == GetU32(p + kOffCheck);
  prefs.iconId = iconChecked ? Uint16(~GetU16(p + kOffIcon)) : kDefaultIconId;
  prefs.uploaded = GetU32(p + kOffUploaded);
  prefs.downloaded = GetU32(p + kOffDownloaded);
  prefs.onlineSeconds = GetU32(p + kOffOnline);
  prefs.chatBytes = GetU32(p + kOffChatBytes);
  prefs.options = p[kOffOptions];
  prefs.userName = GetCounted(p + kOffName, kUserNameMax);
  prefs.tracker = GetCounted(p + kOffTracker, kStoredAddressMax);
  // An empty tracker field, e.g. from a zeroed record, means the default tracker.
  if (prefs.tracker.empty()) prefs.tracker = std::string(kDefaultTracker);
  // An out-of-range font size is pulled to the nearest bound rather than rejected.
  prefs.chatFontSize = std::clamp(GetU16(p + kOffFontSize), kMinChatFontSize, kMaxChatFontSize);
  prefs.chatTextColour = GetColour(p + kOffTextColour);
  prefs.chatBackColour = GetColour(p + kOffBackColour);
  prefs.firewall = GetCounted(p + kOffFirewall, kStoredAddressMax);
  out = std::move(prefs);
  return true;
}

SMyClientPrefs LoadClientPrefs(const std::string& folder) {
  SMyClientPrefs prefs;
  const std::string path = (std::filesystem::path(folder) / std::string(kPrefsFileName)).string();
  // Non-blocking open: a FIFO or device put in the file's place must not stall the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A missing or unopenable file yields the defaults of a fresh SMyClientPrefs.
  if (fd < 0) return prefs;
  struct stat st {};
  Bytes data;
  // Anything but a regular file leaves data empty, and the decode then keeps the defaults.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Uint8 buf[kPrefsSize];
    std::size_t got = 0;
    // Reads until the record is full or the file ends. EINTR retries, and any other error stops
    // with what was read so far.
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    data.assign(buf, got);
  }
  ::close(fd);
  // The result is ignored on purpose: on failure prefs keeps its defaults.
  DecodeClientPrefs(data, prefs);
  return prefs;
}

void SaveClientPrefs(const std::string& folder, const SMyClientPrefs& prefs, URandom& random) {
  const Bytes data = EncodeClientPrefs(prefs, random);
  std::error_code ec;
  // The folder is created when missing; a failure raises a system error carrying the error code.
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) UError::RaiseSystem(ec.value(), "SaveClientPrefs", __LINE__);
  }
  // The canonical path resolves links and relative parts before it is handed to the file layer.
  const std::filesystem::path target = std::filesystem::canonical(folder, ec);
  if (ec) UError::RaiseSystem(ec.value(), "SaveClientPrefs", __LINE__);
  // The file layer's atomic save, reached from the folder's path.
  std::string folderText;
  // Components below the root are joined with CR, e.g. /home/u/prefs becomes home, u and prefs
  // separated by CR.
  for (const auto& part : target.relative_path()) {
    if (part.empty()) continue;
    if (!folderText.empty()) folderText += '\r';
    folderText += part.string();
  }
  UFileSys::TFSRefPtr ref(UFileSys::New(EFSBase::SystemRoot, folderText, std::nullopt, fsMustExist | fsMustBeFolder));
  UFileSys::SaveWhole(ref.get(), kPrefsFileName, data);
}

SInternetNameAddress TrackerAddress(const SMyClientPrefs& prefs) {
  // A colon in the text means a port is already given, so port 0 is passed; otherwise the default
  // tracker port is used.
  const bool hasPort = prefs.tracker.find(':') != std::string::npos;
  return SInternetNameAddress::Make(prefs.tracker, hasPort ? 0 : kDefaultTrackerPort);
}

SInternetNameAddress FirewallAddress(const SMyClientPrefs& prefs) { return FirewallAddress(prefs.firewall); }

// Follows the same rule as the tracker address, but with the default firewall port.
SInternetNameAddress FirewallAddress(std::string_view text) {
  const bool hasPort = text.find(':') != std::string::npos;
  return SInternetNameAddress::Make(text, hasPort ? 0 : kDefaultFirewallPort);
}

}  // namespace cv::client
