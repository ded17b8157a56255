/*
 * Parses configured rule lines that may refer to rule-providers or sub-rule blocks, and orders
 * those blocks so that each can be built after the ones it uses. Lines of neither kind go on to
 * parse_rule with the caller's context. The same sub_rule_reference serves both the collecting of
 * references and the parsing, so the graph and the built rules agree on what a line names. The
 * cycle check keeps its progress in containers owned by the caller, which lets several runs share
 * finished work.
 */
#include "rules/rule_list.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "rules/rule_parser.hpp"
#include "rules/target_interner.hpp"

namespace vesk::rules {
namespace {

constexpr std::string_view kParserLogTarget = "vesk_config::rule_parser";
constexpr std::size_t kRuleListNoMatch = std::string_view::npos;

std::string_view trim(std::string_view s) noexcept { return common::trim_white_space(s); }

template <class... Args>
std::unexpected<std::string> rule_list_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

// Works on views into `line` and copies just the name; the target goes through the interner. The
// provider must already be in the map, since it is resolved here and not at match time.
std::expected<RulePtr, std::string> parse_rule_set_line(std::string_view line,
                                                        const ProviderMap& providers) {
  // At most four trimmed fields; the options field keeps further commas.
  std::array<std::string_view, 4> f;
  std::size_t count = 0;
  for (std::string_view rest = line;;) {
    // The search stops once three fields are filled. "RULE-SET,ads,REJECT,src,no-resolve" thus
    // leaves "src,no-resolve" in the fourth, which parse_rule_options splits itself.
    const std::size_t comma = count + 1 < f.size() ? rest.find(',') : kRuleListNoMatch;
    f[count++] = trim(rest.substr(0, comma));
    if (comma == kRuleListNoMatch) break;
    rest.remove_prefix(comma + 1);
  }
  if (count < 3) return rule_list_fail("RULE-SET needs <name>,<adapter>");
  const std::string_view name = f[1];
  const std::string_view target = f[2];
  const RuleOptions options = count == 4 ? parse_rule_options(f[3]) : RuleOptions{};
  const auto it = providers.find(name);
  if (it == providers.end()) return rule_list_fail("unknown rule-provider '{}'", name);
  if (options.src && it->second->behavior() == RuleSetBehavior::Domain)
    VESK_WARN(kParserLogTarget,
              "RULE-SET,{},{},src: `src` has no effect on a domain-behavior rule-provider (it is "
              "meaningful only for ipcidr/classical behavior)",
              name, target);
  return std::make_shared<const RuleSetRule>(std::string(name), it->second, intern_target(target),
                                             options.no_resolve, options.src);
}

}  // namespace

std::optional<std::string_view> sub_rule_reference(std::string_view line) noexcept {
  line = trim(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const std::size_t comma = line.find(',');
  if (comma == kRuleListNoMatch) return std::nullopt;
  if (!equals_ignore_ascii_case(trim(line.substr(0, comma)), "SUB-RULE")) return std::nullopt;
  // Trailing fields are tolerated here: "SUB-RULE,a,x" still yields "a". The error for them comes
  // from parse_rule_set_or_sub_rule when the line is parsed.
  const std::string_view rest = trim(line.substr(comma + 1));
  if (rest.empty()) return std::nullopt;
  return trim(rest.substr(0, rest.find(',')));
}

std::expected<RulePtr, std::string> parse_rule_set_or_sub_rule(std::string_view line,
                                                               const ProviderMap& providers,
                                                               const BlockMap& blocks,
                                                               const RuleContext& ctx) {
  // Without a comma, find gives npos and the whole line is compared, so a bare "RULE-SET" reaches
  // the parser that explains which fields it needs.
  if (trim(line.substr(0, line.find(','))) == "RULE-SET") return parse_rule_set_line(line, providers);
  if (const auto name = sub_rule_reference(line)) {
    // sub_rule_reference returned a name, so a comma is known to exist and this substr starts
    // right after the keyword.
    const std::string_view rest = trim(line.substr(line.find(',') + 1));
    if (rest.find(',') != kRuleListNoMatch)
      return rule_list_fail("SUB-RULE takes exactly <block-name> — trailing fields are not supported: '{}'",
                  line);
    // Finds only blocks that are already built, which is why blocks are built in the order the
    // cycle check produces.
    const auto it = blocks.find(*name);
    if (it == blocks.end()) return rule_list_fail("sub-rule '{}' not defined", *name);
    return std::make_shared<const SubRule>(std::string(*name), it->second);
  }
  return parse_rule(line, ctx);
}

std::expected<void, std::string> check_sub_rule_cycles(std::string_view name,
                                                       const SubRuleGraph& graph,
                                                       SubRuleStates& states,
                                                       std::vector<std::string>& path,
                                                       std::vector<std::string>& order) {
  // One frame per block on the path: its references and the next to visit.
  struct Frame {
    // Points into the graph, or at kNoRefs for a block without an entry there, so the graph must
    // not change during a walk.
    const std::vector<std::string>* refs;
    std::size_t next;
  };
  static const std::vector<std::string> kNoRefs;
  std::vector<Frame> frames;

  // enter: true when `block` was pushed, false when it is already done.
  auto enter = [&](std::string_view block) -> std::expected<bool, std::string> {
    const auto it = states.find(block);
    if (it == states.end()) return rule_list_fail("sub-rule block '{}' not defined (internal error)", block);
    // A finished block is skipped, not reported: two blocks may both reference a third. With a ->
    // b, a -> c, b -> d and c -> d, d is entered once and the order is d, b, c, a.
    if (it->second == SubRuleVisit::Done) return false;
    if (it->second == SubRuleVisit::Visiting) {
      std::string cycle;
      // The whole path is printed, including blocks that lead into the loop: a -> b -> c -> b when
      // the run began at a.
      for (const std::string& p : path) cycle += fmt::format("{} -> ", p);
      cycle += block;
      return rule_list_fail("sub-rule cycle detected: {}", cycle);
    }
    it->second = SubRuleVisit::Visiting;
    path.emplace_back(block);
    const auto refs = graph.find(block);
    frames.push_back(Frame{refs == graph.end() ? &kNoRefs : &refs->second, 0});
    return true;
  };

  // When an earlier run already finished `name`, enter pushes nothing, the loop below is skipped
  // and the run succeeds without changing `order`.
  if (auto r = enter(name); !r) return std::unexpected(std::move(r.error()));
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next < top.refs->size()) {
      // The index moves on before enter is called, because enter may grow `frames` and leave `top`
      // dangling. After that call the loop fetches the top frame again.
      const std::string& ref = (*top.refs)[top.next++];
      if (auto r = enter(ref); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    // The state lookup has to come before the move on the next line, which empties the string used
    // as its key. Path and frames are popped together to stay the same length.
    states.find(path.back())->second = SubRuleVisit::Done;
    order.push_back(std::move(path.back()));
    path.pop_back();
    frames.pop_back();
  }
  return {};
}

}  // namespace vesk::rules
