// Subscription merge figures in one run: a document of N nodes, N/10 groups
// and N rules, read by parse_subscription and merged by merge_subscription
// into a configuration that holds as many (half hand-written, half from the
// subscription's previous version, a tenth of the new names owned by another
// subscription, a duplicated rule line per ten), for N = 10,000 and 20,000.
// Target: the doubled input merges in at most 2.5x the time (no quadratic
// scan); the document read, mostly the YAML reader's, is shown beside it.
// Times are the thread's CPU time, best of several rounds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/raw_config_reader.hpp"
#include "config/subscription_document.hpp"
#include "config/subscription_merge.hpp"

namespace {

using namespace vesk;

constexpr std::size_t kNodes = 10'000;
constexpr int kRounds = 9;
constexpr double kTargetRatio = 2.5;

std::string node(std::string_view name, std::size_t i) {
  return fmt::format("  - {{name: {}, type: http, server: 127.0.0.{}, port: {}, username: u, password: p}}\n", name,
                     i % 250 + 1, 1000 + i % 60000);
}

// The new version of subscription "s": nodes sub-{n/2 .. 3n/2}, half of them
// renamed since last time; groups and rules likewise.
std::string document(std::size_t n) {
  std::string out = "proxies:\n";
  for (std::size_t i = n / 2; i < n + n / 2; ++i) out += node(fmt::format("sub-{}", i), i);
  out += "proxy-groups:\n";
  for (std::size_t i = n / 20; i < n / 10 + n / 20; ++i)
    out += fmt::format("  - {{name: sub-group-{}, type: select, proxies: [sub-{}, sub-{}]}}\n", i, i, i + 1);
  out += "rules:\n";
  for (std::size_t i = n / 2; i < n + n / 2; ++i) out += fmt::format("  - DOMAIN-SUFFIX,s{}.example,sub-{}\n", i, i);
  return out;
}

std::string yaml_list(std::string_view prefix, std::size_t from, std::size_t to) {
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) out += fmt::format("{}'{}{}'", i == from ? "" : ", ", prefix, i);
  return out + "]";
}

// The configuration before the merge: local-* by hand, sub-{0 .. n/2} from
// the previous version of "s", and "t" claiming a tenth of the new names.
config::RawConfig configuration(std::size_t n) {
  std::string text = "proxies:\n";
  for (std::size_t i = 0; i < n / 2; ++i) text += node(fmt::format("local-{}", i), i);
  for (std::size_t i = 0; i < n / 2; ++i) text += node(fmt::format("sub-{}", i), i);
  text += "proxy-groups:\n";
  for (std::size_t i = 0; i < n / 20; ++i) text += fmt::format("  - {{name: local-group-{}, type: select}}\n", i);
  for (std::size_t i = 0; i < n / 20; ++i) text += fmt::format("  - {{name: sub-group-{}, type: select}}\n", i);
  text += "rules:\n";
  for (std::size_t i = 0; i < n / 2; ++i) text += fmt::format("  - DOMAIN,l{}.example,local-{}\n", i, i);
  for (std::size_t i = 0; i < n / 2; ++i) text += fmt::format("  - DOMAIN-SUFFIX,s{}.example,sub-{}\n", i, i);
  for (std::size_t i = 0; i < n / 2; i += 10) text += fmt::format("  - DOMAIN-SUFFIX,s{}.example,sub-{}\n", i, i);
  text += "subscriptions:\n";
  text += fmt::format("  - {{name: t, url: 'http://127.0.0.1/t', applied-proxies: {}}}\n",
                      yaml_list("sub-", n, n + n / 10));
  std::string applied_rules = "[";
  for (std::size_t i = 0; i < n / 2; ++i)
    applied_rules += fmt::format("{}'DOMAIN-SUFFIX,s{}.example,sub-{}'", i == 0 ? "" : ", ", i, i);
  applied_rules += "]";
  text += fmt::format("  - {{name: s, url: 'http://127.0.0.1/s', applied-proxies: {}, applied-groups: {}, "
                      "applied-rules: {}}}\n",
                      yaml_list("sub-", 0, n / 2), yaml_list("sub-group-", 0, n / 20), applied_rules);
  auto c = config::parse_raw_config(text);
  if (!c) {
    std::fprintf(stderr, "fixture: %s\n", c.error().message.c_str());
    std::exit(1);
  }
  return *c;
}

// The thread's CPU time: on a machine shared with builds, wall time grows
// with the run's length by preemption alone, which would pass for a cost
// that is not linear in the input.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
  double parse_ms = 1e300;
  double merge_ms = 1e300;
  std::size_t proxies = 0;
};

struct Input {
  std::size_t n;
  std::string doc;
  config::RawConfig base;
};

// One timed parse and merge of `in`, folded into `f`.
void measure(const Input& in, Figures& f) {
  config::RawConfig target = in.base;  // copied outside the timed part
  double t0 = cpu_ms();
  auto content = config::parse_subscription(in.doc, /*strict=*/true);
  f.parse_ms = std::min(f.parse_ms, cpu_ms() - t0);
  if (!content) {
    std::fprintf(stderr, "document: %s\n", content.error().c_str());
    std::exit(1);
  }
  t0 = cpu_ms();
  auto counts = config::merge_subscription(target, "s", std::move(*content));
  f.merge_ms = std::min(f.merge_ms, cpu_ms() - t0);
  f.proxies = counts ? counts->proxies : 0;
}

}  // namespace

int main() {
  const Input inputs[] = {{kNodes, document(kNodes), configuration(kNodes)},
                          {2 * kNodes, document(2 * kNodes), configuration(2 * kNodes)}};
  Figures f[2];
  // Rounds alternate the sizes, so that load on the machine hits both alike.
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t i = 0; i < 2; ++i) measure(inputs[i], f[i]);

  std::printf("subscription document of N nodes, N/10 groups, N rules into a configuration of as many (CPU time, best of %d):\n",
              kRounds);
  for (std::size_t i = 0; i < 2; ++i)
    std::printf("  N = %6zu  parse %8.2f ms  merge %7.2f ms  (%zu proxies after)\n", inputs[i].n, f[i].parse_ms,
                f[i].merge_ms, f[i].proxies);
  std::printf("  ratio 2N / N: merge %.2f (target <= %.1f); parse %.2f, both %.2f\n", f[1].merge_ms / f[0].merge_ms,
              kTargetRatio, f[1].parse_ms / f[0].parse_ms,
              (f[1].parse_ms + f[1].merge_ms) / (f[0].parse_ms + f[0].merge_ms));
  return f[0].proxies == 0 || f[1].proxies == 0 ? 1 : 0;
}
