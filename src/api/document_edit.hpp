// The common shape of the routes that edit the stored document in place
// (rules, proxy groups): under config_edit_lock, copy the document, change
// the copy, apply it warm with apply_runtime_edit; nothing is written back
// to the file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "config/raw_config.hpp"
#include "config/runtime_config.hpp"

namespace vesk::api {

// DocumentEdit: changes `document`, a copy of the stored one, or answers the
// request itself (a refusal), in which case nothing is applied. Runs in the
// change task under config_edit_lock; it must own what it reads.
using DocumentEdit = std::function<std::optional<ApiResponse>(config::RawConfig& document)>;

// edit_document_route: `edit` on a copy of the stored document, then
// apply_runtime_edit with `services`; `success` when it applies, its
// refusal's status and message as plain text when it does not. The whole
// section runs through run_locked_route, so a client that goes away cancels
// only its wait.
boost::asio::awaitable<ApiResponse> edit_document_route(ApiState& state, std::string label, DocumentEdit edit,
                                                        ApiResponse success, config::RuntimeBuildServices services);

}  // namespace vesk::api
