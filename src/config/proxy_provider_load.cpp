/*
 * Loads a provider's document and swaps the resulting nodes into the provider. A load takes the
 * provider's load lock, fetches the text from a file, a URL or the on-disk cache, and hands it to
 * install_provider_document, which skips unchanged content, reads the YAML, resolves ECH data and
 * builds the outbounds on the blocking pool. Only when that has succeeded are the names, the
 * cache, the node list, the member views and finally the content stamp replaced, so a failed load
 * keeps the nodes in place. The entry points differ in whether they may fall back to the cache and
 * in who gets to see the error.
 */
#include "config/proxy_provider_load.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "common/utf8.hpp"
#include "config/ech_dns.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "config/plugin_policy.hpp"
#include "config/record_reader.hpp"
#include "config/yaml/merge.hpp"
#include "config/yaml/nesting.hpp"
#include "config/yaml/reader.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/group/relay_group.hpp"
#include "rules/regex.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::OutboundProxyPtr;
using common::log::Level;

// A provider file or cache file is read whole only up to the download cap.
constexpr std::size_t kMaxProviderDocumentBytes = 268'435'456;
constexpr std::string_view kShadowsocksType = "ss";

using Fetched = std::expected<ProviderDocument, std::string>;

// read_text_file: the file as UTF-8 text, or the I/O error's text. Blocking.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  // A file over the size cap takes the same error path as one that cannot be opened. The text is
  // checked for UTF-8 before it is handed on, as the download path does with a response body.
  auto bytes = common::read_file_bounded(path, kMaxProviderDocumentBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string shown_path(const fs::path& path) { return quoted_literal(path.string()); }

// The path is taken by value because the job owns it while running on another thread. `sweep`
// first removes temporary files left beside the path by interrupted atomic writes; it is set for
// the cache, which this code writes, and not for a "file" provider's document.
asio::awaitable<std::expected<std::string, std::string>> read_text_file_blocking(fs::path path, bool sweep) {
  auto job = [path = std::move(path), sweep] {
    if (sweep) common::remove_stale_temp_siblings(path);
    return read_text_file(path);
  };
  auto op = common::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

// `source` refers into the provider's settings. It stays valid across the awaits because this
// frame holds the provider itself and the settings do not change after the build.
asio::awaitable<Fetched> fetch_http(ProxyProviderPtr provider, const HttpSource& source, ProviderLoadEnv env) {
  const ProxyProviderSettings& s = provider->settings();
  auto proxy = resolve_download_proxy(s.registry, s.download_proxy);
  if (!proxy) {
    // initial_provider_load reads this flag to choose its message, so it is set before the error
    // is returned. It records name resolution only: a download that fails later leaves it cleared.
    provider->download_proxy_unresolved().store(true);
    co_return std::unexpected(fmt::format("proxy-provider '{}': {}", s.name, proxy.error()));
  }
  provider->download_proxy_unresolved().store(false);
  // A placeholder, since std::expected needs some value here; both branches below overwrite it.
  std::expected<ByteBuffer, common::ContextError> body = std::unexpected(common::ContextError("no download"));
  // A getter supplied in `env` takes the place of the built-in HTTP client and receives the same
  // URL, headers and proxy.
  if (env.get) {
    auto op = env.get(source.url, s.header, std::move(*proxy));
    body = co_await std::move(op);
  } else {
    auto op = http_get(source.url, s.header, std::move(*proxy), env.http);
    body = co_await std::move(op);
  }
  if (!body) co_return std::unexpected(body.error().chain());
  const auto bytes = body->span();
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = common::utf8_fault(text))
    co_return std::unexpected(fmt::format("response body is not UTF-8: {}", fault->description));
  // `true` marks the text as fresh, which lets the install write it to the cache.
  co_return ProviderDocument{std::move(text), true};
}

// The node list of a document: "proxies" of a mapping that has it, else the
// whole document; null means no nodes.
std::expected<std::vector<yaml::Value>, std::string> node_list(yaml::Value& root) {
  // A mapping without "proxies" leaves `list` at the root, which is not a sequence and so gives
  // the error below. An empty document or "proxies:" without a value is null and gives an empty
  // list, which installs as zero nodes.
  yaml::Value* list = &root;
  if (root.is_mapping())
    if (const yaml::Value* p = root.find("proxies")) list = const_cast<yaml::Value*>(p);
  if (list->is_null()) return std::vector<yaml::Value>{};
  if (!list->is_sequence())
    return std::unexpected(fmt::format("provider content is not a proxy list: {}",
                                       invalid_type(*list, "a sequence").message));
  // Moves the nodes out of the tree instead of copying them. The const_cast above exists for this,
  // and it is valid because `root` itself is not const.
  return std::move(list->items());
}

// The pointer refers into `node` and lives no longer than it does. Null stands alike for a node
// that is not a mapping, a missing key and a value that is not a string.
const std::string* proxy_provider_load_string_at(const yaml::Value& node, std::string_view key) {
  const yaml::Value* v = node.is_mapping() ? node.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Changes A to Z only and ignores the locale, so "SS" becomes "ss" and can be compared with the
// lower-case exclude_type entries.
std::string proxy_provider_load_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The node's own front proxy: none, a name, or the malformed-value error.
std::expected<std::optional<std::string>, std::string> own_front(const yaml::Value& node) {
  const yaml::Value* v = node.is_mapping() ? node.find("dialer-proxy") : nullptr;
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    // "" counts as no front proxy. A string of white space only, or a value such as a number,
    // falls through to the error at the end.
    if (v->as_string().empty()) return std::nullopt;
    std::string_view trimmed = common::trim_unicode_space(v->as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(std::string("malformed `dialer-proxy` value \xE2\x80\x94 expected a proxy/group name"));
}

// Steps 7 to 11 of the install, on the blocking pool: the node parses
// (parse_proxy may start background work and takes its time over large
// lists), the cache write and the swap.
ProviderLoadResult install_nodes(const ProxyProviderPtr& provider, std::vector<yaml::Value> list, bool strict,
                                 bool fresh, const std::string& text, ContentStamp stamp) {
  const ProxyProviderSettings& s = provider->settings();
  std::vector<OutboundProxyPtr> nodes;
  nodes.reserve(list.size());
  std::vector<std::string> names_in_use;
  // The filters run before the parse, so a node they drop cannot fail a strict load however
  // malformed it is. A node without a string "name" is matched as "".
  for (const yaml::Value& node : list) {
    const std::string* name_ptr = proxy_provider_load_string_at(node, "name");
    const std::string name = name_ptr ? *name_ptr : std::string();
    const std::string* type_ptr = proxy_provider_load_string_at(node, "type");
    const std::string type = type_ptr ? proxy_provider_load_ascii_lower(*type_ptr) : std::string();
    if (s.filter && !rules::regex_search(*s.filter, name)) continue;
    if (s.exclude_filter && rules::regex_search(*s.exclude_filter, name)) continue;
    if (std::find(s.exclude_type.begin(), s.exclude_type.end(), type) != s.exclude_type.end()) continue;
    // Adds the node's front proxy to names_in_use only when the node was built, so skipped nodes
    // leave no name behind.
    auto outbound = apply_provider_dialer_proxy(*provider, node, name, names_in_use);
    if (outbound) {
      nodes.push_back(std::move(*outbound));
      continue;
    }
    // Nothing in the provider has been touched yet, so this return keeps the old names, cache
    // file, nodes and stamp. Outside strict mode the bad node is logged and left out, and the rest
    // are installed.
    if (strict) return std::unexpected(fmt::format("node '{}' failed to parse (strict mode): {}", name, outbound.error()));
    VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget, "failed to parse proxy", {"provider", s.name},
                    {"proxy", name}, {"error", outbound.error()});
  }
  provider->set_dialer_proxy_names(std::move(names_in_use));

  // Text that came from the cache is not written back to it. The write comes after the parse, so a
  // document that was rejected does not replace the last cached one.
  if (const auto* http = std::get_if<HttpSource>(&s.source); http && fresh && http->cache_path) {
    // Silent: a cache that cannot be written only costs the next start its
    // fallback.
    std::error_code ec;
    if (const fs::path parent = http->cache_path->parent_path(); !parent.empty()) fs::create_directories(parent, ec);
    (void)common::write_file_atomic(*http->cache_path, std::string_view(text));
  }

  install_provider_proxies(*provider, std::move(nodes));
  {
    // The stamp is set last. If an earlier step fails, the gate still holds the old stamp, and the
    // same text is tried again at the next load instead of being skipped as unchanged.
    std::lock_guard lock(provider->content_gate_mutex());
    provider->content_gate() = stamp;
  }
  // True means the nodes were replaced; install_provider_document returns false when the content
  // was unchanged.
  return true;
}

// load_with: the load lock around `fetch` and the install.
template <class Fetch>
asio::awaitable<ProviderLoadResult> load_with(ProxyProviderPtr provider, Fetch fetch) {
  auto locking = provider->load_lock().lock();
  // The guard lives to the end of the coroutine and so covers both the fetch and the install.
  // Without it, a slow older download could finish last and overwrite the nodes of a newer one.
  auto guard = co_await std::move(locking);
  // `fetch` is called only once the lock is held, so a waiting load starts its download after the
  // previous load has finished.
  auto fetching = fetch();
  Fetched doc = co_await std::move(fetching);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto installing = install_provider_document(provider, std::move(doc->text), doc->fresh);
  co_return co_await std::move(installing);
}

ProviderLoadResult log_refresh_failure(const ProxyProvider& provider, ProviderLoadResult r) {
  if (!r)
    VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget, "proxy-provider refresh failed", {"provider", provider.name()},
                    {"error", r.error()});
  return r;
}

}  // namespace

