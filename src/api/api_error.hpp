// The three forms in which the control API's handlers answer a failure (or a
// bare success), and the message texts they share.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/http_message.hpp"

namespace vesk::api {

inline constexpr std::string_view kBodyInvalid = "Body invalid";                            // 400
inline constexpr std::string_view kResourceNotFound = "Resource not found";                 // 404, proxies
inline constexpr std::string_view kProviderNotFound = "resource not found";                 // 404, providers
inline constexpr std::string_view kMustBeSelector = "Must be a Selector";                   // 400
inline constexpr std::string_view kSelectorUpdateError = "Selector update error: {}";       // 400
inline constexpr std::string_view kIndexOutOfRange = "index out of range";                  // 400
inline constexpr std::string_view kDnsSectionDisabled = "DNS section is disabled";          // 500
inline constexpr std::string_view kInvalidQueryType = "invalid query type";                 // 400
inline constexpr std::string_view kDnsQueryFailed = "DNS query failed";                     // 500
inline constexpr std::string_view kNoBackingConfigFile =
    "no backing config file \xE2\x80\x94 the daemon was started via --config-string";  // 400
inline constexpr std::string_view kConfigSaved = "config saved";                            // 200
inline constexpr std::string_view kUnauthorized = "Unauthorized";                           // 401

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// api_error_response: `status` with {"message": message}, "application/json".
ApiResponse api_error_response(std::uint16_t status, std::string_view message);

// plain_text_response: `status` with `text` as the whole body,
// "text/plain; charset=utf-8".
ApiResponse plain_text_response(std::uint16_t status, std::string_view text);

// status_response: `status` with an empty body and no content type.
ApiResponse status_response(std::uint16_t status);

// json_response: 200 (or `status`) with `body`, "application/json".
ApiResponse json_response(std::string body, std::uint16_t status = 200);

}  // namespace vesk::api
