/*
 * Answers the requests that list, add, refresh and remove subscriptions. Adding and refreshing
 * first fetch the document with no lock held, then hand it to a locked_* coroutine that works on a
 * fresh copy of the stored configuration, so edits made during the download are not overwritten.
 * Whatever was checked before the download is therefore checked again there. Removal needs no
 * download and starts in the locked part. The live configuration is read under its shared mutex,
 * in short blocks that contain no wait.
 */
#include "api/subscription_routes.hpp"

#include "common/asio_frame_warning.hpp"

#include <memory>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "api/runtime_edit.hpp"
#include "common/unicode_text.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSubscriptionNotFound = "subscription not found";
constexpr std::string_view kSubscriptionNameEmpty = "subscription name must not be empty";
constexpr std::string_view kSubscriptionNameTaken = "subscription name already exists";
constexpr std::string_view kSubscriptionChanged = "subscription changed while refresh was in flight";

ApiResponse subscription_text_error(std::uint16_t status, std::string_view text) {
  return plain_text_response(status, text);
}

ApiResponse subscription_refusal(const Refusal& refusal) {
  return plain_text_response(refusal.status, refusal.message);
}

// The download and the ECH pre-resolution, outside the edit lock; an answer
// when either fails.
asio::awaitable<std::expected<config::SubscriptionContent, ApiResponse>> fetch_for_route(
    const ApiState& state, std::optional<std::string> proxy, std::string url, bool strict,
    const SubscriptionServices& services) {
  auto fetch_op = download_subscription(state.dialer_registry, std::move(proxy), std::move(url), strict, services);
  auto fetched = co_await std::move(fetch_op);
  if (!fetched) {
    // A download proxy that cannot be resolved means no request was made, so its text goes out
    // unchanged. Transport and payload failures get the prefix, as in "fetch failed: subscription
    // body is not UTF-8: ...".
    if (fetched.error().kind == SubscriptionFetchError::Kind::DownloadProxy)
      co_return std::unexpected(subscription_text_error(400, fetched.error().text));
    co_return std::unexpected(subscription_text_error(400, fmt::format("fetch failed: {}", fetched.error().text)));
  }
  // The pre-resolution works on `*fetched` by reference, so it has to finish before the content is
  // moved out to the caller.
  auto ech_op = preresolve_subscription_ech(*fetched, strict, services);
  auto ech = co_await std::move(ech_op);
  if (!ech) co_return std::unexpected(subscription_text_error(400, fmt::format("{} (strict mode)", ech.error())));
  co_return std::move(*fetched);
}

// An absent setting counts as false. add_subscription reads the flag once, before the download,
// and the same value then governs both the parsing and the ECH step, even if the configuration
// changes meanwhile.
bool stored_strict(const ApiState& state) {
  std::shared_lock lock(state.raw_config->mutex);
  return state.raw_config->raw.strict.value_or(false);
}

// The last steps of a change under the lock: merge, apply, write back.
asio::awaitable<ApiResponse> merge_apply_persist(std::shared_ptr<ApiState> state, config::RawConfig edited,
                                                 std::string name, config::SubscriptionContent content,
                                                 SubscriptionServices services, std::string_view message) {
  // `name` is copied here because the write-back below still needs it, while the configuration and
  // content are given away. Applying comes before saving, so a change the runtime refuses returns
  // at the next check and nothing is written. `message` is only a view and must outlive these
  // waits; the callers pass string literals.
  auto apply_op = apply_subscription_merge(*state, std::move(edited), name, std::move(content), services);
  auto counts = co_await std::move(apply_op);
  if (!counts) co_return subscription_refusal(counts.error());
  auto persist_op = persist_subscription_change(std::move(name), *state);
  auto persisted = co_await std::move(persist_op);
  // By now the change has been applied, so this 500 reports a failed save and not a rolled-back
  // edit.
  if (!persisted) co_return subscription_text_error(500, persisted.error());
  co_return subscription_change_response(message, *counts, *persisted);
}