// Reads the provider's own source with no fallback to the cache, so a periodic refresh cannot
// replace live nodes with older cached ones.
asio::awaitable<Fetched> fetch_proxy_provider_document(ProxyProviderPtr provider, ProviderLoadEnv env) {
  const ProxyProviderSettings& s = provider->settings();
  if (const auto* file = std::get_if<FileSource>(&s.source)) {
    auto op = read_text_file_blocking(file->path, false);
    auto text = co_await std::move(op);
    if (!text)
      co_return std::unexpected(
          fmt::format("proxy-provider '{}': failed to read {}: {}", s.name, shown_path(file->path), text.error()));
    co_return ProviderDocument{std::move(*text), true};
  }
  // The file case has returned above, so the variant holds an HttpSource here.
  const HttpSource& http = std::get<HttpSource>(s.source);
  auto op = fetch_http(provider, http, std::move(env));
  co_return co_await std::move(op);
}

// The variant for first loads, where an older document is better than no nodes at all. It uses the
// cache only after the download has failed.
asio::awaitable<Fetched> fetch_proxy_provider_with_cache(ProxyProviderPtr provider, ProviderLoadEnv env) {
  auto op = fetch_proxy_provider_document(provider, std::move(env));
  Fetched fetched = co_await std::move(op);
  const ProxyProviderSettings& s = provider->settings();
  const auto* http = std::get_if<HttpSource>(&s.source);
  // A failed "file" read is returned as it is, because there is no second source for it.
  if (fetched || !http) co_return fetched;
  VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget, "HTTP provider fetch failed, trying cache", {"provider", s.name},
                  {"error", fetched.error()});
  // From here on the caller gets an error about the cache; the download's own error appears only
  // in the warning above.
  if (!http->cache_path)
    co_return std::unexpected(
        fmt::format("proxy-provider '{}': fetch failed and no on-disk cache is configured", s.name));
  auto reading = read_text_file_blocking(*http->cache_path, true);
  auto text = co_await std::move(reading);
  if (!text)
    co_return std::unexpected(
        fmt::format("proxy-provider '{}': no cache at {}: {}", s.name, shown_path(*http->cache_path), text.error()));
  // `false` keeps the install from writing the cached text back to its own file.
  co_return ProviderDocument{std::move(*text), false};
}

