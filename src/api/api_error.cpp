/*
 * Builds the small responses handlers return, each from a fresh ApiResponse whose other fields
 * keep their defaults. api_error_response adds no quotes round the message itself, because
 * append_json_string writes the complete JSON string, and json_response then sets status and
 * content type.
 */
#include "api/api_error.hpp"

#include <string>

#include "api/json_text.hpp"

namespace vesk::api {

ApiResponse api_error_response(std::uint16_t status, std::string_view message) {
  std::string body = "{\"message\":";
  append_json_string(body, message);
  body.push_back('}');
  return json_response(std::move(body), status);
}

ApiResponse plain_text_response(std::uint16_t status, std::string_view text) {
  ApiResponse r;
  r.status = status;
  r.content_type = kPlainTextContentType;
  r.body = text;
  return r;
}

ApiResponse status_response(std::uint16_t status) {
  ApiResponse r;
  r.status = status;
  return r;
}

ApiResponse json_response(std::string body, std::uint16_t status) {
  ApiResponse r;
  r.status = status;
  r.content_type = kJsonContentType;
  r.body = std::move(body);
  return r;
}

}  // namespace vesk::api
