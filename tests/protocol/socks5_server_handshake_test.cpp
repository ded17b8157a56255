/*
 * Drives the server side of the SOCKS5 handshake as a pure state machine: the engine says how many
 * bytes it needs, is fed that many, and answers with a reply to write and an outcome. The table
 * test concatenates client messages, runs them through drive() and compares the bytes written, the
 * final outcome as text and the number of bytes consumed. Two further tests run the same
 * need-and-feed loop by hand, one with fields of the greatest length and one that cuts a step
 * short by a byte. A finished or failed engine must report a need of zero, which is also what ends
 * those loops.
 */
#include "protocol/socks5/server_handshake.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::protocol::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Whether the client must log in (as alice, password secret).
enum class Auth { None, Users };

// Handed to the engine by address, so it has to outlive each handshake that uses it; a constant at
// namespace scope does.
const common::InboundUsers kAlice{{"alice", "secret"}};

// Takes the left operand by value and appends to that copy, so a chain such as kNoAuthGreeting +
// kConnectV4 leaves the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 1929 request.
Bytes auth_request(const Bytes& user, const Bytes& pass) {
  // Each length is cast to one byte, so a field must not exceed 255 bytes or its prefix would
  // wrap. For alice and secret the result is 01 05 "alice" 06 "secret", 14 bytes. The lengths are
  // not checked against UTF-8 or emptiness, which lets the table send malformed and empty fields.
  return Bytes{0x01, static_cast<std::uint8_t>(user.size())} + user + Bytes{static_cast<std::uint8_t>(pass.size())} +
         pass;
}

const Bytes kNoAuthGreeting{0x05, 0x01, 0x00};
const Bytes kUserPassGreeting{0x05, 0x01, 0x02};
const Bytes kConnectV4{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50};
const Bytes kChoseNoAuth{0x05, 0x00};
const Bytes kChoseUserPass{0x05, 0x02};
const Bytes kNoAcceptable{0x05, 0xFF};
const Bytes kAuthOk{0x01, 0x00};
const Bytes kAuthFailed{0x01, 0x01};
// Copied into a vector so that it can be joined to the other replies with operator+.
const Bytes kNotSupported(kCommandNotSupported.begin(), kCommandNotSupported.end());

// Gives host:port for both kinds of address. An IPv6 address is bracketed by its own to_string,
// while a domain is printed exactly as received, so an empty one with port 80 becomes ":80".
std::string describe_addr(const Socks5Addr& a) {
  if (const auto* sa = std::get_if<common::SocketAddr>(&a)) return sa->to_string();
  const auto& d = std::get<Socks5Domain>(a);
  return fmt::format("{}:{}", d.host, d.port);
}

// Reduces an outcome to one line that a table row can state. A missing user prints as "-", which
// keeps it apart from an empty name, and a failure is its bare text. The fallback stands for an
// outcome that is not final yet.
std::string describe(const Step& step) {
  if (const auto* c = std::get_if<ConnectRequest>(&step.outcome))
    return fmt::format("connect {} user={}", describe_addr(c->destination), c->user.value_or("-"));
  if (const auto* u = std::get_if<UdpAssociateRequest>(&step.outcome))
    return fmt::format("udp {} user={}", describe_addr(u->requested), u->user.value_or("-"));
  if (const auto* f = std::get_if<HandshakeFailed>(&step.outcome)) return f->text;
  return "need more";
}

// One scripted conversation. The client bytes of a row that ends in an outcome must stop exactly
// where the engine stops reading, because the test also checks that nothing is left over.
struct Row {
  const char* name;
  Auth auth;
  Bytes client;
  Bytes server;     // everything the handshake writes, failure replies included
  std::string end;  // describe() of the outcome, or "early eof"
};

// Feeds the client's bytes in the sizes the engine asks for; running out
// before an outcome is what the socket adapter reports as "early eof".
struct Driven {
  Bytes written;
  std::string end;
  std::size_t consumed = 0;
};
// Runs one row to its end. Auth::None passes a null user table, which is how the engine is told
// that no login is needed. Replies are collected from each step, the last one included, so a
// refusal sent together with a failure is compared too.
Driven drive(const Row& row) {
  ServerHandshake hs(row.auth == Auth::None ? nullptr : &kAlice);
  Driven run;
  for (;;) {
    // Asked again on each turn, since a length byte just read decides the size of the next piece.
    const std::size_t n = hs.need();
    EXPECT_GT(n, 0u);
    // Checked before feeding, because subspan with a count beyond the end is undefined. The bytes
    // that remain are not consumed.
    if (run.consumed + n > row.client.size()) {
      run.end = "early eof";
      return run;
    }
    Step step = hs.feed(std::span<const std::uint8_t>(row.client).subspan(run.consumed, n));
    run.consumed += n;
    run.written.insert(run.written.end(), step.reply.begin(), step.reply.end());
    // The outcome is final, so the engine must ask for nothing more, after a failure as well as
    // after a success.
    if (!std::holds_alternative<NeedMore>(step.outcome)) {
      EXPECT_EQ(hs.need(), 0u);
      run.end = describe(step);
      return run;
    }
  }
}