std::expected<std::vector<yaml::Value>, std::string> read_provider_nodes(std::string_view text) {
  // The order matters: nesting is checked before the reader builds a tree, and merge keys are
  // expanded before the list is taken, so a node that gets its fields through "<<" arrives
  // complete.
  if (!yaml::check_yaml_nesting(text))
    return std::unexpected(std::string("provider YAML exceeds the nesting-depth limit"));
  auto root = yaml::read_document(text);
  if (!root) return std::unexpected(fmt::format("provider YAML is malformed: {}", root.error().message));
  if (auto merged = yaml::expand_merge_keys(*root); !merged)
    return std::unexpected(fmt::format("provider YAML merge keys failed to expand: {}", merged.error().message));
  return node_list(*root);
}

asio::awaitable<ProviderLoadResult> install_provider_document(ProxyProviderPtr provider, std::string text,
                                                              bool fresh) {
  // The flag is read once, so the stamp, the ECH step and the node parses agree even if a reload
  // calls set_strict in the meantime.
  const bool strict = provider->strict();
  const ContentStamp stamp{std::hash<std::string_view>{}(text), strict};
  {
    std::lock_guard lock(provider->content_gate_mutex());
    // Equal text under the same strict flag is skipped, and updated_at keeps its old value. The
    // flag is part of the stamp, so a reload that turns strict on has the same document checked
    // again under the stricter rule.
    if (provider->content_gate() == stamp) co_return false;
  }
  // The blocking jobs own the text: a cancelled caller does not wait for them.
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto read_job = [shared] { return read_provider_nodes(*shared); };
  auto reading = common::spawn_blocking(std::move(read_job));
  auto list = co_await std::move(reading);
  if (!list) co_return std::unexpected(std::move(list.error()));

  // Works on the list in this frame, so it has to finish before the list is moved into the install
  // job below.
  auto ech = preresolve_ech(*list, strict);
  if (auto resolved = co_await std::move(ech); !resolved)
    co_return std::unexpected(fmt::format("{} (strict mode)", resolved.error()));

  // The job holds the provider and the text through shared pointers and owns the nodes, so it
  // needs nothing from this frame once it has started. `mutable` allows the nodes to be moved out
  // again.
  auto job = [provider, nodes = std::move(*list), strict, fresh, shared, stamp]() mutable {
    return install_nodes(provider, std::move(nodes), strict, fresh, *shared, stamp);
  };
  auto installing = common::spawn_blocking(std::move(job));
  co_return co_await std::move(installing);
}

