// A downloaded subscription document on arbitrary bytes: no crash; strict
// and lenient reading agree wherever strict reading succeeds; what reads
// merges into a configuration, merging it twice changes nothing, and the
// merged configuration writes back to a document that reads again with the
// same nodes, groups and rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "config/subscription_document.hpp"
#include "config/subscription_merge.hpp"

namespace {

using vesk::config::RawConfig;

bool same_content(const vesk::config::SubscriptionContent& a, const vesk::config::SubscriptionContent& b) {
  return a.proxies == b.proxies && a.proxy_groups == b.proxy_groups && a.rules == b.rules;
}

RawConfig base_config() {
  auto c = vesk::config::parse_raw_config(R"(
proxies: [{name: local, type: http, server: 127.0.0.1, port: 1}]
proxy-groups: [{name: local-group, type: select, proxies: [local]}]
rules: ['MATCH,DIRECT']
subscriptions: [{name: s, url: 'http://127.0.0.1/s'}, {name: t, url: 'http://127.0.0.1/t', applied-proxies: [a]}]
)");
  if (!c) std::abort();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = vesk::config::parse_subscription(text, /*strict=*/false);
  auto strict = vesk::config::parse_subscription(text, /*strict=*/true);
  if (strict && (!lenient || !same_content(*strict, *lenient))) std::abort();
  if (!lenient) return 0;

  static const RawConfig kBase = base_config();
  RawConfig once = kBase;
  const auto counts = vesk::config::merge_subscription(once, "s", *lenient);
  if (!counts || counts->proxies != once.proxies->size()) std::abort();
  RawConfig twice = once;
  if (vesk::config::merge_subscription(twice, "s", *lenient) != counts || !(twice == once)) std::abort();

  auto written = vesk::config::raw_config_to_yaml(once);
  if (!written) return 0;
  auto reread = vesk::config::parse_raw_config(*written);
  if (!reread || reread->proxies != once.proxies || reread->proxy_groups != once.proxy_groups ||
      reread->rules != once.rules)
    std::abort();
  return 0;
}
