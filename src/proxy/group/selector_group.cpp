/*
 * Forwards dials, health checks and delay queries to one member picked by name. current() looks
 * the selection up in the member list on each call, so a new choice takes effect from the next
 * dial. select() and set_fixed() write the selection slot and then pass the name to the optional
 * store, from which the constructor restores it.
 */
#include "proxy/group/selector_group.hpp"

#include <fmt/format.h>

namespace vesk::proxy {

namespace asio = boost::asio;
using common::OutboundProxyPtr;
using common::ProxyError;

ProxyError connect_over_unsupported(std::string_view group) {
  return ProxyError::not_supported(fmt::format("{}: connect_over not supported", group));
}

SelectorGroup::SelectorGroup(SelectorGroupOptions options)
    : GroupBase(std::move(options.name)), members_(std::move(options.members)), store_(std::move(options.store)) {
  // The stored name is taken without looking it up in members_; while no member has that name,
  // current() answers with the first one.
  if (auto stored = stored_choice(store_, name_)) selection_.set(common::ShortText(*stored));
}

OutboundProxyPtr SelectorGroup::current() const {
  if (auto sel = selection_.get())
    if (auto m = members_.find(sel->view())) return m;
  // A selection that names no member (a provider dropped it) falls back too.
  return members_.first();
}

std::optional<std::string> SelectorGroup::selection() const {
  auto sel = selection_.get();
  if (!sel) return std::nullopt;
  return sel->str();
}

bool SelectorGroup::support_udp(const common::DialContext& ctx) const {
  auto c = current();
  return c && c->support_udp(ctx);
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> SelectorGroup::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  // The member is picked once per dial, so a selection made while the dial is suspended affects
  // later dials only.
  auto c = current();
  if (!c) co_return std::unexpected(ProxyError::proxy("no proxy selected"));
  co_return co_await c->dial_tcp(metadata, ctx);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> SelectorGroup::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  auto c = current();
  if (!c) co_return std::unexpected(ProxyError::proxy("no proxy selected"));
  co_return co_await c->dial_udp(metadata, ctx);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> SelectorGroup::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  // The stream was handed over by value and nothing will run over it, so it is released before the
  // error is reported.
  stream.reset();
  co_return std::unexpected(connect_over_unsupported(name_));
}

bool SelectorGroup::alive() const {
  auto c = current();
  // The group's own health state and the member must both be alive; a live member does not make up
  // for a group marked dead.
  return health_.alive() && c && c->alive();
}

bool SelectorGroup::alive_for_url(std::string_view url) const {
  auto c = current();
  return health_.alive() && c && c->alive_for_url(url);
}

std::uint16_t SelectorGroup::last_delay() const {
  auto c = current();
  // 0 stands for no measurement, the same value UrlTestGroup::fastest() passes over when it ranks
  // delays.
  return c ? c->last_delay() : 0;
}

std::uint16_t SelectorGroup::last_delay_for_url(std::string_view url) const {
  auto c = current();
  return c ? c->last_delay_for_url(url) : 0;
}

std::vector<common::delay_sample> SelectorGroup::delay_history() const {
  auto c = current();
  return c ? c->delay_history() : std::vector<common::delay_sample>{};
}

std::optional<std::string> SelectorGroup::now() const {
  auto c = current();
  if (!c) return std::nullopt;
  return std::string(c->name());
}

asio::awaitable<std::expected<void, ProxyError>> SelectorGroup::select(std::string name) {
  // An unknown name is refused before anything changes, so the slot and the store keep the earlier
  // choice.
  if (!members_.find(name)) co_return std::unexpected(ProxyError::proxy("proxy not exist"));
  selection_.set(common::ShortText(name));
  persist_choice(store_, name_, name);
  co_return std::expected<void, ProxyError>{};
}

void SelectorGroup::set_fixed(std::optional<std::string> name) {
  // Clearing means nothing for a selector: there is always a current member.
  if (!name) return;
  // Unlike select(), this does not look the name up first; a name without a member is kept and
  // persisted, and current() falls back to the first member meanwhile.
  selection_.set(common::ShortText(*name));
  persist_choice(store_, name_, *name);
}

}  // namespace vesk::proxy
