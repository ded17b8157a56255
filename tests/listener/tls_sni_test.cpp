/*
 * Checks two functions that look at the peeked first bytes of a connection: one pulls the server
 * name out of a TLS client hello, the other says whether the record still needs more bytes. Hellos
 * are built by hand, so that single fields can be bent, and once by BoringSSL. Malformed, cut or
 * foreign input must give nullopt, and a name that is found comes back in lower case.
 */
#include "listener/tls_sni.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_hello.hpp"

namespace vesk::listener {
namespace {

using test::HelloBends;
using test::hand_client_hello;
using Bytes = std::vector<std::uint8_t>;

std::optional<std::string> sni(const Bytes& b) { return extract_tls_server_name(b); }

TEST(TlsServerName, HandBuiltHellos) {
  struct Case {
    const char* name;
    std::string host;
    HelloBends bends;
    std::optional<std::string> want;
  };
  // A row bends at most one field and leaves the rest valid, so a nullopt can be tied to that
  // field. The UTF-8 literal is split after \xbc because the c that follows is a hex digit and
  // would be read as part of the escape.
  const Case cases[] = {
      {"plain", "example.com", {}, "example.com"},
      {"upper case is lowered", "WWW.Example.COM", {}, "www.example.com"},
      {"non-ASCII UTF-8 kept, ASCII lowered", "B\xc3\xbc" "cher.DE", {}, "b\xc3\xbc" "cher.de"},
      {"another name type before host_name", "a.example", {.other_name_type_first = true}, "a.example"},
      // The block ends at the handshake's end: a declared length past it is
      // clamped, and the extensions inside are still read.
      {"extensions length past handshake", "a.example", {.extensions_len = 100}, "a.example"},
      {"no server_name extension", "a.example", {.no_sni = true}, std::nullopt},
      {"empty host name", "", {}, std::nullopt},
      {"host name not UTF-8", "a\xff.example", {}, std::nullopt},
      {"name length past list", "a.example", {.sni_name_len = 1}, std::nullopt},
      {"list length past extension", "a.example", {.sni_list_len = 1}, std::nullopt},
      {"extension length past block", "a.example", {.sni_ext_len = 30}, std::nullopt},
      {"handshake length past record", "a.example", {.handshake_len = 1}, std::nullopt},
      {"record length past peeked bytes", "a.example", {.record_len = 1}, std::nullopt},
      {"session id past handshake", "a.example", {.session_id_len = 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sni(hand_client_hello(c.host, c.bends)), c.want);
  }
}

TEST(TlsServerName, CutAndForeignRecords) {
  const Bytes hello = hand_client_hello("example.com");
  // Every cut prefix: the record is incomplete, so nothing.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sni(Bytes(hello.begin(), hello.begin() + static_cast<long>(n))), std::nullopt);
  }
  // Record lengths 1 to 3 cannot hold the handshake header.
  for (std::uint8_t len : {1, 2, 3}) {
    SCOPED_TRACE(int(len));
    // Three body bytes follow the five-byte header, enough for lengths 1 to 3, so the record is
    // complete and is refused for its size, not for being cut.
    EXPECT_EQ(sni(Bytes{0x16, 0x03, 0x01, 0x00, len, 0x01, 0x00, 0x00}), std::nullopt);
  }
  // The lambdas change one byte of a valid hello: byte 0 is the record type, byte 5 the handshake
  // type right after the header. The short handshake has lengths that agree, 4 + 4 = 8, but lacks
  // room for version, random and session id length, 2 + 32 + 1 = 35.
  const struct {
    const char* name;
    Bytes bytes;
  } foreign[] = {
      {"record length 0", {0x16, 0x03, 0x01, 0x00, 0x00}},
      {"application data record", [&] { Bytes b = hello; b[0] = 0x17; return b; }()},
      {"server hello", [&] { Bytes b = hello; b[5] = 0x02; return b; }()},
      {"handshake shorter than 35", {0x16, 0x03, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04, 0x03, 0x03, 0, 0}},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(sni(f.bytes), std::nullopt);
  }
}

TEST(TlsServerName, OnlyTheFirstRecordCounts) {
  Bytes two = hand_client_hello("first.example");
  const Bytes second = hand_client_hello("second.example");
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(sni(two), "first.example");
}

TEST(TlsServerName, RealBoringSslHello) {
  EXPECT_EQ(sni(test::boringssl_client_hello("Real.Example.ORG")), "real.example.org");
}

TEST(TlsRecordPending, DecidesWhenToAnalyse) {
  const Bytes hello = hand_client_hello("example.com");
  const struct {
    const char* name;
    Bytes bytes;
    // True while more bytes could complete the record. Bytes that already rule out a handshake
    // give false at once, even when cut: the 0x17 row declares a 16-byte body and carries none.
    bool pending;
  } cases[] = {
      {"first byte only", {0x16}, true},
      {"header cut", {0x16, 0x03, 0x01, 0x00}, true},
      {"body one byte short", Bytes(hello.begin(), hello.end() - 1), true},
      {"whole record", hello, false},
      {"not a handshake record", {0x17, 0x03, 0x01, 0x00, 0x10}, false},
      {"second byte not 3", {0x16, 0x02}, false},
      {"HTTP", {'G', 'E', 'T'}, false},
      // A record that cannot fit the peek buffer is analysed once it is full.
      {"full buffer", [] { Bytes b(kSniffPeekBytes, 0); b[0] = 0x16; b[1] = 0x03; b[3] = 0x40; return b; }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls_record_pending(c.bytes), c.pending);
  }
}

}  // namespace
}  // namespace vesk::listener
