#include "api/proxy_info.hpp"

#include <fmt/format.h>

#include "api/json_text.hpp"
#include "common/log.hpp"
#include "common/metadata.hpp"
#include "common/outbound/dial_context.hpp"

namespace vesk::api {
namespace {

constexpr std::string_view kRoutesTarget = "vesk_api::routes";

void log_building(const common::OutboundProxy& proxy, const std::optional<std::vector<std::string>>& all,
                  const std::optional<std::string>& now) {
  using common::log::Level;
  if (!common::log::enabled(Level::Debug, kRoutesTarget)) return;
  const std::string name(proxy.name());
  const std::string type(common::fmt_adapter_type(proxy.adapter_type()));
  constexpr std::string_view kMessage = "building ProxyInfo";
  // Absent values leave their field out.
  if (all && now)
    common::log::emit(Level::Debug, kRoutesTarget, kMessage,
                      {{"name", name}, {"proxy_type", type}, {"member_count", std::to_string(all->size())}, {"current", *now}});
  else if (all)
    common::log::emit(Level::Debug, kRoutesTarget, kMessage,
                      {{"name", name}, {"proxy_type", type}, {"member_count", std::to_string(all->size())}});
  else if (now)
    common::log::emit(Level::Debug, kRoutesTarget, kMessage, {{"name", name}, {"proxy_type", type}, {"current", *now}});
  else
    common::log::emit(Level::Debug, kRoutesTarget, kMessage, {{"name", name}, {"proxy_type", type}});
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out.append(",\"").append(key).append("\":");
  append_json_string(out, *value);
}

void append_delay_time(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace

ProxyInfo build_proxy_info(const common::OutboundProxyPtr& proxy) {
  ProxyInfo info;
  common::GroupView* group = proxy->as_group();
  if (group) {
    info.all = group->member_names();
    info.now = group->now();
  }
  log_building(*proxy, info.all, info.now);
  if (const std::uint16_t last = proxy->last_delay(); last != 0) info.delay = last;
  info.name = proxy->name();
  info.type = common::fmt_adapter_type(proxy->adapter_type());
  info.alive = proxy->alive();
  const auto samples = proxy->delay_history();
  info.history.reserve(samples.size());
  for (const auto& s : samples) info.history.push_back({s.time, s.delay});
  info.udp = proxy->support_udp(common::DialContext{});
  if (group) {
    if (common::SelectableGroup* selectable = group->as_selectable()) info.fixed = selectable->fixed();
    info.test_url = group->test_url();
    info.expected_status = group->expected_status();
  }
  return info;
}

namespace {

void append_delay_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const auto in_day = floor<nanoseconds>(time - day);
  const hh_mm_ss hms{in_day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto ns = hms.subseconds().count(); ns != 0) {
    int digits = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", ns, digits);
  }
  out.push_back('Z');
}

}  // namespace

std::string format_delay_time(std::chrono::system_clock::time_point time) {
  std::string out;
  append_delay_time(out, time);
  return out;
}

void write_proxy_info(std::string& out, const ProxyInfo& info) {
  out.append("{\"name\":");
  append_json_string(out, info.name);
  out.append(",\"type\":");
  append_json_string(out, info.type);
  out.append(info.alive ? ",\"alive\":true,\"history\":[" : ",\"alive\":false,\"history\":[");
  for (std::size_t i = 0; i < info.history.size(); ++i) {
    out.append(i == 0 ? "{\"time\":\"" : ",{\"time\":\"");
    append_delay_time(out, info.history[i].time);
    out.append("\",\"delay\":");
    append_json_uint(out, info.history[i].delay);
    out.push_back('}');
  }
  out.append(info.udp ? "],\"udp\":true" : "],\"udp\":false");
  if (info.all) {
    out.append(",\"all\":[");
    for (std::size_t i = 0; i < info.all->size(); ++i) {
      if (i != 0) out.push_back(',');
      append_json_string(out, (*info.all)[i]);
    }
    out.push_back(']');
  }
  append_optional_text(out, "now", info.now);
  append_optional_text(out, "fixed", info.fixed);
  append_optional_text(out, "testUrl", info.test_url);
  append_optional_text(out, "expectedStatus", info.expected_status);
  if (info.delay) {
    out.append(",\"delay\":");
    append_json_uint(out, *info.delay);
  }
  out.push_back('}');
}

void write_proxies_response(std::string& out, const common::OutboundRegistry& registry, bool groups_only) {
  out.append("{\"proxies\":{");
  bool first = true;
  for (const auto& [name, proxy] : registry) {
    if (groups_only) {
      common::GroupView* group = proxy->as_group();
      if (!group || !group->member_names()) continue;
    }
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    write_proxy_info(out, build_proxy_info(proxy));
  }
  out.append("}}");
}

}  // namespace vesk::api
