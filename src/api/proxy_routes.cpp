/*
 * Answers the HTTP requests that show one proxy or group and those that measure delay through
 * them. A handler takes the name from the path, finds the outbound in the current routing snapshot
 * with lookup, and either writes its ProxyInfo or runs a delay test. For a test, read_delay_query
 * fetches the raw query texts and parse_delay_params checks them before anything is probed. The
 * checked values then move into single_delay_answer or group_delay_answer, which run the probes
 * and turn their outcomes into a status and body.
 */
#include "api/proxy_routes.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "api/proxy_info.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/redact_url.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "proxy/group/health_probe.hpp"
#include "proxy/group/probe_http.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kProxyRoutesRoutesTarget = "vesk_api::routes";
// The delay routes write the not-found text in lower case, unlike the
// ProxyInfo routes.
constexpr std::string_view kDelayNotFound = "resource not found";
constexpr std::string_view kTimeout = "Timeout";
constexpr std::string_view kDelayTestError = "An error occurred in the delay test";

// parse_timeout_millis: an optional "+" and decimal digits, 1 to 65535.
std::optional<std::uint16_t> parse_timeout_millis(std::string_view text) {
  // Surrounding white space is dropped, then one plus sign: " +250 " gives 250, "+" alone is
  // refused as empty, and "++5" fails at the second sign. Leading zeros are accepted, so "007" is
  // 7.
  text = common::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit so that value cannot overflow: it is at most 65535 before a step,
    // hence at most 655359 after it. "99999999999" is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The registry entry `name` of the current routing snapshot, or null.
common::OutboundProxyPtr lookup(const ApiState& state, std::string_view name) {
  // The local pointer holds on to the snapshot while its registry is searched, even if the routing
  // is replaced meanwhile. No tunnel, no snapshot and no registry all look like an unknown name to
  // the caller.
  const tunnel::RoutingStatePtr routing = state.tunnel ? state.tunnel->current_routing() : nullptr;
  if (!routing || !routing->registry) return nullptr;
  const auto it = routing->registry->find(name);
  return it == routing->registry->end() ? nullptr : it->second;
}

// No value means that the outbound is not a group, which get_group_delay answers with 404.
std::optional<std::vector<common::OutboundProxyPtr>> members_of(const common::OutboundProxyPtr& proxy) {
  common::GroupView* group = proxy->as_group();
  if (!group) return std::nullopt;
  return group->members();
}

void log_delay_test(std::string_view what, std::string_view name, const DelayParams& params) {
  // A test URL may carry credentials in its userinfo or query.
  VESK_DEBUG(kProxyRoutesRoutesTarget, "{} delay test of '{}': {} within {}ms", what, name, common::redact_url(params.url),
             params.timeout.count());
}

}  // namespace

// Only reads the texts; judging them is left to parse_delay_params, so that get_group_delay can
// look the name up between the two steps.
std::expected<DelayQuery, Rejection> read_delay_query(const ApiRequest& request) {
  return query<DelayQuery>(request, field("url", &DelayQuery::url), field("timeout", &DelayQuery::timeout),
                           field("expected", &DelayQuery::expected));
}

// Each failed check gives the same answer, so the order matters only for the null tests that guard
// the dereferences. The blank test works on a trimmed view, while the url passed on keeps its
// white space.
std::expected<DelayParams, ApiResponse> parse_delay_params(const DelayQuery& query) {
  const auto invalid = [] { return std::unexpected(api_error_response(400, kBodyInvalid)); };
  if (!query.url || common::trim_white_space(*query.url).empty()) return invalid();
  if (!query.timeout) return invalid();
  const auto millis = parse_timeout_millis(*query.timeout);
  if (!millis) return invalid();
  // Refused here rather than failing every probe (and marking every tested
  // outbound dead) for a mistake of the request.
  if (!proxy::split_test_url(*query.url)) return invalid();
  // Only checked here: the parsed result is dropped, and the text goes on to the probe.
  if (!proxy::parse_expected_status(query.expected)) return invalid();
  return DelayParams{*query.url, std::chrono::milliseconds(*millis), query.expected};
}