std::expected<OutboundProxyPtr, std::string> parse_provider_node(const yaml::Value& node, bool ipv6,
                                                                 bool allow_external_plugin,
                                                                 const proxy::TcpDialerPtr& dialer) {
  const std::string* type = proxy_provider_load_string_at(node, "type");
  const std::string* plugin = proxy_provider_load_string_at(node, "plugin");
  // An external plugin starts a local program, and here the node that names it comes from the
  // provider's document. Two switches must both be on: the provider's own allow-external-plugin,
  // tested first, and the process-wide policy. Every other node goes straight to parse_proxy.
  if (type && *type == kShadowsocksType && plugin && is_external_plugin(*plugin)) {
    const std::string* name = proxy_provider_load_string_at(node, "name");
    if (!allow_external_plugin)
      return std::unexpected(fmt::format(
          "ss[{}]: external SIP003 plugin '{}' is not allowed on provider-sourced nodes \xE2\x80\x94 it spawns a local "
          "executable selected by remote content (issue #513); set the provider's `allow-external-plugin: true` to "
          "opt in",
          name ? *name : std::string(), *plugin));
    if (!external_plugins_allowed())
      return std::unexpected(fmt::format("ss[{}]: external plugins are disabled by process policy",
                                         name ? *name : std::string()));
  }
  return parse_proxy(node, dialer, ipv6);
}

