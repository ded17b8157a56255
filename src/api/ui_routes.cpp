/*
 * Answers requests for the web page, from bytes linked into the program or from files read below a
 * configured folder. In the folder case serve_ui_file passes the still-encoded rest of the path to
 * a job on a blocking thread, where resolve_ui_file screens the text, follows links and checks
 * where the result lies before the file is opened. Refused and missing files both end as an empty
 * optional, and so as the same 404. Nothing is cached, so each request sees the folder as it is
 * then.
 */
#include "api/ui_routes.hpp"

#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "common/ascii_case.hpp"
#include "common/async/blocking.hpp"

namespace vesk::api {

// Written by the build from the page's HTML file.
extern const unsigned char kBuiltinUiPageBytes[];
extern const std::size_t kBuiltinUiPageSize;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct UiContentType {
  std::string_view extension;
  std::string_view type;
};
// Extensions stand here in lower case with their leading dot, the form ui_content_type compares
// against.
constexpr std::array kUiContentTypes{
    UiContentType{".html", "text/html; charset=utf-8"},    UiContentType{".htm", "text/html; charset=utf-8"},
    UiContentType{".js", "text/javascript"},               UiContentType{".mjs", "text/javascript"},
    UiContentType{".css", "text/css"},                     UiContentType{".json", "application/json"},
    UiContentType{".map", "application/json"},             UiContentType{".webmanifest", "application/manifest+json"},
    UiContentType{".svg", "image/svg+xml"},                UiContentType{".png", "image/png"},
    UiContentType{".jpg", "image/jpeg"},                   UiContentType{".jpeg", "image/jpeg"},
    UiContentType{".gif", "image/gif"},                    UiContentType{".webp", "image/webp"},
    UiContentType{".ico", "image/x-icon"},                 UiContentType{".woff", "font/woff"},
    UiContentType{".woff2", "font/woff2"},                 UiContentType{".ttf", "font/ttf"},
    UiContentType{".wasm", "application/wasm"},            UiContentType{".txt", "text/plain; charset=utf-8"},
};

// "app.JS" has the extension ".JS", lowered to ".js", and gives "text/javascript". A name without
// an extension, such as "LICENSE", matches no entry and is sent as plain bytes.
std::string ui_content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = common::ascii_lower(c);
  for (const auto& t : kUiContentTypes)
    if (t.extension == ext) return std::string(t.type);
  return "application/octet-stream";
}

// inside: `path` is `root` or below it (both canonical).
bool inside(const fs::path& root, const fs::path& path) {
  // The comparison goes component by component, not by text: "/srv/ui-old" is not inside
  // "/srv/ui", though the one string starts with the other.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

// relative_ui_path: `rest` decoded into a relative path, or none when it
// could name something outside the folder.
std::optional<fs::path> relative_ui_path(std::string_view rest) {
  // Encoded dots, slashes and backslashes are refused before decoding: a
  // client has no need for them and they hide a climb.
  for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    const char a = rest[i + 1];
    // Only the second digit can be a letter in the sequences looked for, so lowering it alone
    // makes "%2E" and "%2e" match alike.
    const char b = common::ascii_lower(rest[i + 2]);
    if ((a == '2' && (b == 'e' || b == 'f')) || (a == '5' && b == 'c') || (a == '0' && b == '0')) return std::nullopt;
  }
  const std::string decoded = percent_decode(rest, false);
  // Backslashes and NULs that came unencoded passed the loop above. A NUL would end the name early
  // once it reaches a system call.
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path out;
  std::string_view left = decoded;
  // "css/app.css" gives "css", then "app.css". One trailing slash is accepted, since "css/" marks
  // "css" as last; "css//" leaves "/" over, whose empty segment is refused. Empty input skips the
  // loop and names the folder itself.
  while (!left.empty()) {
    const auto slash = left.find('/');
    const std::string_view segment = left.substr(0, slash);
    const bool last = slash == std::string_view::npos || slash + 1 == left.size();
    // An empty segment is a "//", or a leading "/" of an absolute path.
    if (segment.empty() || segment == "..") return std::nullopt;
    if (segment != ".") out /= fs::path(std::string(segment));
    if (last) break;
    left.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string_view builtin_ui_page() {
  return {reinterpret_cast<const char*>(kBuiltinUiPageBytes), kBuiltinUiPageSize};
}

asio::awaitable<ApiResponse> serve_ui_page(ApiState&, ApiRequest&, const PathParams&) {
  ApiResponse res;
  res.content_type = std::string(kHtmlContentType);
  res.body = std::string(builtin_ui_page());
  co_return res;
}

std::optional<UiFile> resolve_ui_file(const fs::path& root, std::string_view rest) {
  const auto relative = relative_ui_path(rest);
  if (!relative) return std::nullopt;
  // Joining an absolute root to "." yields the root alone, so both kinds of path work here.
  std::error_code ec;
  // The folder is taken as the working directory saw it at start.
  const fs::path base = fs::canonical(fs::path(".") / root, ec);
  if (ec) return std::nullopt;
  // canonical resolves links and fails on a missing path, so the check that follows compares real
  // locations and catches a link that the text checks cannot see.
  fs::path target = fs::canonical(base / *relative, ec);
  if (ec || !inside(base, target)) return std::nullopt;
  if (fs::is_directory(target, ec)) {
    // The index file may itself be a link, so it is resolved and checked again.
    target = fs::canonical(target / "index.html", ec);
    if (ec || !inside(base, target)) return std::nullopt;
  }
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return UiFile{target, ui_content_type(target)};
}

asio::awaitable<ApiResponse> serve_ui_file(ApiState& state, ApiRequest&, const PathParams& params) {
  if (!state.external_ui_dir) co_return status_response(404);
  std::string rest(params.raw("rest").value_or(""));
  // The job owns its copies of the root and the path, so it refers to neither the state nor the
  // request while it runs on another thread.
  auto read = [root = *state.external_ui_dir, rest = std::move(rest)]() -> std::optional<ApiResponse> {
    const auto file = resolve_ui_file(root, rest);
    if (!file) return std::nullopt;
    std::ifstream in(file->path, std::ios::binary);
    if (!in) return std::nullopt;
    ApiResponse res;
    res.content_type = file->content_type;
    res.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return res;
  };
  auto job = common::spawn_blocking(std::move(read));
  std::optional<ApiResponse> found = co_await std::move(job);
  if (!found) co_return status_response(404);
  co_return std::move(*found);
}

}  // namespace vesk::api
