/*
 * Builds a complete runtime configuration from a raw document in one coroutine, handing slow steps
 * to a blocking pool and awaiting them one at a time. The order carries the data: proxies may be
 * built early so that payloads and geodata can be downloaded through them, payloads decide which
 * databases are needed, and indexes, registry, rule providers and DNS each feed the steps after
 * them. The raw document, the registry and two registry slots are shared between steps. A failed
 * step mostly ends the build, but payload prefetch and geodata downloads only warn.
 */
#include "config/runtime_config.hpp"

#include "common/asio_frame_warning.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/redact_url.hpp"
#include "config/late_host_lookup.hpp"
#include "config/safe_path.hpp"
#include "config/sniffer_settings.hpp"
#include "config/test_mode.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kDefaultBindAddress = "127.0.0.1";
constexpr std::string_view kAllInterfaces = "0.0.0.0";
constexpr std::string_view kDefaultLogLevel = "info";

std::string failure_text(const std::exception& e) { return e.what(); }

// Runs `f` on the blocking pool, or the background one; a failure of the
// task itself becomes `task_failed` with the failure's text.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, std::string>> on_pool(F f, std::string_view task_failed,
                                                              bool background = false) {
  // Holds the text past the handler, where the exception object is gone.
  std::string failure;
  try {
    // Named, not a temporary of the co_await expression (see spawn_blocking).
    auto op = background ? common::spawn_background(std::move(f)) : common::spawn_blocking(std::move(f));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  // The template is a parameter, so fmt checks it at run time: "config rebuild task failed: {}"
  // and a failure "x" give "config rebuild task failed: x". It is a view kept across the
  // suspension, so callers pass string literals.
  co_return std::unexpected(fmt::format(fmt::runtime(task_failed), failure));
}

ConfigError error(std::string message) { return ConfigError{std::move(message)}; }

// The outbound half of the parser context, on the blocking pool.
boost::asio::awaitable<ConfigResult<ContextOutbounds>> outbounds_on_pool(
    std::function<std::expected<ContextOutbounds, std::string>(const RawConfig&, const ParserContextInputs&)> build,
    std::shared_ptr<const RawConfig> raw, ParserContextInputs inputs, std::string_view task_failed) {
  // The job owns everything it reads: the builder, a share of the document and its own inputs. The
  // pool thread therefore depends on nothing in this frame.
  auto job = [build = std::move(build), raw = std::move(raw), inputs = std::move(inputs)] { return build(*raw, inputs); };
  auto built_op = on_pool(std::move(job), task_failed);
  auto built = co_await std::move(built_op);
  // Two results are nested here. The outer one fails when the task threw, the inner one when the
  // build itself reported an error; both become a ConfigError.
  if (!built) co_return std::unexpected(error(std::move(built.error())));
  if (!*built) co_return std::unexpected(error(std::move(built->error())));
  co_return std::move(**built);
}

// The name of the first "proxies" entry, when it has a string one.
std::optional<std::string> first_proxy_name(const RawConfig& raw) {
  // Only the front entry counts. If it has no string name the result is empty, even when the
  // second entry has one.
  if (!raw.proxies || raw.proxies->empty()) return std::nullopt;
  const yaml::Value* name = raw.proxies->front().find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string();
}

// Null stands for three cases alike: no registry yet, no name, and a name the registry does not
// hold.
common::OutboundProxyPtr find_in(const common::OutboundRegistry* registry, const std::optional<std::string>& name) {
  if (registry == nullptr || !name) return nullptr;
  auto it = registry->find(*name);
  return it == registry->end() ? nullptr : it->second;
}

// The fetched payloads in the configuration's provider order, as the
// geodata step reads them.
RuleProviderPayloads payloads_in_order(const RawConfig& raw, const RulePayloadMap& payloads) {
  // A provider whose payload was not fetched is left out, not entered with an empty payload.
  RuleProviderPayloads out;
  if (!raw.rule_providers) return out;
  for (const auto& [name, def] : *raw.rule_providers)
    if (auto it = payloads.find(name); it != payloads.end()) out.try_emplace(name, it->second);
  return out;
}

bool any_downloaded_rule_provider(const RawConfig& raw) {
  // A provider counts unless its type is exactly "inline", so a table of inline providers alone
  // gives false.
  if (!raw.rule_providers) return false;
  for (const auto& [name, def] : *raw.rule_providers)
    if (def.type != "inline") return true;
  return false;
}

std::string bind_address_of(const RawConfig& raw) {
  if (!raw.bind_address) return std::string(kDefaultBindAddress);
  // An absent address means loopback, but "*" and an empty string both mean all interfaces; any
  // other text passes through unchanged.
  if (*raw.bind_address == "*" || raw.bind_address->empty()) return std::string(kAllInterfaces);
  return *raw.bind_address;
}

// Step 17's external-UI folder: "external-ui" joined with "external-ui-name"
// when both are set; it must stay inside the home directory.
ConfigResult<std::optional<std::filesystem::path>> external_ui_folder(const RawConfig& raw,
                                                                      const std::filesystem::path& home) {
  // Having no folder is a success with an empty value, so the caller can tell it from a refused
  // path.
  if (!raw.external_ui || raw.external_ui->empty()) return std::nullopt;
  std::filesystem::path folder = *raw.external_ui;
  // The name is joined before the check, so the final path is what gets judged: "ui" and "dash"
  // are checked as "ui/dash", and a name that is absolute or contains ".." is covered as well.
  if (raw.external_ui_name && !raw.external_ui_name->empty()) folder /= *raw.external_ui_name;
  auto checked = check_home_write_path("external-ui", folder, home);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::filesystem::path>(std::move(*checked));
}

// The geodata downloads the rule texts call for. The scan reads every rule
// line, so it runs on the blocking pool, off the workers that serve
// connections while a reload builds.
boost::asio::awaitable<std::vector<GeodataDownload>> missing_downloads_on_pool(
    std::shared_ptr<const RawConfig> raw, GeoDataConfig geodata, std::shared_ptr<const RuleProviderPayloads> payloads) {
  // The document and the payloads are held by shared pointer, so the scan copies neither and both
  // stay alive while it runs.
  auto scan = [raw = std::move(raw), geodata = std::move(geodata), payloads = std::move(payloads)] {
    return missing_geodata_downloads(*raw, geodata, collect_rule_texts(*raw, *payloads).lines);
  };
  // Named, not a temporary of the co_await expression (see spawn_blocking).
  auto op = common::spawn_blocking(std::move(scan));
  co_return co_await std::move(op);
}

}  // namespace

