#include "dns/fake_ip_filter.hpp"

#include "common/log.hpp"
#include "common/unicode_text.hpp"

namespace vesk::dns {
namespace {

constexpr std::string_view kLogTarget = "vesk_dns::fakeip";

// insert_entry inserts one trimmed, non-empty entry by its form; true when
// at least one insertion named a domain.
bool insert_entry(FakeIpFilter& f, std::string_view entry) {
  auto insert = [&](std::string_view p) { return f.trie.insert_pattern(p, std::monostate{}); };
  if (entry.starts_with("+.")) {
    // The pattern's wildcards leave out the name itself; add it exactly.
    const bool below = insert(entry);
    const bool exact = insert(entry.substr(2));
    return below || exact;
  }
  if (!entry.starts_with("*.") && entry.find('.') == std::string_view::npos) {
    // A bare label such as "lan" stands for the whole zone.
    const bool below = insert(std::string("+.").append(entry));
    const bool exact = insert(entry);
    return below || exact;
  }
  return insert(entry);
}

}  // namespace

FakeIpFilter build_fake_ip_filter(std::span<const std::string> patterns, bool whitelist) {
  FakeIpFilter f;
  f.whitelist = whitelist;
  bool accepted = false;
  for (const std::string& configured : patterns) {
    const std::string_view entry = common::trim_white_space(configured);
    if (entry.empty()) continue;
    if (insert_entry(f, entry))
      accepted = true;
    else
      VESK_WARN(kLogTarget, "fakeip: skipper ignoring unparsable pattern '{}'", configured);
  }
  f.empty = !accepted;
  if (whitelist && f.empty)
    VESK_WARN(kLogTarget,
              "fakeip: fake-ip-filter-mode=whitelist with empty filter bypasses ALL hosts; treating "
              "as 'skip nothing' instead");
  return f;
}

}  // namespace vesk::dns