TEST(Socks5ServerHandshake, Table) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the pair is
  // invalid.
  const Bytes bad_utf8{0xC3, 0x28};
  // The rows pin the order of checks as well as the results. In "every field is read before any
  // check" the user name is already invalid, yet the password announces 5 bytes and brings 2, so
  // the end is "early eof" and not an encoding error. Likewise command 9 with an invalid domain
  // reports the domain and writes no command reply, while command 9 with a whole address gets that
  // reply.
  const Row rows[] = {
      {"no auth, CONNECT to IPv4", Auth::None, kNoAuthGreeting + kConnectV4, kChoseNoAuth,
       "connect 127.0.0.1:80 user=-"},
      {"no login needed, both methods offered", Auth::None, Bytes{0x05, 0x02, 0x00, 0x02} + kConnectV4,
       kChoseNoAuth, "connect 127.0.0.1:80 user=-"},
      {"no login needed, only user/pass offered", Auth::None, kUserPassGreeting, kNoAcceptable,
       "client does not support no-auth SOCKS5"},
      {"NMETHODS 0", Auth::None, Bytes{0x05, 0x00}, kNoAcceptable,
       "client does not support no-auth SOCKS5"},
      {"SOCKS4 greeting gets no reply", Auth::None, Bytes{0x04, 0x01}, {},
       "invalid SOCKS version"},
      {"users configured, only no-auth offered", Auth::Users, kNoAuthGreeting, kNoAcceptable,
       "client does not support username/password auth"},
      {"good credentials", Auth::Users,
       kUserPassGreeting + auth_request(text("alice"), text("secret")) + kConnectV4, kChoseUserPass + kAuthOk,
       "connect 127.0.0.1:80 user=alice"},
      {"wrong password", Auth::Users, kUserPassGreeting + auth_request(text("alice"), text("guess")),
       kChoseUserPass + kAuthFailed, "SOCKS5 auth failed for user alice"},
      {"unknown user, empty password", Auth::Users, kUserPassGreeting + auth_request(text("bob"), {}),
       kChoseUserPass + kAuthFailed, "SOCKS5 auth failed for user bob"},
      {"empty user name", Auth::Users, kUserPassGreeting + auth_request({}, text("secret")),
       kChoseUserPass + kAuthFailed, "SOCKS5 auth failed for user "},
      {"user name is escaped in the text", Auth::Users,
       kUserPassGreeting + auth_request(text("a\nb\x1b"), text("x")), kChoseUserPass + kAuthFailed,
       "SOCKS5 auth failed for user a\\nb\\x1b"},
      {"user name checked first", Auth::Users, kUserPassGreeting + auth_request(bad_utf8, bad_utf8),
       kChoseUserPass + kAuthFailed, "invalid SOCKS5 username encoding"},
      {"password encoding", Auth::Users, kUserPassGreeting + auth_request(text("alice"), bad_utf8),
       kChoseUserPass + kAuthFailed, "invalid SOCKS5 password encoding"},
      {"every field is read before any check", Auth::Users,
       kUserPassGreeting + Bytes{0x01, 0x02, 0xC3, 0x28, 0x05, 's', 'e'}, kChoseUserPass, "early eof"},
      {"sub-negotiation version", Auth::Users, kUserPassGreeting + Bytes{0x05},
       kChoseUserPass, "invalid auth sub-negotiation version"},
      {"request version", Auth::None, kNoAuthGreeting + Bytes{0x04, 0x01, 0x00, 0x01}, kChoseNoAuth,
       "invalid SOCKS version in request"},
      {"address type 2", Auth::None, kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x02}, kChoseNoAuth,
       "unsupported address type: 2"},
      {"domain that is not UTF-8", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x02, 0xC3, 0x28, 0x01, 0xBB}, kChoseNoAuth,
       "invalid domain name encoding"},
      {"BIND", Auth::None, kNoAuthGreeting + Bytes{0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0x00, 0x50},
       kChoseNoAuth + kNotSupported, "unsupported SOCKS5 command: 2"},
      {"the address is read before the command is looked at", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x09, 0x00, 0x03, 0x02, 0xC3, 0x28, 0x00, 0x50}, kChoseNoAuth,
       "invalid domain name encoding"},
      {"unknown command after a whole address", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x09, 0x00, 0x03, 0x01, 'a', 0x00, 0x50}, kChoseNoAuth + kNotSupported,
       "unsupported SOCKS5 command: 9"},
      {"CONNECT to IPv6", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01,
                               0xBB},
       kChoseNoAuth, "connect [2001:db8::1]:443 user=-"},
      {"CONNECT to a domain keeps its case here", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x07} + text("Example") + Bytes{0x00, 0x50}, kChoseNoAuth,
       "connect Example:80 user=-"},
      {"CONNECT to an empty domain", Auth::None,
       kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}, kChoseNoAuth, "connect :80 user=-"},
      {"UDP ASSOCIATE 0.0.0.0:0 with credentials", Auth::Users,
       kUserPassGreeting + auth_request(text("alice"), text("secret")) +
           Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       kChoseUserPass + kAuthOk, "udp 0.0.0.0:0 user=alice"},
      {"greeting cut short", Auth::None, Bytes{0x05}, {}, "early eof"},
      {"port cut short", Auth::None, kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0x00},
       kChoseNoAuth, "early eof"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Driven run = drive(row);
    EXPECT_EQ(run.written, row.server);
    EXPECT_EQ(run.end, row.end);
    // After an early end some client bytes may remain unfed. In the other rows equality shows that
    // the engine stopped at the right byte: a wrong sub-negotiation version, for example, is
    // refused after that single byte.
    if (row.end != "early eof") {
      EXPECT_EQ(run.consumed, row.client.size());
    }
  }
}

