/*
 * Parses "[user:password@]host[:port]" proxy text and firewall address records into SSocksProxy,
 * and runs the client side of a SOCKS5 handshake as a byte-level state machine. The constructor
 * queues the greeting. Feed collects each answer into in_ until need_ bytes are present, then
 * dispatches on state_: method choice, then the optional login reply, then the connect reply. Each
 * step appends its next request to output_, which the caller drains with TakeOutput after every
 * Feed. Fail records an SError, drops pending output and makes Wanted() return 0, which ends the
 * exchange.
 */
#include "framework/src/socks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "framework/transport.h"

namespace cv {

namespace {

constexpr Uint8 kVersion = 5;
constexpr Uint8 kLoginVersion = 1;
constexpr Uint8 kMethodNone = 0x00;
constexpr Uint8 kMethodLogin = 0x02;
constexpr Uint8 kNoAcceptableMethod = 0xFF;
constexpr Uint8 kCommandConnect = 1;
constexpr Uint8 kTypeIPv4 = 1;
constexpr Uint8 kTypeDomain = 3;
constexpr Uint8 kTypeIPv6 = 4;
constexpr Uint8 kLastKnownReply = 8;

// Only 1 to 5 ASCII digits pass, so signs and spaces are refused and value stays at most 99999.
// Then 0 and anything above 65535, such as "70000", are rejected; "080" gives 80.
bool ParsePort(std::string_view digits, Uint16& port) {
  if (digits.empty() || digits.size() > 5) return false;
  Uint32 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + Uint32(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = Uint16(value);
  return true;
}

}  // namespace

bool ParseSocksProxy(std::string_view text, Uint16 defaultPort, SSocksProxy& out) {
  SSocksProxy p;
  // A port found in the text later overwrites this default.
  p.port = defaultPort ? defaultPort : kDefaultSocksPort;
  // The host part never holds "@", a password may: the last one ends the login.
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view login = text.substr(0, at);
    text.remove_prefix(at + 1);
    // The user ends at the first colon, so "bob:a:b@h" gives user "bob" and password "a:b". A
    // missing colon or an empty user makes the text invalid.
    const std::size_t colon = login.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    p.user = std::string(login.substr(0, colon));
    p.password = std::string(login.substr(colon + 1));
    if (p.user.size() > 255 || p.password.size() > 255) return false;
    p.login = true;
  }
  // Only one colon may remain: "h:1:2" fails because "1:2" is not all digits.
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (!ParsePort(text.substr(colon + 1), p.port)) return false;
    text = text.substr(0, colon);
  }
  if (text.empty() || text.size() > 255) return false;
  p.host = std::string(text);
  out = std::move(p);
  return true;
}

SSocksProxy FirewallProxy(const void* record, Uint32 size) {
  std::string text;
  Uint16 type = 0, defaultPort = 0;
  const auto* p = static_cast<const Uint8*>(record);
  if (record && size >= 5) {
    std::memcpy(&type, p, 2);
    std::memcpy(&defaultPort, p + 2, 2);
  }
  if (type == kAddressInternet && size >= 12) {
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", p[4], p[5], p[6], p[7]);
    text = dotted;
  } else if (type == kAddressInternetName && size >= 5u + p[4]) {
    text.assign(reinterpret_cast<const char*>(p + 5), p[4]);
  } else {
    UError::Raise(errClassNetwork, errBadAddress);
  }
  SSocksProxy proxy;
  if (!ParseSocksProxy(text, defaultPort, proxy)) {
    // The alert names the host part only: a password has no place on the screen.
    SError e(errClassNetwork, errProxyBadAddress);
    // Without an "@", rfind gives npos and npos + 1 wraps to 0, so the whole text is shown.
    e.SetArgument(std::string_view(text).substr(text.rfind('@') + 1));
    throw e;
  }
  return proxy;
}

CSocksExchange::CSocksExchange(const SSocksProxy& proxy, std::string_view targetHost, Uint16 targetPort)
    : proxy_(proxy), target_(targetHost.substr(0, 255)), targetPort_(targetPort) {
  // With a login, both no-auth and user/password are offered, and the proxy may choose either.
  AppendU8(output_, kVersion);
  if (proxy_.login) {
    AppendU8(output_, 2);
    AppendU8(output_, kMethodNone);
    AppendU8(output_, kMethodLogin);
  } else {
    AppendU8(output_, 1);
    AppendU8(output_, kMethodNone);
  }
}

Bytes CSocksExchange::TakeOutput() { return std::exchange(output_, Bytes()); }

std::size_t CSocksExchange::Wanted() const {
  if (state_ == EState::done || state_ == EState::failed) return 0;
  return need_ - have_;
}

