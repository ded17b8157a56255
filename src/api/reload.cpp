/*
 * Replaces the running configuration with a posted document. put_configs extracts query and body,
 * reload_config reads and parses the document before the lock is taken, and locked_reload does the
 * rest in a task of its own. Up to the commit in step 13 the steps build and check new objects, so
 * a refusal leaves the running routing in place; from install_resolver on, no step refuses. One
 * shared document feeds the rebuild and the checks and is finally moved into the store, while
 * lenient retries work on copies of it.
 */
#include "api/reload.hpp"

#include "common/asio_frame_warning.hpp"

#include <exception>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/extract.hpp"
#include "api/rebuild_steps.hpp"
#include "api/reconcile.hpp"
#include "common/async/blocking.hpp"
#include "common/async/exception_info.hpp"
#include "common/bytes/base64.hpp"
#include "common/config_dir.hpp"
#include "common/http_status.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "common/utf8.hpp"
#include "config/dns_reuse.hpp"
#include "config/listener_config.hpp"
#include "config/listener_features.hpp"
#include "config/raw_config_reader.hpp"
#include "config/safe_path.hpp"
#include "config/subscription_merge.hpp"
#include "config/tun_config.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kReloadTarget = "vesk_api::routes";
// A document read by "path" may be far larger than an inline payload (which
// the body limit keeps near 1.5 MiB), but not without bound.
constexpr std::size_t kMaxConfigFileBytes = 64u * 1024 * 1024;

using Text = std::expected<std::string, ApiResponse>;

ApiResponse bad_request(std::string_view message) { return api_error_response(400, message); }

// Step 2 for "path", on the blocking pool: the containment check, then the
// file as UTF-8 text, unchanged.
Text read_config_path(const fs::path& path, const fs::path& home) {
  // The read below opens the path this check returns, not the caller's. The check's own reason is
  // dropped for the fixed text, so the answer does not say why the path failed.
  auto inside = config::check_home_write_path("config", path, home);
  if (!inside) return std::unexpected(bad_request(kConfigPathOutsideHome));
  auto bytes = common::read_file_bounded(*inside, kMaxConfigFileBytes);
  if (!bytes) return std::unexpected(bad_request(bytes.error().message()));
  std::string text(bytes->begin(), bytes->end());
  if (common::utf8_fault(text)) return std::unexpected(bad_request("stream did not contain valid UTF-8"));
  return text;
}

// Step 2 for "payload": the decoded bytes as UTF-8 text.
Text payload_text(const std::string& payload) {
  // For example "cG9ydDogMQ==" decodes to the text "port: 1". Bad Base64 and bad UTF-8 get
  // different messages, so the sender can tell which layer was wrong.
  auto bytes = common::base64_decode(payload);
  if (!bytes) return std::unexpected(bad_request("payload is not valid base64"));
  std::string text(bytes->begin(), bytes->end());
  if (common::utf8_fault(text)) return std::unexpected(bad_request("payload is not valid UTF-8"));
  return text;
}

// Compares each pair of names and ignores the URLs: names a, b, a give true at i = 0, j = 2. A
// missing section, or one with fewer than two entries, gives false.
bool has_duplicate_subscription(const config::RawConfig& raw) {
  if (!raw.subscriptions) return false;
  const auto& subs = *raw.subscriptions;
  for (std::size_t i = 0; i < subs.size(); ++i)
    for (std::size_t j = i + 1; j < subs.size(); ++j)
      if (subs[i].name == subs[j].name) return true;
  return false;
}

using Parsed = std::expected<config::RawConfig, ApiResponse>;

// Steps 2 and 3 in one job on the background pool: decoding and parsing a
// large document would otherwise hold a worker thread that requests are
// served on. `home` is read for "path" only.
Parsed parse_document(const PutConfigsBody& body, const fs::path& home) {
  // Presence decides here, not content. With both fields set only "path" is read, and a failing
  // path does not fall back to the payload.
  if (!body.path && !body.payload) return std::unexpected(bad_request("request body must contain 'path' or 'payload'"));
  Text text = body.path ? read_config_path(fs::path(*body.path), home) : payload_text(*body.payload);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = config::parse_raw_config(*text);
  if (!document) return std::unexpected(bad_request(fmt::format("config parse error: {}", document.error().message)));
  if (has_duplicate_subscription(*document)) return std::unexpected(bad_request("duplicate subscription name"));
  return std::move(*document);
}

