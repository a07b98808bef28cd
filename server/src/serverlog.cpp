/*
 * Writes server activity in two forms: a one-line display text handed to an optional hook, and
 * tab-separated records appended to per-category files in a folder. Each field is cut to a maximum
 * and has its control characters replaced by spaces before it joins a record, so a field can never
 * carry a tab or a carriage return of its own; every record ends with '\r'. The options bitmask
 * given at construction decides which of the transfer, connect and account logs are written, while
 * the error log is always written. Dates come from the date_ function when one is set, else from
 * the local clock.
 */
#include "server/serverlog.h"

#include <ctime>
#include <iostream>

#include "server/src/diskio.h"

namespace cv {

namespace {

// Cuts before cleaning, so the result never exceeds max bytes; a max past the end simply keeps the
// whole string.
std::string Cut(std::string_view s, std::size_t max) { return CleanLogText(s.substr(0, max)); }

// Always exactly width bytes, e.g. "abc" at width 5 becomes "abc  ", which keeps the columns of
// FormatLine aligned.
std::string PadCut(std::string_view s, std::size_t width) {
  std::string out = Cut(s, width);
  out.resize(width, ' ');
  return out;
}

constexpr std::size_t kFieldMax = 255;

// Date, address, account and name joined by tabs with none at either end; callers add each further
// field behind its own tab.
std::string ActorFields(const std::string& date, const SLogActor& a) {
  return Cut(date, kLogDateMax) + '\t' + Cut(a.address, kLogAddressMax) + '\t' + Cut(a.account, kLogSessionTextMax) +
         '\t' + Cut(a.name, kLogSessionTextMax);
}

}  // namespace

// The Uint8 cast keeps bytes of 128 and above, which a signed char would see as negative; only
// 0–31 and 127 become spaces.
std::string CleanLogText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (Uint8(c) < 32 || Uint8(c) == 127) c = ' ';
  return out;
}

void CMyLogText::Append(std::string_view line) {
  // Past kLogWindowMax the whole text is dropped at once before the next line, bounding its size
  // at the cost of every earlier line.
  if (text_.size() > kLogWindowMax) text_.clear();
  if (!text_.empty()) text_ += '\r';
  text_.append(line);
}

CMyServerLog::CMyServerLog(std::string folder, Uint32 options) : folder_(std::move(folder)), options_(options) {}

// If the formatted date does not fit the 128-byte buffer, strftime returns 0 and the result is
// empty.
std::string CMyServerLog::LocalDateText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}

std::string CMyServerLog::Date() const { return Cut(date_ ? date_() : LocalDateText(), kLogDateMax); }

std::string CMyServerLog::FormatLine(std::string_view subject, std::string_view text) const {
  // Date in a 21-byte column and subject in an 18-byte column, each followed by a space; the text
  // is cleaned but not cut.
  return PadCut(Date(), 21) + ' ' + PadCut(subject, 18) + ' ' + CleanLogText(text);
}

void CMyServerLog::Line(std::string_view subject, std::string_view text) {
  // Without a hook the line is not even formatted.
  if (hook_) hook_(FormatLine(subject, text));
}

void CMyServerLog::Append(std::string_view file, std::string_view header, std::string record) {
  // An overlong record is cut to kLogRecordMax - 1 bytes plus '\r', so it is exactly kLogRecordMax
  // long and still ends like every other record.
  if (record.size() > kLogRecordMax) {
    record.resize(kLogRecordMax - 1);
    record += '\r';
  }
  diskio::AppendWithHeader(diskio::Join(folder_, file), header, record);
}

void CMyServerLog::DownloadLog(const SLogActor& actor, std::string_view fileName) {
  // Each category log returns silently when its option bit is off.
  if (!(options_ & optLogDownloads)) return;
  Append(kDownloadLogName, kTransferLogHeader, ActorFields(Date(), actor) + '\t' + Cut(fileName, kFieldMax) + '\r');
}

void CMyServerLog::UploadLog(const SLogActor& actor, std::string_view fileName) {
  if (!(options_ & optLogUploads)) return;
  Append(kUploadLogName, kTransferLogHeader, ActorFields(Date(), actor) + '\t' + Cut(fileName, kFieldMax) + '\r');
}

void CMyServerLog::ConnectLog(const SLogActor& actor) {
  if (!(options_ & optLogConnects)) return;
  Append(kConnectLogName, kConnectLogHeader, ActorFields(Date(), actor) + '\r');
}

void CMyServerLog::AccountLog(const SLogActor& actor, std::string_view action, std::string_view affectedLogin) {
  if (!(options_ & optLogAccounts)) return;
  Append(kAccountLogName, kAccountLogHeader,
         ActorFields(Date(), actor) + '\t' + Cut(action, kFieldMax) + '\t' + Cut(affectedLogin, kFieldMax) + '\r');
}

void CMyServerLog::ErrorLog(std::string_view description, std::string_view idText) {
  // Takes no header and checks no option; its date column is 22 bytes, one wider than in
  // FormatLine.
  Append(kErrorLogName, {},
         PadCut(Date(), 22) + ' ' + Cut(description, kLogDescriptionMax) + " (" + Cut(idText, kLogIdTextMax) + ")\r");
}

CMyServerLog::LineHook StderrLogHook() {
  // Flushes after each line so that output appears at once.
  return [](std::string_view line) {
    std::cerr << line << '\n';
    std::cerr.flush();
  };
}

}  // namespace cv
