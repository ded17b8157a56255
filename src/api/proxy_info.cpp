/*
 * Turns one outbound, or a registry of them, into the JSON text of the control API.
 * build_proxy_info first copies what the outbound and its group view report into a plain
 * ProxyInfo, and write_proxy_info then appends that struct to the response, so the writer itself
 * asks the outbound nothing. write_proxies_response runs the pair for the entries of a registry
 * and appends to one shared string. Timestamps go through append_delay_time, which
 * format_delay_time shares.
 */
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
  // Tested before the name and type strings are made, since this runs for each outbound of a
  // listing and would otherwise allocate for an event nobody reads.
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

// The key starts with a comma, so an earlier field must already stand in the object. Only an
// absent value is skipped: an empty text is still written as "". `key` is not escaped, so it must
// be a plain literal.
void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out.append(",\"").append(key).append("\":");
  append_json_string(out, *value);
}

void append_delay_time(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace

// The values are read one after another, not as one snapshot: a probe that ends in between can
// show in the history but not yet in `delay`. `group` stays null for a plain outbound, which
// leaves all the group fields absent.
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
  // Asked with a default-constructed context, so the answer does not depend on a particular
  // connection.
  info.udp = proxy->support_udp(common::DialContext{});
  if (group) {
    if (common::SelectableGroup* selectable = group->as_selectable()) info.fixed = selectable->fixed();
    info.test_url = group->test_url();
    info.expected_status = group->expected_status();
  }
  return info;
}

namespace {

// Two decimal digits of `v` (0..99) at `p`.
char* put2(char* p, unsigned v) {
  // Returns the position after the two digits, so calls chain. A value of 100 or more would give a
  // character past '9', so callers must keep to the range.
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// append_delay_time writes RFC 3339 by hand: it runs for every sample of
// every outbound of a listing. The date comes from the day count by the
// proleptic Gregorian civil-from-days algorithm (H. Hinnant's
// "chrono-Compatible Low-Level Date Algorithms").
void append_delay_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  constexpr std::int64_t kNsPerDay = 86'400'000'000'000;
  std::int64_t days = ns_total / kNsPerDay;
  std::int64_t in_day = ns_total % kNsPerDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives day 0 and -1, corrected here to day -1 and
  // 23:59:59.999999999.
  if (in_day < 0) {
    in_day += kNsPerDay;
    --days;
  }
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of the counted year. Example:
  // 2024-05-06 is day 19849, z 739317, era 5, doe 8832, yoe 24, doy 66, mp 2, which gives day 6,
  // month 5 and year 24 + 2000.
  const std::int64_t z = days + 719'468;
  // Subtracting 146096 first makes the division round down for negative z: -1 gives era -1, not 0,
  // so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and belong to the next calendar year, hence
  // the added 1.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);

  const auto secs = static_cast<unsigned>(in_day / 1'000'000'000);
  auto fraction = static_cast<unsigned>(in_day % 1'000'000'000);
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);  // outside RFC 3339's range; written plainly
  } else {
    char y[4];
    put2(put2(y, static_cast<unsigned>(year / 100)), static_cast<unsigned>(year % 100));
    out.append(y, 4);
  }
  // At most 26 characters are used: 15 from the first dash to the seconds, 10 for the point and
  // nine digits, and the Z.
  char buf[32];
  char* p = buf;
  *p++ = '-';
  p = put2(p, month);
  *p++ = '-';
  p = put2(p, day);
  *p++ = 'T';
  p = put2(p, secs / 3600);
  *p++ = ':';
  p = put2(p, secs / 60 % 60);
  *p++ = ':';
  p = put2(p, secs % 60);
  if (fraction != 0) {
    int digits = 9;
    // Ends because fraction is not zero. 120000000 loses seven zeros and becomes 12 with digits 2,
    // written ".12".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *p++ = '.';
    // Filled from the right so that leading zeros survive: 5000000 ns becomes 5 with digits 3,
    // written ".005".
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += digits;
  }
  *p++ = 'Z';
  out.append(buf, static_cast<std::size_t>(p - buf));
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
  // This text also opens the history array, and the "udp" text after the loop closes it; the two
  // must change together.
  out.append(info.alive ? ",\"alive\":true,\"history\":[" : ",\"alive\":false,\"history\":[");
  for (std::size_t i = 0; i < info.history.size(); ++i) {
    out.append(i == 0 ? "{\"time\":\"" : ",{\"time\":\"");
    append_delay_time(out, info.history[i].time);
    out.append("\",\"delay\":");
    append_json_uint(out, info.history[i].delay);
    out.push_back('}');
  }
  out.append(info.udp ? "],\"udp\":true" : "],\"udp\":false");
  // A group without members writes "all":[], while an absent list leaves the key out.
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
  // Only a starting size: longer entries make the string grow, and with `groups_only` the reserve
  // still counts the skipped entries.
  constexpr std::size_t kBytesPerEntry = 256;  // a plain outbound with a short history
  out.reserve(out.size() + registry.size() * kBytesPerEntry);
  out.append("{\"proxies\":{");
  // A flag, not the position, decides the comma, because skipped entries before the first group
  // would otherwise leave a stray one.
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
