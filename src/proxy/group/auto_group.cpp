/*
 * Implements what automatic groups have in common, leaving the choice of member to two virtual
 * methods. Dials and look-ups go to dial_member, while delay, history and name answers describe
 * current, so the two may differ. A forced name lives in forced_ and is written to the store on
 * every change, from where the constructor restores it. Dials also feed the use counter and share
 * window_ for accounting.
 */
#include "proxy/group/auto_group.hpp"

#include "proxy/group/selector_group.hpp"

namespace vesk::proxy {

namespace asio = boost::asio;
using common::OutboundProxyPtr;
using common::ProxyError;

// Moves the strings, members and store out of options, so a derived constructor can rely only on
// tolerance afterwards. The body reads store_ and name_, which are initialized by then.
AutoGroup::AutoGroup(AutoGroupOptions& options)
    : GroupBase(std::move(options.name)),
      members_(std::move(options.members)),
      test_url_(std::move(options.test_url)),
      expected_status_(std::move(options.expected_status)),
      store_(std::move(options.store)) {
  // An empty stored name is a cleared choice.
  if (auto stored = stored_choice(store_, name_); stored && !stored->empty()) forced_.set(common::ShortText(*stored));
}

// Probes are left out so that the group's own tests do not count as use. Relaxed order is enough,
// as the counter guards no other data.
void AutoGroup::count_use(const common::Metadata& m) noexcept {
  if (!is_probe_metadata(m)) use_count_.fetch_add(1, std::memory_order_relaxed);
}

bool AutoGroup::support_udp(const common::DialContext& ctx) const {
  auto m = dial_member();
  return m && m->support_udp(ctx);
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> AutoGroup::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  count_use(metadata);
  // The member is picked once per dial, after counting, so a dial that finds no member still
  // counts as a use.
  auto m = dial_member();
  if (!m) co_return std::unexpected(ProxyError::proxy("no proxy available"));
  co_return co_await accounted_dial_tcp(name_, window_, std::move(m), metadata, ctx);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> AutoGroup::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  count_use(metadata);
  auto m = dial_member();
  if (!m) co_return std::unexpected(ProxyError::proxy("no proxy available"));
  co_return co_await accounted_dial_udp(name_, window_, std::move(m), metadata, ctx);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> AutoGroup::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  // The stream is released before the error is returned, so the caller does not get it back.
  stream.reset();
  co_return std::unexpected(connect_over_unsupported(name_));
}

// Without touch the same member is returned, but the look-up leaves no trace in the use count.
OutboundProxyPtr AutoGroup::unwrap(const common::Metadata& metadata, bool touch) {
  if (touch) count_use(metadata);
  return dial_member();
}

// Both the group's own health and the current member's must be good; a group with no current
// member is not alive.
bool AutoGroup::alive() const {
  auto c = current();
  return health_.alive() && c && c->alive();
}

bool AutoGroup::alive_for_url(std::string_view url) const {
  auto c = current();
  return health_.alive() && c && c->alive_for_url(url);
}

std::uint16_t AutoGroup::last_delay() const {
  auto c = current();
  // Zero also stands for having no current member.
  return c ? c->last_delay() : 0;
}

std::uint16_t AutoGroup::last_delay_for_url(std::string_view url) const {
  auto c = current();
  return c ? c->last_delay_for_url(url) : 0;
}

std::vector<common::delay_sample> AutoGroup::delay_history() const {
  auto c = current();
  return c ? c->delay_history() : std::vector<common::delay_sample>{};
}

std::optional<std::string> AutoGroup::now() const {
  auto c = current();
  if (!c) return std::nullopt;
  return std::string(c->name());
}

// An unknown name fails before anything changes, so the earlier choice stays in force and in the
// store. Otherwise the name is fixed and persisted first, and only then does after_select run.
asio::awaitable<std::expected<void, ProxyError>> AutoGroup::select(std::string name) {
  auto member = members_.find(name);
  if (!member) co_return std::unexpected(ProxyError::proxy("proxy not exist"));
  set_fixed(std::move(name));
  co_await after_select(std::move(member));
  co_return std::expected<void, ProxyError>{};
}

// Does nothing by default; a derived group overrides it to act on the new choice, and select waits
// for it to finish.
asio::awaitable<void> AutoGroup::after_select(OutboundProxyPtr) { co_return; }

// Does not check that the name belongs to a member; select does that before calling.
void AutoGroup::set_fixed(std::optional<std::string> name) {
  if (name) {
    forced_.set(common::ShortText(*name));
    persist_choice(store_, name_, *name);
  } else {
    forced_.set(std::nullopt);
    // The empty string marks a cleared choice, which the constructor skips, so the group starts
    // unforced next time.
    persist_choice(store_, name_, "");
  }
}

// Returns the name as it was set, whether or not a member by that name is found now.
std::optional<std::string> AutoGroup::fixed() const {
  auto f = forced_.get();
  if (!f) return std::nullopt;
  return f->str();
}

}  // namespace vesk::proxy