std::expected<OutboundProxyPtr, std::string> apply_provider_dialer_proxy(const ProxyProvider& provider,
                                                                         const yaml::Value& node,
                                                                         const std::string& node_name,
                                                                         std::vector<std::string>& names_in_use) {
  const ProxyProviderSettings& s = provider.settings();
  // The node's own value is checked even when a provider setting will replace it, so a malformed
  // "dialer-proxy" rejects the node in every case.
  auto own = own_front(node);
  if (!own) return std::unexpected(std::move(own.error()));
  // The override comes first, then the provider's dialer-proxy, then the node's own. With
  // dialer-proxy "A" and a node that names "B", the front is "A". An override of "" still counts
  // as set, so it wins and leaves the node without a front proxy.
  std::optional<std::string> front = s.override_dialer_proxy ? s.override_dialer_proxy
                                     : s.dialer_proxy        ? s.dialer_proxy
                                                             : *own;
  const proxy::TcpDialerPtr plain = std::make_shared<proxy::DefaultTcpDialer>();
  if (!front || front->empty()) return parse_provider_node(node, s.ipv6, s.allow_external_plugin, plain);
  // A node dialing through itself would never reach a real connection, so it is rejected before
  // anything is built.
  if (*front == node_name) return std::unexpected(std::string("`dialer-proxy` points to the node itself"));

  // The reference carries the front proxy's name and the registry cell, not an outbound. The first
  // attempt gets a copy, because the wrapper further down may still need it.
  proxy::DialerProxyRef ref{*front, s.registry};
  auto injected =
      parse_provider_node(node, s.ipv6, s.allow_external_plugin, std::make_shared<proxy::FrontProxyTcpDialer>(ref));
  OutboundProxyPtr out;
  if (injected) {
    out = std::move(*injected);
  } else {
    // The node could not be built on the front-proxy dialer, so it is parsed again on a plain one.
    // If that fails as well, the fault is in the node itself and this second error is the one
    // returned.
    auto fallback = parse_provider_node(node, s.ipv6, s.allow_external_plugin, plain);
    if (!fallback) return fallback;
    VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget,
                    fmt::format("cannot inject dialer-proxy '{}'; falling back to the relay-based wrapper", *front),
                    {"provider", s.name}, {"proxy", node_name}, {"error", injected.error()});
    out = std::make_shared<proxy::DialerProxyWrapper>(std::move(ref), std::move(*fallback));
  }
  // Reached by injected and wrapped nodes alike. The search keeps each name once: ten nodes behind
  // "A" add a single entry.
  if (std::find(names_in_use.begin(), names_in_use.end(), *front) == names_in_use.end())
    names_in_use.push_back(*front);
  return out;
}

// Serves as the `keep` predicate of retain_member_views: false reports that the group has dropped
// its list, and the view is then removed.
bool refresh_member_view(const ProviderMemberView& view, const std::vector<OutboundProxyPtr>& nodes) {
  proxy::ProviderMembersPtr members = view.members.lock();
  if (!members) return false;
  std::vector<OutboundProxyPtr> kept;
  for (const OutboundProxyPtr& node : nodes)
    if (view.filters.passes(*node)) kept.push_back(node);
  // The filtering is done before the lock is taken, so readers of the view wait only for the swap.
  // `kept` was declared before the lock, so the old outbounds it now holds are released after the
  // unlock.
  std::unique_lock lock(members->mutex);
  members->proxies.swap(kept);
  return true;
}