// Takes the one-byte length fields to their limit in a single handshake: 3 greeting bytes, 513 for
// the login, 5 up to the domain length, 255 for the domain and 2 for the port make 778. A length
// handled as a signed byte would break here.
TEST(Socks5ServerHandshake, LongestNameAndCredentials) {
  const std::string name(255, 'n');
  const std::string password(255, 'p');
  // The engine gets a pointer to this table, so it is declared before the engine and destroyed
  // after it.
  const common::InboundUsers users{{name, password}};
  const Row row{"255-byte user, password and domain", Auth::Users,
                kUserPassGreeting + auth_request(text(name), text(password)) + Bytes{0x05, 0x01, 0x00, 0x03, 0xFF} +
                    text(std::string(255, 'D')) + Bytes{0x01, 0xBB},
                {}, {}};
  ServerHandshake hs(&users);
  std::size_t pos = 0;
  // Declared outside the loop so that the last step, which carries the outcome, is still there to
  // be described.
  Step step;
  while (hs.need() > 0) {
    // Stops the test before subspan could run past the end if the engine asks for too much.
    ASSERT_LE(pos + hs.need(), row.client.size());
    const std::size_t n = hs.need();
    step = hs.feed(std::span<const std::uint8_t>(row.client).subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(pos, row.client.size());
  EXPECT_EQ(describe(step), fmt::format("connect {}:443 user={}", std::string(255, 'D'), name));
}


// Fewer bytes than need() at any step fail the handshake; nothing past the
// given bytes is read.
TEST(Socks5ServerHandshake, ShortFeedFailsAtEveryStep) {
  const Bytes client = kUserPassGreeting + auth_request(text("alice"), text("secret")) +
                       Bytes{0x05, 0x01, 0x00, 0x03, 0x04} + text("host") + Bytes{0x00, 0x50};
  // Each round uses a new engine, replays step_index full steps and then cuts the next one short.
  // There is no bound in the loop header: the round whose replay completes the handshake finds a
  // need of zero and breaks.
  for (std::size_t step_index = 0;; ++step_index) {
    SCOPED_TRACE(step_index);
    ServerHandshake hs(&kAlice);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < step_index && hs.need() > 0; ++i) {
      const std::size_t n = hs.need();
      (void)hs.feed(std::span<const std::uint8_t>(client).subspan(pos, n));
      pos += n;
    }
    if (hs.need() == 0) break;
    const std::size_t n = hs.need();
    // A separate vector of n - 1 bytes, empty when n is 1. With a view into client the missing
    // byte would still lie just behind the span, and reading too far could go unnoticed.
    const Bytes short_copy(client.begin() + static_cast<std::ptrdiff_t>(pos),
                           client.begin() + static_cast<std::ptrdiff_t>(pos + n - 1));
    EXPECT_EQ(describe(hs.feed(short_copy)), "SOCKS5 handshake step short of bytes");
    EXPECT_EQ(hs.need(), 0u);
  }
}

}  // namespace
}  // namespace vesk::protocol::socks5
