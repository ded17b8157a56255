// The server side of the SOCKS5 handshake (RFC 1928, with RFC 1929
// username/password), without I/O: the caller reads exactly need() bytes,
// feeds them, writes the reply the step carries, and goes on until the step
// finishes the handshake or fails it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/inbound_auth.hpp"
#include "protocol/socks5/address.hpp"

namespace vesk::protocol::socks5 {

// Success, bound to 0.0.0.0:0: the CONNECT reply, sent before the dial.
inline constexpr std::array<std::uint8_t, 10> kConnectSucceeded = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
// REP 0x07, command not supported.
inline constexpr std::array<std::uint8_t, 10> kCommandNotSupported = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// The longest reply a handshake step writes.
inline constexpr std::size_t kMaxStepReply = kCommandNotSupported.size();
using StepReply = boost::container::static_vector<std::uint8_t, kMaxStepReply>;

// A CONNECT whose success reply is still to be written.
struct ConnectRequest {
  std::optional<std::string> user;
  Socks5Addr destination;
};
// A UDP ASSOCIATE: the address and port the client says it will send from.
struct UdpAssociateRequest {
  std::optional<std::string> user;
  Socks5Addr requested;
};
// The handshake failed with this text (after writing the step's reply).
struct HandshakeFailed {
  std::string text;
};
struct NeedMore {};

struct Step {
  // Written to the client before anything else happens; may be empty.
  StepReply reply;
  std::variant<NeedMore, ConnectRequest, UdpAssociateRequest, HandshakeFailed> outcome;
};

class ServerHandshake {
 public:
  // `users` is borrowed for the handshake's life: the logins this client must
  // present one of, or null when it needs none (the listener's policy).
  explicit ServerHandshake(const common::InboundUsers* users) : users_(users) {}

  // need: how many bytes the next feed takes; never 0 before the handshake
  // ends, 0 after.
  std::size_t need() const noexcept { return need_; }

  // feed takes need() bytes; fewer fail the handshake, more are not read.
  Step feed(std::span<const std::uint8_t> bytes);

 private:
  enum class State : std::uint8_t {
    Greeting, Methods, AuthVersion, UserLen, User, PassLen, Pass, RequestHead, DomainLen, Address, Done,
  };
  Step choose_method(std::span<const std::uint8_t> methods);
  Step check_credentials();
  Step after_user_len(std::uint8_t len);
  Step after_pass_len(std::uint8_t len);
  Step finish_request();
  Step expect(State state, std::size_t n, StepReply reply = {});
  Step fail(std::string text, StepReply reply = {});

  const common::InboundUsers* users_;
  State state_ = State::Greeting;
  std::size_t need_ = 2;
  std::optional<std::string> user_;
  std::string user_bytes_;
  std::string pass_bytes_;
  std::uint8_t cmd_ = 0;
  std::uint8_t atyp_ = 0;
  // The address bytes after ATYP, as the shared codec reads them.
  std::vector<std::uint8_t> address_;
};

}  // namespace vesk::protocol::socks5
