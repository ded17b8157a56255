/*
 * Builds the answer of a route that edits the stored configuration. The edit, the success answer
 * and the build services move into a callable handed to run_locked_route; it copies the stored
 * document, edits the copy and applies it, so a refused edit never reaches apply_runtime_edit.
 */
#include "api/document_edit.hpp"

#include <utility>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/runtime_edit.hpp"
#include "api/subscription_update.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

asio::awaitable<ApiResponse> locked_document_edit(ApiStatePtr shared, DocumentEdit edit, ApiResponse success,
                                                  config::RuntimeBuildServices services) {
  config::RawConfig document = stored_config_copy(*shared);
  if (std::optional<ApiResponse> refused = edit(document)) co_return std::move(*refused);
  auto apply_op = apply_runtime_edit(std::move(document), *shared, std::move(services));
  auto applied = co_await std::move(apply_op);
  if (!applied) co_return plain_text_response(applied.error().status, applied.error().message);
  co_return std::move(success);
}

}  // namespace

asio::awaitable<ApiResponse> edit_document_route(ApiState& state, std::string label, DocumentEdit edit,
                                                 ApiResponse success, config::RuntimeBuildServices services) {
  // Owns all it needs, the shared state included, since the work may outlast the request that
  // started it. Being mutable, it moves its captures out, so one call uses it up.
  auto locked = [shared = state.shared_from_this(), edit = std::move(edit), success = std::move(success),
                 services = std::move(services)]() mutable {
    return locked_document_edit(shared, std::move(edit), std::move(success), std::move(services));
  };
  auto answer_op = run_locked_route(std::move(label), std::move(locked));
  co_return co_await std::move(answer_op);
}

}  // namespace vesk::api