asio::awaitable<ApiResponse> group_delay_answer(common::OutboundProxyPtr group,
                                                std::vector<common::OutboundProxyPtr> members, DelayParams params) {
  // Done before the probes start, and not undone when the deadline passes or a probe times out. A
  // selectable group that does not select by itself keeps its pinned member.
  if (common::GroupView* view = group->as_group()) {
    common::SelectableGroup* selectable = view->as_selectable();
    if (selectable && selectable->is_auto_select()) selectable->set_fixed(std::nullopt);
  }
  std::vector<proxy::NamedMember> named;
  named.reserve(members.size());
  for (auto& m : members) {
    // Taken while `m` still points to the outbound, because the next line moves it away.
    std::string name(m->name());
    named.emplace_back(std::move(name), std::move(m));
  }
  std::optional<common::ShortText> expected;
  if (params.expected) expected = common::ShortText(*params.expected);
  // The time limit is given to the probes and is also the deadline of the whole run. With 40
  // members and 1000 ms, at most 16 run at once, yet all 40 must end within one 1000 ms, not 1000
  // ms per batch.
  auto probes = proxy::probe_members(std::move(named), common::ShortText(params.url), std::move(expected),
                                     params.timeout, kGroupDelayConcurrency);
  // The deadline drops the probes still running: they record nothing.
  auto finished = co_await common::with_timeout(params.timeout, std::move(probes));
  if (!finished) co_return api_error_response(504, kTimeout);
  std::map<std::string, std::uint16_t, std::less<>> delays;
  for (auto& [name, outcome] : *finished) {
    // One member that timed out decides the whole answer, and the delays gathered so far are
    // dropped.
    if (outcome.kind == proxy::ProbeOutcome::Kind::Timeout) co_return api_error_response(504, kTimeout);
    delays.insert_or_assign(std::move(name), outcome.delay);
  }
  std::string body = "{";
  for (const auto& [name, delay] : delays) {
    // A body longer than the opening brace already holds an entry, so a comma is due. Without
    // members the result is "{}".
    if (body.size() > 1) body.push_back(',');
    append_json_string(body, name);
    body.push_back(':');
    append_json_uint(body, delay);
  }
  body.push_back('}');
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> get_proxy(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  const common::OutboundProxyPtr proxy = lookup(state, *name);
  if (!proxy) co_return status_response(404);
  std::string body;
  write_proxy_info(body, build_proxy_info(proxy));
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> get_group_by_name(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  const common::OutboundProxyPtr proxy = lookup(state, *name);
  // The same test as the `groups_only` filter of write_proxies_response, so a group left out of
  // that listing is not found here either.
  if (!proxy || !proxy->as_group() || !proxy->as_group()->member_names())
    co_return api_error_response(404, kResourceNotFound);
  std::string body;
  write_proxy_info(body, build_proxy_info(proxy));
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> get_proxy_delay(ApiState& state, ApiRequest& request, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto query = read_delay_query(request);
  if (!query) co_return rejection_response(query.error());
  auto delay = parse_delay_params(*query);
  if (!delay) co_return std::move(delay.error());
  common::OutboundProxyPtr proxy = lookup(state, *name);
  if (!proxy) co_return api_error_response(404, kDelayNotFound);
  log_delay_test("single", *name, *delay);
  auto answer = single_delay_answer(std::move(proxy), std::move(*delay));
  co_return co_await std::move(answer);
}

// Both arguments are taken by value, so the coroutine owns them while the probe is suspended.
asio::awaitable<ApiResponse> single_delay_answer(common::OutboundProxyPtr proxy, DelayParams params) {
  auto probe = proxy::url_delay_probe(std::move(proxy), std::move(params.url), std::move(params.expected),
                                      params.timeout);
  const proxy::ProbeOutcome outcome = co_await std::move(probe);
  switch (outcome.kind) {
    // The braces confine `body`; without them the later case labels would jump past its
    // initialization, which does not compile.
    case proxy::ProbeOutcome::Kind::Success: {
      std::string body = "{\"delay\":";
      append_json_uint(body, outcome.delay);
      body.push_back('}');
      co_return json_response(std::move(body));
    }
    case proxy::ProbeOutcome::Kind::Timeout:
      co_return api_error_response(504, kTimeout);
    // Leaves the switch for the 503 below, so a failed probe is an error here, whereas
    // group_delay_answer reports it as a delay inside a 200.
    case proxy::ProbeOutcome::Kind::Failure:
      break;
  }
  co_return api_error_response(503, kDelayTestError);
}

asio::awaitable<ApiResponse> get_group_delay(ApiState& state, ApiRequest& request, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto query = read_delay_query(request);
  // A query that cannot be read is rejected before the lookup, but its values are judged after it:
  // timeout "0" gives 404 for an unknown group and 400 for a known one.
  if (!query) co_return rejection_response(query.error());
  common::OutboundProxyPtr group = lookup(state, *name);
  if (!group) co_return api_error_response(404, kDelayNotFound);
  auto members = members_of(group);
  if (!members) co_return api_error_response(404, kDelayNotFound);
  auto delay = parse_delay_params(*query);
  if (!delay) co_return std::move(delay.error());
  log_delay_test("group", *name, *delay);
  auto answer = group_delay_answer(std::move(group), std::move(*members), std::move(*delay));
  co_return co_await std::move(answer);
}

}  // namespace vesk::api
