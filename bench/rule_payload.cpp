// Rule-set payload parse figures in one run (fixed seed): one list of
// 1,000,000 domains parsed by parse_rule_set_payload as text, as YAML, as
// an own-layout ".mrs" file and as a `lumbra` ".mrs" file. Targets: both
// ".mrs" layouts no slower than text (ratio <= 1.00), and each binary parse
// under 2 s (a build blocks a blocking-pool thread at start-up and on every
// reload).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config/rule_set_payload.hpp"
#include "mrs_files.hpp"

namespace {

using namespace vesk;
using namespace vesk::bench;

constexpr std::size_t kEntries = 1'000'000;
constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 5;

Bytes text_file(const std::vector<std::string>& entries) {
  Bytes out;
  for (const auto& e : entries) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back('\n');
  }
  return out;
}

Bytes yaml_file(const std::vector<std::string>& entries) {
  Bytes out{'p', 'a', 'y', 'l', 'o', 'a', 'd', ':', '\n'};
  for (const auto& e : entries) {
    for (char c : std::string("  - '")) out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), e.begin(), e.end());
    out.push_back('\'');
    out.push_back('\n');
  }
  return out;
}

}  // namespace

// An argument names the one format to run (for a profiler).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  std::mt19937_64 rng(kSeed);
  const auto entries = make_entries(kEntries, rng);
  const rules::GeodataIndexes indexes;
  const struct {
    const char* name;
    Bytes bytes;
    config::RuleSetFormat format;
  } payloads[] = {
      {"text", text_file(entries), config::RuleSetFormat::Text},
      {"yaml", yaml_file(entries), config::RuleSetFormat::Yaml},
      {"own .mrs", own_file(entries), config::RuleSetFormat::Mrs},
      {"lumbra .mrs", lumbra_file(entries), config::RuleSetFormat::Mrs},
  };
  // Rounds go through the formats in turn, so that load on the machine hits
  // them alike. Each timed parse follows an untimed one of the same format:
  // a parse mostly allocates, and its cost depends on how much memory the
  // one before it left mapped; without this, each format would be timed
  // after a different predecessor (text after the `lumbra` set's freed
  // tables, own .mrs after the YAML tree).
  std::uint64_t sink = 0;
  double best[std::size(payloads)];
  std::fill(std::begin(best), std::end(best), 1e300);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
      const auto& p = payloads[i];
      if (!only.empty() && only != p.name) continue;
      const auto parse = [&] {
        auto set = config::parse_rule_set_payload(p.bytes, rules::RuleSetBehavior::Domain, p.format, indexes, false);
        sink += set ? (*set)->rule_count() : 0;
      };
      parse();
      best[i] = std::min(best[i], best_ms(1, parse));
    }
  }
  std::printf("parse_rule_set_payload, %zu domains (best of %d):\n", kEntries, kRounds);
  for (std::size_t i = 0; i < std::size(payloads); ++i)
    if (only.empty() || only == payloads[i].name)
      std::printf("  %-12s %10zu bytes  %8.1f ms  ratio to text %.2f\n", payloads[i].name, payloads[i].bytes.size(),
                  best[i], best[i] / best[0]);
  std::printf("targets: both .mrs ratios <= 1.00, each .mrs parse < 2000 ms\n");
  return sink == 0 ? 1 : 0;
}
