// The small shared pieces of the protocol clients: transport-error mapping,
// the expected UDP peer and the bounded read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/outbound/expected_peer.hpp"
#include "common/outbound/transport_result.hpp"
#include "common/read_file_bounded.hpp"
#include "common/stream/prefixed_stream.hpp"

namespace vesk::common {
namespace {

TEST(TransportResultTest, IoStaysIoEverythingElseBecomesProxy) {
  // An I/O error keeps its kind and message, so callers can still tell a timeout from other
  // failures after the mapping.
  const auto timed_out = transport_error_to_proxy_error(
      TransportError::io(IoError(IoErrorKind::TimedOut, "tls: handshake timed out")));
  ASSERT_EQ(timed_out.kind(), ProxyErrorKind::Io);
  EXPECT_EQ(timed_out.io_error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out.io_error().message(), "tls: handshake timed out");

  // The error kind is folded into the text as a prefix, "tls handshake: ". to_string() then puts
  // "Proxy error: " in front of that, while text() does not.
  const auto tls = transport_error_to_proxy_error(TransportError::tls("certificate expired"));
  EXPECT_EQ(tls.kind(), ProxyErrorKind::Proxy);
  EXPECT_EQ(tls.text(), "tls handshake: certificate expired");
  EXPECT_EQ(tls.to_string(), "Proxy error: tls handshake: certificate expired");

  // The stream wraps a null inner stream, which is enough here because nothing reads from it; the
  // test just needs an object whose type it can recognise.
  auto ok = map_transport_result(BoxedStream(std::make_unique<PrefixedStream>(
      std::span<const std::uint8_t>(), BoxedStream())));
  ASSERT_TRUE(ok);
  // The cast succeeds only if the mapping passed the stream through without wrapping it in another
  // type.
  EXPECT_NE(dynamic_cast<PrefixedStream*>(ok->get()), nullptr);
  const auto bad = map_transport_result(std::unexpected(TransportError::config("abc")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid config: abc");
}

TEST(ExpectedPeerTest, Matching) {
  // The result is dereferenced without a check, so the source column of the table must hold valid
  // addresses with ports.
  const auto addr = [](std::string_view text) { return *parse_socket_addr(text); };
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    const char* source;
    bool matches;
  };
  // Brackets around an IPv6 host are stripped before parsing, and an IPv4 address equals its
  // mapped IPv6 form in either direction. A domain has no address to compare with, so the port
  // alone decides.
  const Case cases[] = {
      {"bracketed v6, same", "[2001:db8::1]", 8388, "[2001:db8::1]:8388", true},
      {"bracketed v6, other port", "[2001:db8::1]", 8388, "[2001:db8::1]:8389", false},
      {"bracketed v6, other address", "[2001:db8::1]", 8388, "[2001:db8::2]:8388", false},
      {"v4 vs mapped source", "192.0.2.7", 53, "[::ffff:192.0.2.7]:53", true},
      {"mapped vs v4 source", "::ffff:192.0.2.7", 53, "192.0.2.7:53", true},
      {"v4, other address", "192.0.2.7", 53, "192.0.2.8:53", false},
      {"domain, any address", "relay.example", 443, "198.51.100.1:443", true},
      {"domain, other port", "relay.example", 443, "198.51.100.1:444", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expected_peer_matches(expected_peer_from_host(c.host, c.port), addr(c.source)),
              c.matches);
  }
  // Brackets around something that is not an address don't make it one: the text is kept as a
  // domain, brackets included.
  const auto d = expected_peer_from_host("[not-an-ip]", 1);
  ASSERT_TRUE(std::holds_alternative<DomainPeer>(d.endpoint));
  EXPECT_EQ(std::get<DomainPeer>(d.endpoint).domain, "[not-an-ip]");
}

// Gives each test a scratch directory and a way to make files of an exact size.
class ReadFileBoundedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-read-bounded-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The size is also the file name, so asking for the same size twice rewrites the same file.
  std::filesystem::path file_of(std::size_t size) {
    const auto p = dir_ / std::to_string(size);
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is returned.
    std::ofstream(p, std::ios::binary) << std::string(size, 'k');
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadFileBoundedTest, SizesAroundTheCap) {
  // An empty file is a success with no bytes, and a file of exactly the default cap is still
  // accepted.
  for (const std::size_t size : {std::size_t{0}, std::size_t{8192}, std::size_t{8193},
                                 kMaxBoundedFileBytes}) {
    SCOPED_TRACE(size);
    const auto r = read_file_bounded(file_of(size));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), size);
  }
  // One byte over the cap gives an error, not a shortened result.
  const auto over = read_file_bounded(file_of(kMaxBoundedFileBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().message(), "file exceeds 1048576 bytes");
}

TEST_F(ReadFileBoundedTest, CallerChosenCap) {
  // A cap of 0 is a real limit, not "unlimited": the empty file passes and a one-byte file fails.
  // The message names the cap, not the file's size, so 6 bytes against 5 gives "file exceeds 5
  // bytes".
  for (const std::size_t cap : {std::size_t{0}, std::size_t{5}, std::size_t{20000}}) {
    SCOPED_TRACE(cap);
    const auto at = read_file_bounded(file_of(cap), cap);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(at->size(), cap);
    const auto over = read_file_bounded(file_of(cap + 1), cap);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), fmt::format("file exceeds {} bytes", cap));
  }
}

TEST_F(ReadFileBoundedTest, OpenErrorsComeBackUnchanged) {
  const auto missing = read_file_bounded(dir_ / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  // A directory is reported with the system's own code, unlike the other non-regular files in the
  // next test.
  const auto dir = read_file_bounded(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_code(), EISDIR);
}

// Nothing but a regular file is read: a FIFO without a writer would block
// the reading thread for good, a device reads forever or nothing at all.
TEST_F(ReadFileBoundedTest, RefusesWhatIsNotARegularFile) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& p : {fifo, std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    // The small cap shows that the file type is checked first: reading /dev/zero up to 16 bytes
    // would give the "exceeds" error instead.
    const auto r = read_file_bounded(p, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "not a regular file");
  }
  // Links are followed: a link to a regular file reads it.
  const auto target = file_of(3);
  std::filesystem::create_symlink(target, dir_ / "link");
  const auto linked = read_file_bounded(dir_ / "link");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->size(), 3u);
}

}  // namespace
}  // namespace vesk::common