std::size_t CSocksExchange::Feed(const Uint8* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && Wanted() > 0) {
    const std::size_t n = std::min(size - used, Wanted());
    std::memcpy(in_ + have_, data + used, n);
    have_ += n;
    used += n;
    // A partial answer waits for the next Feed. After a step raises need_ (reply: 4, then 5, then
    // the total), the loop takes the rest from the same data.
    if (have_ < need_) break;
    switch (state_) {
      case EState::method:
        TakeMethod();
        break;
      case EState::login:
        TakeLoginReply();
        break;
      case EState::reply:
        if (ReplyComplete()) state_ = EState::done;
        break;
      default:
        break;
    }
  }
  return used;
}

void CSocksExchange::TakeMethod() {
  const Uint8 method = in_[1];
  if (in_[0] != kVersion) return Fail(errProxyGarbage, proxy_.host);
  // 0xFF after offering only no-auth means the proxy demands a login.
  if (method == kNoAcceptableMethod) return Fail(proxy_.login ? errProxyNoMethod : errProxyWantsLogin, proxy_.host);
  // Only what the greeting offered may be chosen.
  if (method != kMethodNone && !(method == kMethodLogin && proxy_.login)) return Fail(errProxyGarbage, proxy_.host);
  have_ = 0;
  // The login reply is two bytes, version and status; SendRequest sets its own need_.
  need_ = 2;
  if (method == kMethodLogin) {
    AppendU8(output_, kLoginVersion);
    // These casts cannot truncate, because ParseSocksProxy refused fields longer than 255 bytes.
    AppendU8(output_, Uint8(proxy_.user.size()));
    AppendBytes(output_, proxy_.user.data(), proxy_.user.size());
    AppendU8(output_, Uint8(proxy_.password.size()));
    AppendBytes(output_, proxy_.password.data(), proxy_.password.size());
    state_ = EState::login;
    return;
  }
  SendRequest();
}

void CSocksExchange::SendRequest() {
  state_ = EState::reply;
  have_ = 0;
  AppendU8(output_, kVersion);
  AppendU8(output_, kCommandConnect);
  AppendU8(output_, 0);
  in_addr a{};
  // Only a dotted IPv4 target is sent as four address bytes. Any other text, including IPv6 text,
  // goes as a name for the proxy to resolve.
  if (::inet_pton(AF_INET, target_.c_str(), &a) == 1) {
    AppendU8(output_, kTypeIPv4);
    AppendBytes(output_, &a, 4);
  } else {
    AppendU8(output_, kTypeDomain);
    AppendU8(output_, Uint8(target_.size()));
    AppendBytes(output_, target_.data(), target_.size());
  }
  AppendU16(output_, targetPort_);
  need_ = 4;  // then the rest, once the address type is known
}

void CSocksExchange::TakeLoginReply() {
  // Some proxies answer the login with the SOCKS version instead of the login version.
  if (in_[0] != kLoginVersion && in_[0] != kVersion) return Fail(errProxyGarbage, proxy_.host);
  if (in_[1] != 0) return Fail(errProxyLoginRefused, proxy_.host);
  SendRequest();
}

bool CSocksExchange::ReplyComplete() {
  if (in_[0] != kVersion) {
    Fail(errProxyGarbage, proxy_.host);
    return false;
  }
  if (const Uint8 code = in_[1]; code != 0) {
    // Codes 1..8 map to errProxyReplyBase + code, and anything higher maps to base + 9 (0x42 gives
    // base + 9). The target is named because the reply is about reaching it.
    Fail(Int16(errProxyReplyBase + (code <= kLastKnownReply ? code : 9)), target_);
    return false;
  }
  std::size_t total;
  // A reply is a 4-byte header, the address and a 2-byte port. For example, a domain of length 11
  // makes 4 + 1 + 11 + 2 = 18 bytes, and the largest possible reply, 262 bytes, fills in_.
  switch (in_[3]) {
    case kTypeIPv4:
      total = 4 + 4 + 2;
      break;
    case kTypeIPv6:
      total = 4 + 16 + 2;
      break;
    case kTypeDomain:
      if (have_ < 5) {
        need_ = 5;
        return false;
      }
      total = 4 + 1 + in_[4] + 2;
      break;
    default:
      Fail(errProxyGarbage, proxy_.host);
      return false;
  }
  if (have_ < total) {
    need_ = total;
    return false;
  }
  return true;
}

void CSocksExchange::Fail(Int16 id, std::string_view argument) {
  error_ = SError(errClassNetwork, id);
  error_.SetArgument(argument);
  state_ = EState::failed;
  // Clearing the output keeps anything queued from reaching the proxy after a failure.
  output_.clear();
}

void CSocksExchange::ProxyClosed() {
  // Once the exchange is done or failed, a close leaves it unchanged, so any earlier error stands.
  if (state_ != EState::done && state_ != EState::failed) Fail(errProxyClosed, proxy_.host);
}

// Builds the error without touching the exchange's state.
SError CSocksExchange::ProxyError(Int16 id, Int32 systemCode) const {
  SError e(errClassNetwork, id);
  e.systemCode = systemCode;
  e.SetArgument(proxy_.host);
  return e;
}

}  // namespace cv