// Flattens the nested result of on_pool: a thrown failure gets the "config rebuild task failed"
// prefix, while the build's own error passes through as it is.
boost::asio::awaitable<std::expected<ParserContext, std::string>> run_blocking_build(
    std::function<std::expected<ParserContext, std::string>()> build, bool background) {
  auto built_op = on_pool(std::move(build), "config rebuild task failed: {}", background);
  auto built = co_await std::move(built_op);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::move(*built);
}

boost::asio::awaitable<std::expected<RuleProviderMap, std::string>> load_rule_providers(
    RuleProviderLoadInputs in,
    std::function<std::expected<RuleProviderMap, std::string>(const RuleProviderLoadInputs&)> build) {
  // The inputs move into the job, so the reference that `build` receives stays valid for the whole
  // call on the pool thread.
  auto job = [in = std::move(in), build = std::move(build)] { return build(in); };
  auto built_op = on_pool(std::move(job), "rule-provider load task failed: {}");
  auto built = co_await std::move(built_op);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::move(*built);
}

// Not a coroutine itself: it passes its arguments on by value and returns the other overload's
// awaitable, so nothing refers back to this call once it has returned.
boost::asio::awaitable<std::expected<RuleProviderMap, std::string>> load_rule_providers(RuleProviderLoadInputs in) {
  return load_rule_providers(std::move(in), default_runtime_build_services().build_rule_providers);
}

boost::asio::awaitable<ConfigResult<RuntimeConfig>> build_runtime_config(RawConfig raw,
                                                                         std::optional<std::filesystem::path> home_dir) {
  return build_runtime_config(std::move(raw), std::move(home_dir), default_runtime_build_services());
}

