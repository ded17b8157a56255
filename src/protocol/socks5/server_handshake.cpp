/*
 * Runs the server's half of the SOCKS5 handshake as a state machine that the caller drives with
 * byte blocks. Each feed consumes the block the current state asked for, then either sets the next
 * state and its size through expect, or ends the handshake through fail or finish_request. The
 * path goes from the greeting to the method choice, through the login states when users are
 * configured, and on to the request and its address. Lengths arrive in one feed and size the next,
 * while names, password and address bytes are kept in members between feeds.
 */
#include "protocol/socks5/server_handshake.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/inbound_auth.hpp"
#include "common/log/escape.hpp"
#include "common/utf8.hpp"

namespace vesk::protocol::socks5 {
namespace {

// ATYP 0x01 and 0x04: the address and the port.
constexpr std::size_t kIpv4AddressLen = 4 + 2;
constexpr std::size_t kIpv6AddressLen = 16 + 2;
constexpr std::size_t kPortLen = 2;
constexpr std::size_t kRequestHeadLen = 4;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool offers(std::span<const std::uint8_t> methods, std::uint8_t method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

// Moves to `state` and asks for `n` bytes. `n` must not be 0, since need() promises a non-zero
// size until the end; callers with an empty field skip its state instead.
Step ServerHandshake::expect(State state, std::size_t n, StepReply reply) {
  state_ = state;
  need_ = n;
  return Step{std::move(reply), NeedMore{}};
}

// Ends the handshake for good: need() becomes 0 and a later feed fails again. The password is
// dropped here too, so every failing path lets go of it.
Step ServerHandshake::fail(std::string text, StepReply reply) {
  state_ = State::Done;
  need_ = 0;
  pass_bytes_.clear();
  return Step{std::move(reply), HandshakeFailed{std::move(text)}};
}

Step ServerHandshake::feed(std::span<const std::uint8_t> bytes) {
  // Every step reads through the checked reader: a caller that feeds fewer
  // bytes than need() fails the handshake instead of reading past them.
  common::ByteReader r(bytes.first(std::min(bytes.size(), need_)));
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  switch (state_) {
    case State::Greeting:
      if (!r.read_u8(a) || !r.read_u8(b)) break;
      if (a != kSocks5Version) return fail("invalid SOCKS version");
      // An empty method list would make the next step need 0 bytes, so it is judged at once, and
      // refused since it offers nothing.
      if (b == 0) return choose_method({});
      return expect(State::Methods, b);
    case State::Methods:
      // `need_` still holds the size this state asked for, and the reader was cut to at most that,
      // so the test catches a short feed. It must come before expect changes `need_`.
      if (r.remaining() < need_) break;
      return choose_method(r.take_rest());
    case State::AuthVersion:
      if (!r.read_u8(a)) break;
      if (a != kSocks5AuthVersion) return fail("invalid auth sub-negotiation version");
      return expect(State::UserLen, 1);
    case State::UserLen:
      if (!r.read_u8(a)) break;
      return after_user_len(a);
    case State::User:
      if (r.remaining() < need_) break;
      user_bytes_.assign(as_text(r.take_rest()));
      return expect(State::PassLen, 1);
    case State::PassLen:
      if (!r.read_u8(a)) break;
      return after_pass_len(a);
    case State::Pass:
      if (r.remaining() < need_) break;
      pass_bytes_.assign(as_text(r.take_rest()));
      return check_credentials();
    case State::RequestHead:
      // Reads VER, CMD, RSV and ATYP in wire order, skipping RSV unchecked. CMD and ATYP go into
      // members because they are used only once the address has arrived in a later feed.
      if (!r.read_u8(a) || !r.read_u8(cmd_) || !r.skip(1) || !r.read_u8(atyp_)) break;
      if (a != kSocks5Version) return fail("invalid SOCKS version in request");
      switch (atyp_) {
        case kSocks5AtypIpv4: return expect(State::Address, kIpv4AddressLen);
        case kSocks5AtypIpv6: return expect(State::Address, kIpv6AddressLen);
        case kSocks5AtypDomain: return expect(State::DomainLen, 1);
        default: return fail(fmt::format("unsupported address type: {}", atyp_));
      }
    case State::DomainLen:
      if (!r.read_u8(a)) break;
      // The length byte is kept at the front because the shared codec reads it again. For "relay"
      // it is 5, the next step needs 5 + 2 = 7 bytes, and `address_` ends up 8 bytes long.
      address_.assign(1, a);
      return expect(State::Address, a + kPortLen);
    case State::Address:
      if (r.remaining() < need_) break;
      {
        const std::span<const std::uint8_t> rest = r.take_rest();
        // Appends, so a domain keeps its length byte; for an IP address `address_` is still empty
        // at this point.
        address_.insert(address_.end(), rest.begin(), rest.end());
      }
      return finish_request();
    case State::Done:
      return fail("SOCKS5 handshake already ended");
  }
  return fail("SOCKS5 handshake step short of bytes");
}

Step ServerHandshake::choose_method(std::span<const std::uint8_t> methods) {
  // A client that needs no login is held to the no-authentication method.
  if (users_ == nullptr) {
    if (offers(methods, kSocks5MethodNoAuth))
      return expect(State::RequestHead, kRequestHeadLen, {kSocks5Version, kSocks5MethodNoAuth});
    return fail("client does not support no-auth SOCKS5", {kSocks5Version, kSocks5MethodNoAcceptable});
  }
  // With logins configured, a client that offers only no-authentication is answered 05 FF and
  // refused.
  if (offers(methods, kSocks5MethodUserPass))
    return expect(State::AuthVersion, 1, {kSocks5Version, kSocks5MethodUserPass});
  return fail("client does not support username/password auth", {kSocks5Version, kSocks5MethodNoAcceptable});
}

Step ServerHandshake::after_user_len(std::uint8_t len) {
  // An empty username skips the User state and leaves `user_bytes_` empty; the credential check
  // decides whether that is acceptable.
  if (len == 0) return expect(State::PassLen, 1);
  return expect(State::User, len);
}

Step ServerHandshake::after_pass_len(std::uint8_t len) {
  // With no password bytes to wait for, the check runs now, and its reply goes out with this step.
  if (len == 0) return check_credentials();
  return expect(State::Pass, len);
}

// Runs once both fields are in, so an encoding error in the username is answered only after the
// password was read. `users_` is not null here: choose_method enters the login states only when
// there are users.
Step ServerHandshake::check_credentials() {
  // RFC 1929 status: 0x00 success, anything else failure.
  const StepReply rejected = {kSocks5AuthVersion, 0x01};
  if (!common::is_valid_utf8(user_bytes_)) return fail("invalid SOCKS5 username encoding", rejected);
  if (!common::is_valid_utf8(pass_bytes_)) return fail("invalid SOCKS5 password encoding", rejected);
  const bool accepted = common::check_inbound_credentials(*users_, user_bytes_, pass_bytes_);
  // Dropped as soon as it has been compared, before either outcome is built.
  pass_bytes_.clear();
  if (!accepted)
    return fail(fmt::format("SOCKS5 auth failed for user {}", common::log::escape_for_log(user_bytes_)), rejected);
  // Set only after a successful login, so `user_` stays empty for clients that needed none. The 01
  // 00 reply lets the client send its request.
  user_ = std::move(user_bytes_);
  return expect(State::RequestHead, kRequestHeadLen, {kSocks5AuthVersion, 0x00});
}

Step ServerHandshake::finish_request() {
  common::ByteReader r(address_);
  // `address_` starts just after ATYP, which is why the variant that takes the ATYP separately is
  // used.
  auto address = read_socks5_addr_of(atyp_, r);
  // The lengths were read to measure, so only the name's encoding can fail.
  if (!address) return fail("invalid domain name encoding");
  state_ = State::Done;
  need_ = 0;
  // The command is judged only now, after the address was read, so an unsupported one is refused
  // with the whole request consumed. CONNECT and UDP ASSOCIATE carry an empty reply, leaving the
  // answer to the caller.
  switch (cmd_) {
    case kSocks5CmdConnect: return Step{{}, ConnectRequest{std::move(user_), std::move(*address)}};
    case kSocks5CmdUdpAssociate: return Step{{}, UdpAssociateRequest{std::move(user_), std::move(*address)}};
    default:
      return fail(fmt::format("unsupported SOCKS5 command: {}", cmd_),
                  StepReply(kCommandNotSupported.begin(), kCommandNotSupported.end()));
  }
}

}  // namespace vesk::protocol::socks5
