/*
 * Holds the non-template parts of the configuration change path, so the header's templates need
 * neither the logging nor the error-response header.
 */
#include "api/config_edit.hpp"

#include "api/api_error.hpp"
#include "common/log.hpp"

namespace vesk::api {

namespace config_edit_detail {

void log_failure(std::string_view label, std::string_view text) {
  VESK_ERROR("vesk_api", "configuration change '{}' failed: {}", label, text);
}

}  // namespace config_edit_detail

ApiResponse locked_route_failure(std::string_view text) { return api_error_response(500, text); }

}  // namespace vesk::api