boost::asio::awaitable<ConfigResult<RuntimeConfig>> build_runtime_config(RawConfig raw_in,
                                                                         std::optional<std::filesystem::path> home_dir,
                                                                         RuntimeBuildServices services) {
  // The document the pool tasks below read, shared with them rather than
  // copied (a large rule list is most of it); it moves into the result at
  // the end, after every task is done.
  const auto shared_raw = std::make_shared<RawConfig>(std::move(raw_in));
  // Only step 1 is given this document to modify. After that it stays unchanged until the final
  // move, which is what lets pool threads read it without a lock.
  RawConfig& raw = *shared_raw;
  const bool strict = raw.strict.value_or(false);
  // A value set in the services wins; the process-wide flag decides only when there is none.
  const bool test_mode = services.test_mode.value_or(config_test_mode());
  RuntimeConfig out;

  // 1. ECH pre-resolution.
  if (raw.proxies) {
    // The proxies go in as a modifiable list, so this has to finish before any pool task shares
    // the document.
    auto ech_op = services.preresolve_ech(*raw.proxies, strict);
    auto ech = co_await std::move(ech_op);
    if (!ech) co_return std::unexpected(error(fmt::format("{} (strict mode)", ech.error())));
  }

  // 2. Geodata settings.
  auto geodata = build_geodata_config(raw.geodata);
  if (!geodata) co_return std::unexpected(std::move(geodata.error()));
  out.geodata = *geodata;

  // 3. Mode.
  if (auto mode = common::parse_mode(raw.mode.value_or("rule"))) {
    out.mode = *mode;
  } else if (strict) {
    // `mode` is still in scope in the else branches, which is how the parse error reaches both the
    // strict failure and the lenient warning.
    co_return std::unexpected(error(fmt::format("mode: {} (strict mode)", mode.error())));
  } else {
    VESK_WARN(kRuntimeLogTarget, "mode: {}; defaulting to 'rule'", mode.error());
    out.mode = common::Mode::Rule;
  }

  // 4. Plain settings.
  out.log_level = raw.log_level.value_or(std::string(kDefaultLogLevel));
  out.bind_address = bind_address_of(raw);
  out.ipv6 = raw.ipv6.value_or(false);
  out.allow_lan = raw.allow_lan.value_or(false);

  // 5. Proxy providers.
  auto proxy_providers = std::make_shared<ProxyProviders>();
  // One cell is created before any registry exists and given to each provider, the parser inputs
  // and the result, so a registry stored in it later is visible to all of them.
  auto proxy_provider_slot = std::make_shared<common::DialerRegistryCell>();
  if (raw.proxy_providers) {
    for (const auto& [name, def] : *raw.proxy_providers) {
      // A provider that cannot be created is skipped in lenient mode and ends the build in strict
      // mode.
      auto provider = services.build_proxy_provider(name, def, home_dir, out.ipv6, strict, proxy_provider_slot);
      if (!provider) {
        if (strict)
          co_return std::unexpected(
              error(fmt::format("proxy-provider '{}' failed to load (strict mode): {}", name, provider.error())));
        VESK_LOG_FIELDS(common::log::Level::Warn, kRuntimeLogTarget, "failed to create proxy-provider, skipping",
                        {"provider", name}, {"error", provider.error()});
        continue;
      }
      if (!test_mode) {
        auto load_op = services.load_proxy_provider(*provider, strict);
        auto loaded = co_await std::move(load_op);
        // Unlike a failed creation, an error from the load ends the build in both modes; the
        // loader is told `strict` and decides what to report.
        if (!loaded) co_return std::unexpected(error(fmt::format("proxy-provider '{}': {}", name, loaded.error())));
      }
      proxy_providers->insert_or_assign(name, std::move(*provider));
    }
  }

  // 6. The rule-provider slot, and the selector store in the home directory.
  auto rule_provider_slot = std::make_shared<common::DialerRegistryCell>();
  // Without a home directory both stay empty and the build goes on without a selector store.
  proxy::SelectorStorePtr store;
  std::optional<proxy::GroupStore> group_store;
  if (home_dir) {
    auto open = [open_store = services.open_selector_store, path = *home_dir / proxy::kSelectorStoreFileName] {
      return open_store(path);
    };
    auto opened_op = on_pool(std::move(open), "selector store open task failed: {}");
    auto opened = co_await std::move(opened_op);
    if (!opened) co_return std::unexpected(error(std::move(opened.error())));
    store = std::move(*opened);
    // The group store takes the executor this coroutine runs on, not one of the pool that opened
    // the file.
    auto executor = co_await boost::asio::this_coro::executor;
    group_store = proxy::GroupStore{store, std::move(executor)};
  }

  // What the outbound registry is built from. DIRECT resolves through the
  // DNS section when the section is on; the section is built after the
  // registry (step 13) and handed over then.
  ParserContextInputs inputs;
  inputs.provider_dir = home_dir;
  // The provider loop is done by now, so the table handed over here is the full one.
  inputs.proxy_providers = *proxy_providers;
  inputs.store = group_store;
  inputs.dialer_registry = rule_provider_slot;
  inputs.provider_registry = proxy_provider_slot;
  inputs.fetch.offline = test_mode;
  std::shared_ptr<LateHostLookup> direct_resolver;
  // Both names refer to one object: the outbounds get it now and step 13 fills it. With the DNS
  // section off or absent both stay null and there is nothing to hand over.
  if (raw.dns && raw.dns->enable.value_or(false)) inputs.resolver = direct_resolver = std::make_shared<LateHostLookup>();
  // The registry is built once per load, by the first step that needs it
  // (7 or 11), and shared with the later ones.
  std::optional<ContextOutbounds> outbounds;

  // 7. Proxy-layer prefetch, so that steps 8 and 9 can download through
  // proxies.
  bool prefetch = raw.proxies && !raw.proxies->empty() && any_downloaded_rule_provider(raw);
  // With no provider to download for, early proxies are worth building only when a geodata file is
  // missing. The scan gets an empty payload list because nothing has been fetched yet; one missing
  // database makes `missing` non-empty and turns prefetch on.
  if (raw.proxies && !raw.proxies->empty() && !prefetch) {
    auto scan_op = missing_downloads_on_pool(shared_raw, out.geodata, std::make_shared<const RuleProviderPayloads>());
    const auto missing = co_await std::move(scan_op);
    prefetch = !missing.empty();
  }
  if (prefetch) {
    // The inputs are copied into this task, not moved, because steps 11 and 14 go on filling and
    // using them.
    auto built_op = outbounds_on_pool(services.build_context_outbounds, shared_raw, inputs,
                                      "prefetch proxy-layer build task failed: {}");
    auto built = co_await std::move(built_op);
    if (!built) co_return std::unexpected(std::move(built.error()));
    outbounds = std::move(*built);
  }
  std::shared_ptr<const common::OutboundRegistry> registry;
  // A separate read-only copy, because `outbounds` itself is moved into the parser inputs in step
  // 14 while lookups, the slot and the DNS step keep using this one.
  if (outbounds) registry = std::make_shared<const common::OutboundRegistry>(outbounds->registry);
  const std::optional<std::string> first_name = first_proxy_name(raw);

  // 8. Rule-provider payload prefetch.
  auto payloads = std::make_shared<RulePayloadMap>();
  if (raw.rule_providers && !raw.rule_providers->empty()) {
    RuleProviderBuildContext ctx;
    ctx.provider_dir = home_dir;
    // When step 7 built nothing the registry is null, so there is no default proxy and the lookup
    // below stays unset.
    ctx.default_download_proxy = find_in(registry.get(), first_name);
    // Capturing the shared pointer keeps the registry alive on the pool thread for as long as the
    // lookup exists.
    if (registry) ctx.lookup = [registry](std::string_view n) { return find_in(registry.get(), std::string(n)); };
    ctx.dialer_registry = rule_provider_slot;
    ctx.strict = strict;
    ctx.fetch.offline = test_mode;
    auto fetch = [fn = services.prefetch_payloads, defs = *raw.rule_providers, ctx = std::move(ctx)] {
      return fn(defs, ctx);
    };
    auto fetched_op = on_pool(std::move(fetch), "rule-provider payload prefetch task failed: {}");
    auto fetched = co_await std::move(fetched_op);
    // A failed prefetch is only a warning, even in strict mode: the payload map stays empty, and
    // step 12 still runs and can fail on its own account.
    if (fetched)
      *payloads = std::move(*fetched);
    else
      VESK_WARN(kRuntimeLogTarget, "{}", fetched.error());
  }
  // The same payloads are kept in two forms: this ordered one for the geodata steps 9 and 10, the
  // map for the outbounds and the rule providers. It has to be taken after step 8 has filled the
  // map.
  const auto ordered_payloads = std::make_shared<const RuleProviderPayloads>(payloads_in_order(raw, *payloads));

  // 9. Geodata downloads.
  if (!test_mode) {
    // Scanned again although step 7 may have done so, because the fetched payloads can contain
    // rule lines that call for further databases.
    auto scan_op = missing_downloads_on_pool(shared_raw, out.geodata, ordered_payloads);
    const auto wanted = co_await std::move(scan_op);
    const common::OutboundProxyPtr via = wanted.empty() ? nullptr : find_in(registry.get(), first_name);
    const std::filesystem::path root = home_dir.value_or(common::resolve_config_dir());
    // Downloads run one after another, and a failure skips just that file.
    for (const GeodataDownload& d : wanted) {
      if (d.url.empty()) {
        VESK_WARN(kRuntimeLogTarget,
                  "geodata: no download address for {}: none is configured or built in; set geodata.url.{}",
                  d.path.string(), d.url_key);
        continue;
      }
      // Log lines use this shortened form; the download itself needs the full URL.
      const std::string shown = common::redact_url(d.url);
      // The target must pass the path check before anything is fetched. The checked path is the
      // one written to, while the messages show the configured one.
      auto target = check_home_write_path("geodata", d.path, root);
      if (!target) {
        VESK_WARN(kRuntimeLogTarget, "geodata: failed to download {} \xE2\x80\x94 {}", shown, target.error().message);
        continue;
      }
      VESK_INFO(kRuntimeLogTarget, "geodata: downloading {} to {}", shown, d.path.string());
      auto download_op = services.download_geodata_file(d.url, *target, via);
      auto done = co_await std::move(download_op);
      // Not fatal: step 10 works with whatever files are in place and decides whether the build
      // can go on.
      if (!done) VESK_WARN(kRuntimeLogTarget, "geodata: failed to download {} \xE2\x80\x94 {}", shown, done.error());
    }
  }

  // 10. Geodata indexes, each database opened once for the whole build.
  auto index_job = [fn = services.build_geodata_indexes, shared_raw, geodata = out.geodata, ordered_payloads,
                    test_mode] { return fn(*shared_raw, geodata, *ordered_payloads, test_mode); };
  // Has to follow step 9, so that databases downloaded there are already on disk when the job
  // opens them.
  auto indexed_op = on_pool(std::move(index_job), "parser context build task failed: {}");
  auto indexed = co_await std::move(indexed_op);
  if (!indexed) co_return std::unexpected(error(std::move(indexed.error())));
  // The inner error is already a ConfigError and is passed on unchanged, whereas the task failure
  // above is plain text and needs wrapping.
  if (!*indexed) co_return std::unexpected(std::move(indexed->error()));
  const rules::GeodataIndexes indexes = std::move(**indexed);

  // 11. The outbound registry of the parser context, unless step 7 built it;
  // the rule providers of step 12 may download through it.
  inputs.geodata = indexes;
  // Set even when step 7 has already built the registry, because step 14 uses the same inputs.
  inputs.rule_payloads = payloads;
  if (!outbounds) {
    auto built_op =
        outbounds_on_pool(services.build_context_outbounds, shared_raw, inputs, "config rebuild task failed: {}");
    auto built = co_await std::move(built_op);
    if (!built) co_return std::unexpected(std::move(built.error()));
    outbounds = std::move(*built);
    registry = std::make_shared<const common::OutboundRegistry>(outbounds->registry);
  }
  // Publishes the registry to everything that was given this slot in the earlier steps. Either
  // step 7 or step 11 has set it by now, so it is not null here, and step 13 can dereference it.
  rule_provider_slot->store(registry);

  // 12. Rule providers.
  auto rule_providers = std::make_shared<RuleProviderMap>();
  if (raw.rule_providers && !raw.rule_providers->empty()) {
    // The values are matched to the fields by position, so this list must follow their declared
    // order. The last, empty one is the fetch settings, completed on the next line.
    RuleProviderLoadInputs load{*raw.rule_providers, home_dir, indexes, registry, find_in(registry.get(), first_name),
                                payloads, rule_provider_slot, strict, {}};
    load.fetch.offline = test_mode;
    auto loaded_op = load_rule_providers(std::move(load), services.build_rule_providers);
    auto loaded = co_await std::move(loaded_op);
    // Here a failure ends the build, in contrast to the prefetch of step 8, which only tried to
    // get the payloads early.
    if (!loaded) co_return std::unexpected(error(std::move(loaded.error())));
    *rule_providers = std::move(*loaded);
  }

  // 13. DNS.
  DnsBuildInput dns_in{raw, *registry};
  dns_in.geoip_path = raw.geodata ? raw.geodata->mmdb_path : std::nullopt;
  dns_in.config_dir = home_dir;
  dns_in.geosite = indexes.geosite;
  // A plain pointer: the map must stay in place until the DNS build has been awaited, and this
  // frame's shared pointer sees to that.
  dns_in.rule_providers = rule_providers.get();
  dns_in.config_test_mode = test_mode;
  auto dns_op = services.build_dns_config(dns_in);
  auto dns = co_await std::move(dns_op);
  if (!dns) co_return std::unexpected(std::move(dns.error()));
  out.dns = std::move(*dns);

  // The DIRECT outbound was built with an empty lookup, which gets its resolver only now that the
  // DNS section exists.
  if (direct_resolver) direct_resolver->hand_over(out.dns.resolver);

  // 14. The parser context, with the rule providers loaded and the registry
  // of step 11.
  inputs.rule_providers = *rule_providers;
  // The last use of `outbounds`; the next statement moves the inputs away too, so neither may be
  // read below.
  inputs.outbounds = std::move(*outbounds);
  auto final_job = [fn = services.build_parser_context, shared_raw, inputs = std::move(inputs)] {
    return fn(*shared_raw, inputs);
  };
  auto final_context_op = run_blocking_build(std::move(final_job));
  auto final_context = co_await std::move(final_context_op);
  if (!final_context) co_return std::unexpected(error(std::move(final_context.error())));

  // 15. Listeners.
  out.default_bind = default_bind_address(raw);
  // The listeners build on the default bind address, so that has to be derived first.
  auto listeners = build_listeners(raw, out.default_bind.listen, out.default_bind.tproxy_sni);
  if (!listeners) co_return std::unexpected(std::move(listeners.error()));
  out.listeners = std::move(*listeners);

  // 16. TUN.
  auto tun = build_tun_config(raw.tun, raw.max_connections);
  if (!tun) co_return std::unexpected(std::move(tun.error()));
  out.tun = std::move(*tun);

  // 17. Control API.
  auto ui = external_ui_folder(raw, home_dir.value_or(common::resolve_config_dir()));
  if (!ui) co_return std::unexpected(std::move(ui.error()));
  out.controller.external_ui = std::move(*ui);
  auto controller = parse_listen_addr("external-controller", raw.external_controller);
  if (!controller) co_return std::unexpected(std::move(controller.error()));
  out.controller.external_controller = *controller;
  out.controller.secret = raw.secret;
  out.controller.external_ui_url = raw.external_ui_url;

  // 18. Sniffer.
  auto sniffer = build_sniffer_config(raw.sniffer, raw.tproxy_sni, strict);
  if (!sniffer) co_return std::unexpected(std::move(sniffer.error()));
  out.sniffer = std::move(*sniffer);

  // 19. Inbound authentication.
  auto auth = build_inbound_auth(raw.authentication, raw.skip_auth_prefixes);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  out.inbound_auth = std::move(*auth);

  // 20. Done.
  out.parser_context = std::move(*final_context);
  // The counts are read from the result because the context has just been moved into it.
  VESK_INFO(kRuntimeLogTarget, "Config loaded: mode={}, proxies={}, rules={}", common::fmt_mode(out.mode),
            out.parser_context.registry.size(), out.parser_context.rules.size());
  out.proxy_providers = std::move(proxy_providers);
  out.proxy_provider_slot = std::move(proxy_provider_slot);
  out.rule_providers = std::move(rule_providers);
  out.rule_provider_slot = std::move(rule_provider_slot);
  out.selector_store = std::move(store);
  // This empties the shared document, so it comes after the last step that reads it.
  out.raw = std::move(raw);
  co_return out;
}

}  // namespace vesk::config