void install_provider_proxies(ProxyProvider& provider, std::vector<OutboundProxyPtr> nodes) {
  VESK_LOG_FIELDS(Level::Info, kProxyProviderLogTarget, "proxy-provider refreshed", {"provider", provider.name()},
                  {"count", std::to_string(nodes.size())});
  const proxy::ProviderMembersPtr& list = provider.nodes();
  {
    // The list object stays and only its contents change, so groups that share it through an
    // unfiltered member_view see the new nodes at once.
    std::unique_lock lock(list->mutex);
    list->proxies.swap(nodes);
  }
  // `nodes` holds the old outbounds; they go when their last user lets go.
  nodes.clear();
  {
    // A shared lock lets others read the nodes while the views are refilled. The locks nest as
    // node list, member views, then a single view's list; code that needs more than one of them
    // has to keep this order or risk a deadlock.
    std::shared_lock lock(list->mutex);
    provider.retain_member_views(
        [&](const ProviderMemberView& view) { return refresh_member_view(view, list->proxies); });
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number in
  // the unsigned field, so 0 is stored instead.
  provider.set_updated_at(now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

asio::awaitable<ProviderLoadResult> initial_proxy_provider_fetch(ProxyProviderPtr provider, ProviderLoadEnv env) {
  // The closure holds its own copies of the provider and `env`, because it runs only after the
  // wait for the load lock.
  auto fetch = [provider, env]() { return fetch_proxy_provider_with_cache(provider, env); };
  auto op = load_with(provider, std::move(fetch));
  co_return co_await std::move(op);
}

// Fails when the source cannot be read, without trying the cache. The failure is logged and also
// returned, and the provider keeps the nodes it had.
asio::awaitable<ProviderLoadResult> load_proxy_provider(ProxyProviderPtr provider, ProviderLoadEnv env) {
  auto fetch = [provider, env]() { return fetch_proxy_provider_document(provider, env); };
  auto op = load_with(provider, std::move(fetch));
  ProviderLoadResult r = co_await std::move(op);
  co_return log_refresh_failure(*provider, std::move(r));
}

asio::awaitable<ProviderLoadResult> refresh_proxy_provider(ProxyProviderPtr provider, ProviderLoadEnv env) {
  auto op = load_proxy_provider(std::move(provider), std::move(env));
  co_return co_await std::move(op);
}

// For callers that do not wait for a result: an error ends in the log and the provider stays as it
// was.
asio::awaitable<void> reload_initial_fetch_task(ProxyProviderPtr provider, ProviderLoadEnv env) {
  auto op = initial_proxy_provider_fetch(provider, std::move(env));
  auto r = co_await std::move(op);
  if (!r) VESK_WARN(kProxyProviderApiLogTarget, "proxy-provider '{}': initial fetch failed: {}", provider->name(), r.error());
}

// Only logs. The flag set by fetch_http tells a download proxy that could not be resolved apart
// from other failures.
void initial_provider_load(ProxyProvider& provider, const std::string& error) {
  const char* text = provider.download_proxy_unresolved().load()
                         ? "initial provider load failed (proxy not resolvable yet); starting empty \xE2\x80\x94 will "
                           "retry once the route map is published"
                         : "initial provider load failed; starting empty";
  VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget, text, {"provider", provider.name()}, {"error", error});
}

// Takes the load lock itself instead of using load_with, because it treats the two kinds of
// failure differently. A failed fetch counts as success even in strict mode, and the provider
// starts empty; a document that arrives but cannot be installed is an error when `strict` is set.
asio::awaitable<std::expected<void, std::string>> startup_proxy_provider_load(ProxyProviderPtr provider, bool strict,
                                                                              ProviderLoadEnv env) {
  auto locking = provider->load_lock().lock();
  auto guard = co_await std::move(locking);
  auto fetching = fetch_proxy_provider_with_cache(provider, std::move(env));
  Fetched doc = co_await std::move(fetching);
  if (!doc) {
    initial_provider_load(*provider, doc.error());
    co_return std::expected<void, std::string>{};
  }
  auto installing = install_provider_document(provider, std::move(doc->text), doc->fresh);
  ProviderLoadResult r = co_await std::move(installing);
  if (!r) {
    // `strict` decides only whether the error is returned. The install itself follows the flag
    // stored in the provider.
    if (strict) co_return std::unexpected(std::move(r.error()));
    initial_provider_load(*provider, r.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vesk::config
