// The web page under "/ui": the built-in page, or the files of the
// external-ui folder when one is configured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"

namespace vesk::api {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// builtin_ui_page: the page compiled into the program.
std::string_view builtin_ui_page();

// serve_ui_page: 200 with the built-in page, whatever the rest of the path.
boost::asio::awaitable<ApiResponse> serve_ui_page(ApiState& state, ApiRequest& request, const PathParams& params);

// UiFile: a file found below the external-ui folder.
struct UiFile {
  std::filesystem::path path;
  std::string content_type;
};

// resolve_ui_file: the file that `rest` (the path below "/ui/", still
// percent-encoded; empty for the folder itself) names below `root`: a
// folder's "index.html". None when it is missing, is not a regular file,
// or would leave the folder: a ".." segment, an encoded dot, a backslash,
// an empty segment or an absolute path, or a link leading outside.
// Touches the file system.
std::optional<UiFile> resolve_ui_file(const std::filesystem::path& root, std::string_view rest);

// serve_ui_file: GET "/ui", "/ui/" and "/ui/{*rest}" with an external
// folder: the file's bytes, or 404 with an empty body.
boost::asio::awaitable<ApiResponse> serve_ui_file(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