asio::awaitable<Parsed> read_document(const ApiState& state, PutConfigsBody body) {
  fs::path home;
  if (body.path) home = state.home_dir.value_or(common::resolve_config_dir());
  // The job owns the body and the home path, so it does not depend on this coroutine's frame while
  // it runs on the pool.
  auto job = [body = std::move(body), home = std::move(home)] { return parse_document(body, home); };
  std::exception_ptr failure;
  try {
    auto op = common::spawn_background(std::move(job));
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation has to reach the caller as the exception it is. Anything else thrown by the job
  // or its start becomes a plain 400, and the exception's text is not passed on.
  if (common::is_operation_aborted(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(bad_request("background task failed"));
}

// Step 7: applied lists come from the running entry of the same name and
// URL, else start empty.
void carry_subscription_state(const config::EditableRawConfig& running, config::RawConfig& document) {
  if (!document.subscriptions) return;
  {
    // `found` points into the running document, so the lock covers both the search and the copies.
    // The pruning afterwards touches only the new document and needs no lock.
    std::shared_lock lock(running.mutex);
    for (config::RawSubscription& entry : *document.subscriptions) {
      const config::RawSubscription* found = nullptr;
      if (running.raw.subscriptions)
        for (const config::RawSubscription& old : *running.raw.subscriptions)
          if (old.name == entry.name && old.url == entry.url) {
            found = &old;
            break;
          }
      // Lists that came with the new document are overwritten in either case. An entry "a" whose
      // URL changed finds no match and starts empty, as a new subscription does.
      entry.applied_proxies = found ? found->applied_proxies : std::vector<std::string>{};
      entry.applied_groups = found ? found->applied_groups : std::vector<std::string>{};
      entry.applied_rules = found ? found->applied_rules : std::vector<std::string>{};
    }
  }
  config::prune_subscription_applied(document);
}

// Step 10: the listeners as start-up would build them, then the features
// this build lacks.
std::expected<void, std::string> check_listeners(const config::RawConfig& document) {
  // The listeners built here are thrown away; only the error text matters. The running inbound
  // listeners are not touched by a reload.
  const config::DefaultBind bind = config::default_bind_address(document);
  auto listeners = config::build_listeners(document, bind.listen, bind.tproxy_sni);
  if (!listeners) return std::unexpected(std::move(listeners.error().message));
  // An unset check function skips the feature test and leaves only the build as validation.
  if (const config::ListenerFeatureCheck check = config::listener_feature_check())
    if (auto ok = config::check_listener_features(*listeners, check); !ok)
      return std::unexpected(std::move(ok.error().message));
  return {};
}

// For example 400 gives "400 Bad Request".
std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, common::canonical_reason(status));
}

// Steps 4 to 16, in the change task, under config_edit_lock.
asio::awaitable<ApiResponse> locked_reload(ApiStatePtr shared, bool force, config::RawConfig document,
                                           config::RuntimeBuildServices services) {
  // `shared` sits in this coroutine's frame and keeps the state alive across the waits; the
  // reference is valid only because of that.
  ApiState& state = *shared;
  const auto executor = co_await asio::this_coro::executor;
  // Read before the document is moved. A lenient retry clears "strict" only in its copy, so the
  // provider tasks in step 14 still get the value the document came with.
  const bool strict = document.strict.value_or(false);

  // 5.
  EarlyBinding binding = bind_outbound_interface_early(document);

  // 6.
  if (document.proxies) {
    auto ech_op = services.preresolve_ech(*document.proxies, strict);
    auto ech = co_await std::move(ech_op);
    // A failure without "strict" is passed over here. With "strict" it refuses the reload, or
    // under force leads to a second, lenient pass whose result is ignored.
    if (!ech && strict) {
      if (!force) co_return bad_request(fmt::format("{} (strict mode)", ech.error()));
      VESK_WARN(kReloadTarget, "config reload: {}; retrying ECH preresolve leniently under force", ech.error());
      auto lenient_op = services.preresolve_ech(*document.proxies, /*strict=*/false);
      (void)co_await std::move(lenient_op);
    }
  }

  // 7.
  carry_subscription_state(*state.raw_config, document);

  // 8. The rebuild shares the document rather than copying it; step 15
  // moves it into the store.
  const auto shared_document = std::make_shared<config::RawConfig>(std::move(document));
  // `doc` stays valid to the end of the coroutine, but its content is given away to
  // reconcile_dns_and_tun. Whatever reads it, such as the provider tasks in step 14, has to run
  // before that call.
  config::RawConfig& doc = *shared_document;
  RebuildPlan plan = plan_rebuild(state, doc);
  auto rebuild_op = spawn_rebuild(shared_document, plan.inputs, services);
  auto built = co_await std::move(rebuild_op);
  // The document the DNS step reads: the lenient one after a lenient retry.
  std::shared_ptr<config::RawConfig> lenient;
  if (!built) {
    if (!force) co_return bad_request(fmt::format("config validation error: {}", built.error()));
    VESK_ERROR(kReloadTarget, "config reload: rebuild failed ({}); retrying leniently under force", built.error());
    // Only the copy loses "strict"; `doc`, which is stored later, keeps the value it was sent
    // with.
    lenient = std::make_shared<config::RawConfig>(doc);
    lenient->strict = false;
    // The plan is made again so that the rebuild's inputs, and the plan hand_over_resolver uses in
    // step 13, belong to the document that is really built.
    plan = plan_rebuild(state, *lenient);
    auto retry_op = spawn_rebuild(lenient, plan.inputs, services);
    built = co_await std::move(retry_op);
    if (!built) {
      VESK_ERROR(kReloadTarget, "forced config reload still failed: {}; keeping previous routing", built.error());
      // Even without new routing the document is stored and the health checks and TUN listener
      // follow it. The nullopt keeps the running resolver and DNS server, and connections_closed
      // is false because no cold reload took place.
      auto reconcile_op = reconcile_dns_and_tun(state, std::move(doc), std::nullopt, std::move(binding),
                                                state.current_resolver(), /*connections_closed=*/false);
      co_await std::move(reconcile_op);
      co_return status_response(204);
    }
  }
  const config::RawConfig& dns_document = lenient ? *lenient : doc;

  // 9.
  if (auto tun = config::build_tun_config(doc.tun, doc.max_connections); !tun) {
    if (!force) co_return bad_request(fmt::format("tun config error: {}", tun.error().message));
    VESK_ERROR(kReloadTarget, "config reload forced despite tun config error: {}", tun.error().message);
  }

  // 10.
  if (auto listeners = check_listeners(doc); !listeners) {
    if (!force) co_return bad_request(fmt::format("listeners config error: {}", listeners.error()));
    VESK_ERROR(kReloadTarget, "config reload forced despite listeners config error: {}", listeners.error());
  }

  // 11.
  const auto registry = std::make_shared<const common::OutboundRegistry>(std::move(built->registry));
  DnsRebuildInputs dns_in{*state.raw_config, dns_document, &built->rule_providers, state.home_dir,
                          state.current_resolver(), registry, nullptr};
  auto dns_op = rebuild_dns_and_rule_providers(dns_in, services);
  DnsRebuild dns = co_await std::move(dns_op);
  // `dns` has two levels: this tests whether the rebuild failed, whereas `*dns` tells whether
  // there is a new resolver to install.
  if (!dns) {
    if (!force) co_return api_error_response(dns.error().status, dns.error().message);
    VESK_ERROR(kReloadTarget, "config reload forced despite dns rebuild error: {}", dns.error().message);
    bool running_references;
    {
      // The running document is asked, not the new one, because the question is what the running
      // resolver depends on. The inner block releases the lock before the wait below.
      std::shared_lock lock(state.raw_config->mutex);
      running_references = config::dns_references_proxies(state.raw_config->raw);
    }
    // From here on `dns` holds a value, so step 13 may dereference it. The empty outcome keeps the
    // running resolver, and it stands when the retry is not needed or fails too.
    dns = DnsOutcome{};
    if (running_references) {
      // The running resolver reaches outbounds or rule sets this reload
      // replaces: rebuild it without the section rather than keep it.
      config::RawConfig stripped = doc;
      // Only this copy loses its "dns" section; the document stored in step 15 still has it.
      stripped.dns.reset();
      stripped.strict = false;
      DnsRebuildInputs stripped_in{*state.raw_config, stripped, &built->rule_providers, state.home_dir,
                                   state.current_resolver(), registry, nullptr};
      auto stripped_op = rebuild_dns_and_rule_providers(stripped_in, services);
      DnsRebuild retried = co_await std::move(stripped_op);
      if (retried)
        dns = std::move(retried);
      else
        VESK_ERROR(kReloadTarget, "dns-stripped reconcile failed ({}: {}); keeping previous resolver",
                   status_text(retried.error().status), retried.error().message);
    }
  }

  // 12. A mode the parser refuses leaves the running one, silently.
  std::optional<common::Mode> mode;
  if (doc.mode)
    if (auto parsed = common::parse_mode(*doc.mode)) mode = *parsed;

  // 13. The routing state is built before anything is installed: building
  // it is the last step that can fail.
  auto compile_op = compile_routing(registry, std::move(built->rules), built->dialer_registry);
  tunnel::RoutingStatePtr routing = co_await std::move(compile_op);
  // Must be read before install_resolver overwrites the slot, since step 15 needs the resolver
  // that was in force before the commit.
  dns::ResolverPtr old_resolver = state.current_resolver();
  // A new resolver goes in before the new routing, so the new outbounds do not start out with the
  // old one. reconcile_dns_and_tun installs it again, which is harmless.
  if (*dns) install_resolver(state, **dns);
  hand_over_resolver(plan, state);
  // Swaps the routing and hands the previous state back, so that release_routing can take it over
  // instead of it ending inside the swap.
  tunnel::ColdReloadResult committed = state.tunnel->cold_reload(std::move(routing), mode);
  auto release_op = release_routing(std::move(committed.previous));
  co_await std::move(release_op);
  VESK_INFO(kReloadTarget, "Routing configuration reloaded");
  if (committed.closed > 0)
    VESK_LOG_FIELDS(common::log::Level::Warn, kReloadTarget, "connection closure requested for cold reload",
                    {"count", std::to_string(committed.closed)});

  // 14.
  restart_provider_tasks(state, *built, strict, doc.proxy_providers, executor);

  // 15.
  auto reconcile_op = reconcile_dns_and_tun(state, std::move(doc), std::move(*dns), std::move(binding),
                                            std::move(old_resolver), /*connections_closed=*/true);
  // A TUN start inside may wait up to kTunReadyTimeout (300 s) for readiness, and the 204 goes out
  // only after that. A failure there is logged and does not change the answer.
  co_await std::move(reconcile_op);

  // 16.
  co_return status_response(204);
}

}  // namespace

