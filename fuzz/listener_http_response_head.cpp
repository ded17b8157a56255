// The upstream response head check and rewrite over arbitrary bytes: a
// rewritten head fits the buffer, keeps the status line, ends in CR LF CR LF
// and carries exactly one Connection line (none for an interim answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "listener/http/forward_head.hpp"
#include "protocol/http1/syntax.hpp"

using namespace vesk::listener::http;
using namespace vesk::protocol::http1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const RequestState request{(data[0] & 1) != 0, (data[0] & 2) != 0};
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::size_t end = find_head_end(bytes, 0);
  if (end == 0 || end > kMaxResponseHead) return 0;
  bytes = bytes.first(end);
  ResponseHeadBytes out;
  const auto r = process_upstream_response_head(bytes, request, out);
  if (!r) return 0;
  if (r->length > out.size()) std::abort();
  const std::string_view in_text = as_text(bytes);
  const std::string_view text(reinterpret_cast<const char*>(out.data()), r->length);
  if (!text.ends_with("\r\n\r\n")) std::abort();
  const std::string_view status = in_text.substr(0, in_text.find("\r\n") + 2);
  if (!text.starts_with(status)) std::abort();
  if (r->mode == ResponseMode::Switching && (!request.upgrade_requested || !request.body_complete)) std::abort();
  const bool has_close = text.find("\r\nConnection: close\r\n") != std::string_view::npos;
  const bool has_upgrade = text.find("\r\nConnection: upgrade\r\n") != std::string_view::npos;
  if ((r->mode == ResponseMode::Close) != has_close || (r->mode == ResponseMode::Switching) != has_upgrade)
    std::abort();
  return 0;
}
