// The client side of a SOCKS5 exchange (RFC 1928, with the user name and password login
// of RFC 1929), as a state machine over bytes: no socket, no loop, so that it can be fed
// in pieces of any size by the transport, the tests and the fuzzer.
//
// The exchange asks for exactly as many bytes as the current answer still needs
// (Wanted), so a reader that never reads more leaves whatever the proxy sent after its
// final reply in the socket, for the stream above.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/errors.h"
#include "framework/transport.h"
#include "framework/types.h"

namespace cv {

inline constexpr Uint16 kDefaultSocksPort = 1080;


// The firewall text "[user:password@]host[:port]", taken apart.
struct SSocksProxy {
  std::string host;
  Uint16 port = kDefaultSocksPort;
  bool login = false;  // user and password were given
  std::string user, password;
};

// False for an empty host, a bad port, a user or password longer than 255 bytes or an
// empty user. A port in the text wins over defaultPort (0 means kDefaultSocksPort).
bool ParseSocksProxy(std::string_view text, Uint16 defaultPort, SSocksProxy& out);

// The proxy that a firewall record names: an SInternetNameAddress whose text may carry a
// login and a port (the record's port is then only the default), or an SInternetAddress.
// Raises (8, 101) for an unusable record and errProxyBadAddress for unusable text.
SSocksProxy FirewallProxy(const void* record, Uint32 size);

class CSocksExchange {
 public:
  enum class EState { method, login, reply, done, failed };

  // The target is a dotted IPv4 address (asked for as an address) or a host name (for
  // the proxy to resolve); targetHost is cut to 255 bytes.
  CSocksExchange(const SSocksProxy& proxy, std::string_view targetHost, Uint16 targetPort);

  // What to send to the proxy now: the greeting at first, later the login and the
  // connect request. Taking it leaves nothing until the next Feed.
  Bytes TakeOutput();
  // How many bytes of the proxy's answer the exchange still needs before it can say
  // more; 0 once done or failed.
  std::size_t Wanted() const;
  // Takes at most Wanted() bytes from data; returns how many it used.
  std::size_t Feed(const Uint8* data, std::size_t size);

  EState State() const { return state_; }
  bool Done() const { return state_ == EState::done; }
  bool Failed() const { return state_ == EState::failed; }
  // Why it failed; (0, 0) while it has not.
  const SError& Error() const { return error_; }

  // The error for a proxy that closed the connection before the exchange ended.
  void ProxyClosed();
  // An error about the proxy itself (not found, not running, stalled), naming it.
  SError ProxyError(Int16 id, Int32 systemCode = 0) const;

 private:
  void Fail(Int16 id, std::string_view argument);
  void TakeMethod();
  void TakeLoginReply();
  void SendRequest();
  // True once the reply's length is known and all of it has arrived.
  bool ReplyComplete();

  SSocksProxy proxy_;
  std::string target_;
  Uint16 targetPort_;
  EState state_ = EState::method;
  Bytes output_;
  // The answer being collected: at most 4 + 1 + 255 + 2 bytes (a domain-name reply).
  Uint8 in_[262] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  SError error_{0, 0};
};

}  // namespace cv