asio::awaitable<ApiResponse> locked_add(std::shared_ptr<ApiState> state, AddSubscriptionRequest request,
                                        config::SubscriptionContent content, std::int64_t now,
                                        SubscriptionServices services) {
  // The copy is taken here and not before the download, so the duplicate check below also sees a
  // name that another request stored in the meantime.
  config::RawConfig edited = stored_config_copy(*state);
  // Trimming serves this emptiness test alone: "   " is refused, but " home " is stored with its
  // spaces and does not collide with "home", since find_subscription compares exactly.
  if (common::trim_white_space(request.name).empty()) co_return subscription_text_error(400, kSubscriptionNameEmpty);
  if (find_subscription(edited, request.name)) co_return subscription_text_error(409, kSubscriptionNameTaken);

  config::RawSubscription entry;
  entry.name = request.name;
  entry.url = std::move(request.url);
  entry.interval = request.interval;
  entry.last_updated = now;
  // A proxy of blanks is stored as absent, and " hk " is stored as "hk".
  if (request.proxy) {
    const std::string_view proxy = common::trim_white_space(*request.proxy);
    if (!proxy.empty()) entry.proxy = std::string(proxy);
  }
  // The entry has to be in the list before the merge, which looks the subscription up by name and
  // whose empty result is answered with 404.
  if (!edited.subscriptions) edited.subscriptions.emplace();
  edited.subscriptions->push_back(std::move(entry));

  auto op = merge_apply_persist(std::move(state), std::move(edited), std::move(request.name), std::move(content),
                                std::move(services), "subscription added");
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> locked_refresh(std::shared_ptr<ApiState> state, std::string name,
                                            std::string fetched_url, config::SubscriptionContent content,
                                            std::int64_t now, SubscriptionServices services) {
  // refresh_subscription looked the entry up before the download; it is looked up again because it
  // may have been removed since then.
  config::RawConfig edited = stored_config_copy(*state);
  config::RawSubscription* entry = find_subscription(edited, name);
  if (!entry) co_return subscription_text_error(404, kSubscriptionNotFound);
  // An edit between the download and this lock re-pointed the entry: what
  // was fetched is no longer its document.
  if (entry->url != fetched_url) co_return subscription_text_error(409, kSubscriptionChanged);
  // The stamp goes into the copy, so a refused merge or apply leaves the stored time as it was.
  // `entry` points into `edited` and must not be used once `edited` is moved below.
  entry->last_updated = now;
  auto op = merge_apply_persist(std::move(state), std::move(edited), std::move(name), std::move(content),
                                std::move(services), "subscription refreshed");
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> locked_remove(std::shared_ptr<ApiState> state, std::string name,
                                           SubscriptionServices services) {
  config::RawConfig edited = stored_config_copy(*state);
  if (!find_subscription(edited, name)) co_return subscription_text_error(404, kSubscriptionNotFound);
  config::remove_subscription_content(edited, name);
  // There is no content to merge, so the reduced copy goes straight to the runtime instead of
  // through merge_apply_persist.
  auto apply_op = apply_runtime_edit(std::move(edited), *state, services.build);
  auto applied = co_await std::move(apply_op);
  if (!applied) co_return subscription_refusal(applied.error());
  auto persist_op = persist_subscription_change(std::move(name), *state);
  auto persisted = co_await std::move(persist_op);
  // Only an error counts as failure here. Without a backing file `persisted` holds false, and the
  // answer is still 204.
  if (!persisted) co_return subscription_text_error(500, persisted.error());
  co_return status_response(204);
}

template <class F>
asio::awaitable<ApiResponse> run_subscription_edit(std::string label, F body) {
  // Two layers of result come back: an error from run_config_edit itself becomes a 500, while the
  // value inside is the answer that `body` produced, which may be a refusal of its own.
  auto edit = run_config_edit(std::move(label), std::move(body));
  auto answer = co_await std::move(edit);
  if (!answer) co_return subscription_text_error(500, answer.error());
  co_return std::move(*answer);
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    append_json_string(out, *text);
  else
    out += "null";
}

}  // namespace

asio::awaitable<ApiResponse> get_subscriptions(ApiState& state, ApiRequest&, const PathParams&) {
  std::string body = "[";
  {
    // The lock covers the building of the text and is released before co_return, so the entries
    // cannot change halfway through the list. An absent list gives "[]", the same as an empty one.
    std::shared_lock lock(state.raw_config->mutex);
    const auto& list = state.raw_config->raw.subscriptions;
    if (list) {
      for (const config::RawSubscription& s : *list) {
        // The text starts as "[", of size 1, so the first entry gets no comma and each later one
        // does.
        if (body.size() > 1) body.push_back(',');
        body += "{\"name\":";
        append_json_string(body, s.name);
        body += ",\"url\":";
        append_json_string(body, s.url);
        body += ",\"interval\":";
        if (s.interval)
          append_json_uint(body, *s.interval);
        else
          body += "null";
        body += ",\"last_updated\":";
        if (s.last_updated)
          fmt::format_to(std::back_inserter(body), "{}", *s.last_updated);
        else
          body += "null";
        body += ",\"proxy\":";
        write_optional_text(body, s.proxy);
        // The three counts are the sizes of the entry's own applied_* lists; nothing is downloaded
        // or parsed again to answer.
        body += ",\"proxy_count\":";
        append_json_uint(body, s.applied_proxies.size());
        body += ",\"group_count\":";
        append_json_uint(body, s.applied_groups.size());
        body += ",\"rule_count\":";
        append_json_uint(body, s.applied_rules.size());
        body.push_back('}');
      }
    }
  }
  body.push_back(']');
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> add_subscription(ApiState& state, AddSubscriptionRequest request,
                                              SubscriptionServices services) {
  // 1 to 5.
  const bool strict = stored_strict(state);
  // Proxy and URL are copied, because the whole request is moved into the locked step afterwards.
  auto fetch_op = fetch_for_route(state, request.proxy, request.url, strict, services);
  auto content = co_await std::move(fetch_op);
  if (!content) co_return std::move(content.error());
  // The time is taken once the download has succeeded, not when the lock is obtained. An unset
  // clock falls back to the system one.
  const std::int64_t now = services.now ? services.now() : unix_now_seconds();

  // 6 to 12.
  auto locked = [shared = state.shared_from_this(), request = std::move(request), content = std::move(*content), now,
                 services = std::move(services)]() mutable {
    // This lambda is no coroutine itself: it moves its captures into locked_add's parameters, so
    // the running edit does not depend on the lambda staying alive. Having given them away, it can
    // be called only once. `shared` keeps the state alive during the edit, which requires that the
    // ApiState is owned by a shared_ptr.
    return locked_add(shared, std::move(request), std::move(content), now, std::move(services));
  };
  auto answer_op = run_subscription_edit("POST /api/subscriptions", std::move(locked));
  co_return co_await std::move(answer_op);
}

asio::awaitable<ApiResponse> refresh_subscription(ApiState& state, std::string name, SubscriptionServices services) {
  // 1.
  std::string url;
  std::optional<std::string> proxy;
  bool strict = false;
  {
    // Everything the download needs is copied out under this lock, because `entry` points into the
    // live configuration and may dangle once the lock is released.
    std::shared_lock lock(state.raw_config->mutex);
    config::RawConfig& raw = state.raw_config->raw;
    const config::RawSubscription* entry = find_subscription(raw, name);
    if (!entry) co_return subscription_text_error(404, kSubscriptionNotFound);
    // This copy serves twice: for the download, and later in locked_refresh to tell whether the
    // entry still points at the same document.
    url = entry->url;
    proxy = entry->proxy;
    strict = raw.strict.value_or(false);
  }

  // 2 to 5.
  auto fetch_op = fetch_for_route(state, std::move(proxy), url, strict, services);
  auto content = co_await std::move(fetch_op);
  if (!content) co_return std::move(content.error());
  const std::int64_t now = services.now ? services.now() : unix_now_seconds();

  // 6 to 8.
  auto locked = [shared = state.shared_from_this(), name = std::move(name), url = std::move(url),
                 content = std::move(*content), now, services = std::move(services)]() mutable {
    return locked_refresh(shared, std::move(name), std::move(url), std::move(content), now, std::move(services));
  };
  auto answer_op = run_subscription_edit("POST /api/subscriptions/{name}/refresh", std::move(locked));
  co_return co_await std::move(answer_op);
}

asio::awaitable<ApiResponse> remove_subscription(ApiState& state, std::string name, SubscriptionServices services) {
  auto locked = [shared = state.shared_from_this(), name = std::move(name), services = std::move(services)]() mutable {
    // As in add_subscription, the captures move into the coroutine's own parameters, so this too
    // is good for one call.
    return locked_remove(shared, std::move(name), std::move(services));
  };
  auto answer_op = run_subscription_edit("DELETE /api/subscriptions/{name}", std::move(locked));
  co_return co_await std::move(answer_op);
}

asio::awaitable<ApiResponse> post_subscription(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<AddSubscriptionRequest>(
      request, field("name", &AddSubscriptionRequest::name), field("url", &AddSubscriptionRequest::url),
      field("interval", &AddSubscriptionRequest::interval), field("proxy", &AddSubscriptionRequest::proxy));
  if (!body) co_return rejection_response(body.error());
  // The parsed body is moved into the coroutine by value, and the real download, build and clock
  // services are supplied here; add_subscription itself works with whatever services it is given.
  auto op = add_subscription(state, std::move(*body), default_subscription_services());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> delete_subscription_route(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto op = remove_subscription(state, std::move(*name), default_subscription_services());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> refresh_subscription_route(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto op = refresh_subscription(state, std::move(*name), default_subscription_services());
  co_return co_await std::move(op);
}

}  // namespace vesk::api
