/*
 * Sends one DNS query as an HTTP/1.1 POST over TLS and checks the reply. doh_exchange connects,
 * writes head and body, then collects chunks in a DohReply until the server closes. Only then does
 * check_doh_reply split off the body and validate it against the query. Failures come back as
 * DnsClientError values: a malformed HTTP reply as an invalid response, a failed read or write as
 * kind Io.
 */
#include "dns/doh.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "common/utf8.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream_tls.hpp"
#include "protocol/http1/syntax.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

std::unexpected<DnsClientError> invalid(const char* text) {
  return std::unexpected(DnsClientError::invalid_response(text));
}

}  // namespace

std::string doh_request_head(std::string_view path, std::string_view server_name, std::size_t body_len) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vesk\r\nAccept: application/dns-message\r\n"
      "Content-Type: application/dns-message\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      path, server_name, body_len);
}

std::expected<void, DnsClientError> DohReply::append(std::span<const std::uint8_t> chunk) {
  // Comparing with the room left avoids overflow in a sum. A chunk that would exactly fill the cap
  // is refused too, so the stored size stays below kDohMaxReply and this subtraction cannot wrap.
  if (chunk.size() >= kDohMaxReply - bytes_.size()) return invalid("doh: response exceeds maximum size");
  const std::size_t need = bytes_.size() + chunk.size();
  // Grown by hand: the vector's own doubling could reserve past the cap.
  if (need > bytes_.capacity()) bytes_.reserve(std::min(std::max(need, 2 * bytes_.capacity()), kDohMaxReply));
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  return {};
}

std::expected<std::span<const std::uint8_t>, DnsClientError> doh_reply_body(std::span<const std::uint8_t> reply) {
  // A length of 0 means no terminator was found; otherwise it includes the terminator, so the body
  // starts right at head_len.
  const std::size_t head_len = protocol::http1::find_head_end(reply, 0);
  if (head_len == 0) return invalid("doh: missing header terminator");
  // The head without its terminating empty line.
  const std::string_view head = protocol::http1::as_text(reply.first(head_len - protocol::http1::kHeadTerminator.size()));
  if (!common::is_valid_utf8(head)) return invalid("doh: bad headers");
  if (head.empty()) return invalid("doh: empty response");
  // With no newline, find returns npos and substr takes the whole head, so a reply whose head is
  // just a status line still works.
  std::string_view status = head.substr(0, head.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  const auto fields = common::split_unicode_space(status);
  // "HTTP/1.1 200 OK" splits into three fields and passes on the second. The reason phrase may be
  // absent, but other success codes such as 204 are refused.
  if (fields.size() < 2 || fields[1] != "200") return invalid("doh: non-200 status");
  // The result is a view into reply, so the caller's buffer must outlive it.
  return reply.subspan(head_len);
}

std::expected<Message, DnsClientError> check_doh_reply(std::span<const std::uint8_t> reply, const Message& query) {
  auto body = doh_reply_body(reply);
  if (!body) return std::unexpected(std::move(body.error()));
  return validate_response(*body, query);
}

namespace {

// read_to_close: one read of the reply, 0 once the server has closed. An end
// of the connection without close_notify counts as that close: servers that
// skip it are common, and a reply cut short still fails the checks after it.
boost::asio::awaitable<std::size_t> read_to_close(common::ProxyStream& stream, boost::asio::mutable_buffer buf) {
  try {
    co_return co_await stream.read(buf);
  } catch (const common::IoError& e) {
    if (e.kind() != common::IoErrorKind::UnexpectedEof) throw;
  }
  co_return 0;
}

}  // namespace

boost::asio::awaitable<std::expected<Message, DnsClientError>> doh_exchange(const HttpsUpstream& upstream,
                                                                           std::span<const std::uint8_t> query_bytes,
                                                                           const Message& query) {
  auto connecting = connect_upstream_tls(upstream.server, *upstream.server_name, kDohAlpn);
  auto tls = co_await std::move(connecting);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  // The reference points into what tls owns, so tls must stay in this frame until the last read.
  common::ProxyStream& stream = **tls;
  const std::string head = doh_request_head(*upstream.path, *upstream.server_name, query_bytes.size());
  DohReply reply;
  try {
    co_await common::write_all(stream, boost::asio::buffer(head));
    co_await common::write_all(stream, boost::asio::buffer(query_bytes.data(), query_bytes.size()));
    co_await stream.flush();
    // The request asked for Connection: close; the reply ends where the
    // server closes.
    std::array<std::uint8_t, kDohReadChunk> buf;
    for (;;) {
      // Each chunk is copied into reply before the next read reuses buf, and an oversized reply
      // ends the exchange here without waiting for the close.
      const std::size_t n = co_await read_to_close(stream, boost::asio::buffer(buf));
      if (n == 0) break;
      if (auto added = reply.append(std::span(buf.data(), n)); !added) co_return std::unexpected(std::move(added.error()));
    }
  } catch (const common::IoError& e) {
    co_return std::unexpected(DnsClientError::io(e));
  }
  co_return check_doh_reply(reply.bytes(), query);
}

}  // namespace vesk::dns