asio::awaitable<ApiResponse> reload_config(ApiState& state, ReloadQuery query, PutConfigsBody body,
                                           config::RuntimeBuildServices services) {
  // 1.
  const bool force = query.force && *query.force == "true";

  // 2, 3. Nothing has changed so far; force does not apply.
  auto document_op = read_document(state, std::move(body));
  // Reading and parsing happen before the locked task starts, so a large or slow document does not
  // hold up other configuration edits.
  auto document = co_await std::move(document_op);
  if (!document) co_return std::move(document.error());

  // 4 to 16.
  auto locked = [shared = state.shared_from_this(), force, document = std::move(*document),
                 services = std::move(services)]() mutable {
    // The closure owns the state, document and services because the task may outlast this call. It
    // moves them into the coroutine's parameters, so it can be run only once.
    return locked_reload(shared, force, std::move(document), std::move(services));
  };
  auto answer_op = run_locked_route("PUT /configs", std::move(locked));
  co_return co_await std::move(answer_op);
}

asio::awaitable<ApiResponse> put_configs(ApiState& state, ApiRequest& request, const PathParams&) {
  // The query is checked before the body. "?force=true" forces the reload; "?force=1" is accepted
  // but counts as not forced.
  auto q = query<ReloadQuery>(request, field("force", &ReloadQuery::force));
  if (!q) co_return rejection_response(q.error());
  auto body = json_body<PutConfigsBody>(request, field("path", &PutConfigsBody::path),
                                        field("payload", &PutConfigsBody::payload));
  if (!body) co_return rejection_response(body.error());
  auto reload_op = reload_config(state, *q, std::move(*body), config::default_runtime_build_services());
  co_return co_await std::move(reload_op);
}

}  // namespace vesk::api
