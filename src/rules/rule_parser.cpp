/*
 * Splits one rule line into fields and builds the rule, recursing for the logic kinds AND, OR and
 * NOT. parse_at picks the grammar by the head of the line: parse_simple hands its fields to
 * build_simple_rule, while parse_logic cuts the payload into groups, rewrites each as a full line
 * and sends it back through parse_at one level deeper. The same context travels through every
 * level, so nested regexes draw on one budget. rule_target_field walks the same grammar without
 * building anything, so a change to the field layout must be made in both places.
 */
#include "rules/rule_parser.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "rules/kinds/basic_rule.hpp"
#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/logic_rules.hpp"
#include "rules/rule_keywords.hpp"
#include "rules/target_interner.hpp"

namespace vesk::rules {
namespace {

using Result = std::expected<RulePtr, std::string>;
constexpr std::size_t kRuleParserNoMatch = std::string_view::npos;

template <class... Args>
std::unexpected<std::string> rule_parser_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

std::string_view rule_parser_trim(std::string_view s) noexcept { return common::trim_white_space(s); }

std::string_view trim_start(std::string_view s) noexcept {
  // trim_white_space returns a view into `s`; keep everything from its start.
  return s.substr(static_cast<std::size_t>(rule_parser_trim(s).data() - s.data()));
}

// Fields: up to N comma-separated fields; the last one keeps any further
// commas.
template <std::size_t N>
struct Fields {
  // Views into the split text, not trimmed; entries from `count` onward are empty.
  std::array<std::string_view, N> field;
  std::size_t count = 0;
};

// Yields at least one field, even for empty text, so field[0] can be read without a check. With N
// = 3, "a,b,c,d" becomes "a", "b" and "c,d".
template <std::size_t N>
Fields<N> split_fields(std::string_view s) noexcept {
  Fields<N> out;
  for (;;) {
    const std::size_t comma = out.count + 1 < N ? s.find(',') : kRuleParserNoMatch;
    out.field[out.count++] = s.substr(0, comma);
    if (comma == kRuleParserNoMatch) return out;
    s.remove_prefix(comma + 1);
  }
}

// The logic kind a head names ("and", " Or " ...), if any.
std::optional<RuleType> logic_kind(std::string_view head) noexcept {
  // Case is ignored here, while the simple keywords and MATCH are compared exactly: "and,..." is a
  // logic rule, but "match,..." is not a MATCH rule.
  head = rule_parser_trim(head);
  if (equals_ignore_ascii_case(head, "AND")) return RuleType::And;
  if (equals_ignore_ascii_case(head, "OR")) return RuleType::Or;
  if (equals_ignore_ascii_case(head, "NOT")) return RuleType::Not;
  return std::nullopt;
}

// The index of the ")" that closes the "(" at s[0], by counting; there is
// no quoting. kNoMatch when none does.
std::size_t closing_paren(std::string_view s) noexcept {
  // Counts the parentheses still open. In "(a,(b)),x" it goes 1, 2, 1, 0 and the result is index
  // 6. Text without "(" in front gives no match, since a ")" counts only while one is open.
  std::size_t open = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++open;
    } else if (s[i] == ')' && open > 0 && --open == 0) {
      return i;
    }
  }
  return kRuleParserNoMatch;
}

// The character that starts `s`, for messages: one whole UTF-8 sequence,
// or U+FFFD for a byte that starts none.
std::string_view first_char(std::string_view s) noexcept {
  // Needs non-empty text, which the loop in scan_groups ensures. Stray continuation bytes fall
  // into the two-byte case and are then turned down by the UTF-8 check, as is a sequence cut off
  // at the end.
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  const std::string_view c = s.substr(0, len);
  return c.size() == len && common::is_valid_utf8(c) ? c : "\uFFFD";
}

// The groups "(...)" of a logic payload, without their parentheses. Only
// spaces and commas may stand between groups.
std::expected<std::vector<std::string_view>, std::string> scan_groups(std::string_view inner) {
  std::vector<std::string_view> groups;
  while (!inner.empty()) {
    if (inner[0] == ' ' || inner[0] == ',') {
      inner.remove_prefix(1);
      continue;
    }
    if (inner[0] != '(') return rule_parser_fail("expected '(' starting a group, got '{}'", first_char(inner));
    const std::size_t close = closing_paren(inner);
    if (close == kRuleParserNoMatch) return rule_parser_fail("unbalanced parentheses in logic payload");
    // For "(a,b),(c)" close is 4, so three characters from index 1 give "a,b". Nested parentheses
    // stay inside the group and are scanned when that group is parsed.
    groups.push_back(inner.substr(1, close - 1));
    inner.remove_prefix(close + 1);
  }
  return groups;
}

// Declared ahead because parse_logic and parse_at call each other.
Result parse_at(std::string_view line, const RuleContext& ctx, std::size_t depth);

// A group's text rewritten into a line of its own, with the inner target
// and, for a simple rule, its third field moved into the options.
std::expected<std::string, std::string> group_line(std::string_view kind, std::string_view group) {
  const Fields<3> f = split_fields<3>(group);
  const std::string_view keyword = rule_parser_trim(f.field[0]);
  if (keyword == "MATCH") return rule_parser_fail("{} rule: MATCH is not allowed inside logic groups", kind);
  if (f.count < 2 || rule_parser_trim(f.field[1]).empty())
    return rule_parser_fail("{} rule: '{}' has no payload", kind, group);
  // A regex may hold commas, but a group cannot tell them from an options
  // field.
  if (keyword == "DOMAIN-REGEX" && f.count == 3)
    return rule_parser_fail("{} rule: {} payloads containing commas are not supported inside logic groups",
                kind, "DOMAIN-REGEX");
  // A nested logic group keeps its text whole, because its payload has commas of its own that the
  // three-way split cuts through. The inner target is simply appended after the closing
  // parenthesis.
  const std::string_view trimmed = rule_parser_trim(group);
  if (logic_kind(trimmed.substr(0, trimmed.find(','))))
    return fmt::format("{},{}", trimmed, kLogicInnerTarget);
  if (f.count == 2) return fmt::format("{},{},{}", keyword, rule_parser_trim(f.field[1]), kLogicInnerTarget);
  return fmt::format("{},{},{},{}", keyword, rule_parser_trim(f.field[1]), kLogicInnerTarget, rule_parser_trim(f.field[2]));
}

Result parse_logic(RuleType type, std::string_view rest, const RuleContext& ctx, std::size_t depth) {
  const std::string_view kind = fmt_rule_type(type);
  // A top-level logic rule has depth 0, so kMaxLogicDepth levels are allowed and the next one
  // fails. This bounds the call stack used by the recursion; a simple rule inside the deepest
  // level still parses.
  if (depth >= kMaxLogicDepth)
    return rule_parser_fail("{} rule: nesting exceeds {} levels", kind, kMaxLogicDepth);

  rest = trim_start(rest);
  if (!rest.starts_with('('))
    return rule_parser_fail("{} rule: expected '(' after rule type, got: {}", kind, rest);
  // The adapter is found from the matching parenthesis and not by counting commas, since the
  // payload contains commas itself.
  const std::size_t close = closing_paren(rest);
  if (close == kRuleParserNoMatch) return rule_parser_fail("{} rule: unbalanced parentheses", kind);
  const std::string_view after = trim_start(rest.substr(close + 1));
  if (!after.starts_with(',')) return rule_parser_fail("{} rule: expected ',ADAPTER' after payload", kind);
  // Fields after the adapter are ignored: options mean nothing here.
  const std::string_view adapter = rule_parser_trim(split_fields<2>(after.substr(1)).field[0]);
  if (adapter.empty()) return rule_parser_fail("{} rule: missing adapter", kind);

  auto groups = scan_groups(rest.substr(1, close - 1));
  if (!groups) return rule_parser_fail("{} rule: {}", kind, groups.error());
  // Reached for payloads such as "()" or "( , )", where scanning succeeds but finds no group.
  if (groups->empty()) return rule_parser_fail("{} rule: empty payload", kind);

  std::vector<RulePtr> members;
  members.reserve(groups->size());
  for (const std::string_view group : *groups) {
    auto member_line = group_line(kind, group);
    if (!member_line) return std::unexpected(std::move(member_line.error()));
    // member_line is a temporary string that ends with this turn of the loop, so a built member
    // must not keep views into it.
    auto member = parse_at(*member_line, ctx, depth + 1);
    if (!member) return member;  // a member's error passes unchanged
    members.push_back(std::move(*member));
  }

  if (type == RuleType::Not) {
    if (members.size() != 1)
      return rule_parser_fail("NOT rule requires exactly 1 inner rule, got {}", members.size());
    // The text has to be made before members[0] is moved into the rule below.
    std::string payload = fmt::format("NOT {}", members[0]->payload());
    return std::make_shared<const NotRule>(std::move(payload), intern_target(adapter),
                                           std::move(members[0]));
  }
  const std::string_view joint = type == RuleType::And ? " AND " : " OR ";
  // Members with payloads x and y give "x AND y"; a single member gives its own payload without a
  // joint. Nested payloads are inserted without parentheses, so this text is for display and
  // cannot be parsed back.
  std::string payload;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) payload += joint;
    payload += members[i]->payload();
  }
  return std::make_shared<const LogicRule>(type == RuleType::And, std::move(members),
                                           std::move(payload), intern_target(adapter));
}

Result parse_simple(std::string_view line, const RuleContext& ctx) {
  const Fields<4> f = split_fields<4>(line);
  if (f.count < 2) return rule_parser_fail("invalid rule: {}", line);
  const std::string_view keyword = rule_parser_trim(f.field[0]);
  // Tested before the three-field minimum, because MATCH has no payload and its target is the
  // second field. Later fields are not looked at.
  if (keyword == "MATCH") return std::make_shared<const MatchRule>(intern_target(rule_parser_trim(f.field[1])));
  if (f.count == 2) return rule_parser_fail("rule needs at least 3 parts: {}", line);
  SimpleRuleLine simple{.keyword = keyword,
                        .payload = rule_parser_trim(f.field[1]),
                        .target = rule_parser_trim(f.field[2]),
                        .options = std::nullopt};
  // Set only when a fourth field exists, so the builders can tell a line without options from one
  // whose options are empty.
  if (f.count == 4) simple.options = rule_parser_trim(f.field[3]);
  return build_simple_rule(simple, ctx);
}

Result parse_at(std::string_view line, const RuleContext& ctx, std::size_t depth) {
  // Applies to the line as given and again to each rewritten member line, which includes the added
  // inner target.
  if (line.size() > kMaxRuleLineBytes) return rule_parser_fail("rule line exceeds {} bytes", kMaxRuleLineBytes);
  const std::size_t comma = line.find(',');
  if (comma != kRuleParserNoMatch) {
    if (const auto type = logic_kind(line.substr(0, comma)))
      return parse_logic(*type, line.substr(comma + 1), ctx, depth);
  }
  return parse_simple(line, ctx);
}

}  // namespace

Result parse_rule(std::string_view line, const RuleContext& ctx) { return parse_at(line, ctx, 0); }

// Gives a single rule a budget of its own. Calling this for each line of a list would start a new
// budget every time, so lists use the overload that takes a context.
Result parse_rule(std::string_view line, const GeodataIndexes& indexes) {
  RegexBudget regexes("rule");
  return parse_at(line, {indexes, regexes}, 0);
}

// The result is a view into `line` and is valid only as long as that text. Payload and keyword are
// not checked, so a target can be returned for a line that parse_rule would reject, and it may be
// empty, as for "MATCH,".
std::optional<std::string_view> rule_target_field(std::string_view line) noexcept {
  line = rule_parser_trim(line);
  if (line.starts_with('#')) return std::nullopt;
  const std::size_t comma = line.find(',');
  if (comma == kRuleParserNoMatch) return std::nullopt;
  const std::string_view head = rule_parser_trim(line.substr(0, comma));
  if (equals_ignore_ascii_case(head, "SUB-RULE")) return std::nullopt;
  std::string_view target;
  // Follows the same steps as parse_logic to step over the payload, but gives nothing where that
  // function would report an error.
  if (logic_kind(head)) {
    const std::string_view rest = trim_start(line.substr(comma + 1));
    if (!rest.starts_with('(')) return std::nullopt;
    const std::size_t close = closing_paren(rest);
    if (close == kRuleParserNoMatch) return std::nullopt;
    const std::string_view after = trim_start(rest.substr(close + 1));
    if (!after.starts_with(',')) return std::nullopt;
    target = split_fields<2>(after.substr(1)).field[0];
  } else {
    const Fields<4> f = split_fields<4>(line);
    if (head == "MATCH") {
      // A comma was found above, so there are at least two fields and this one is present.
      target = f.field[1];
    } else {
      if (f.count < 3) return std::nullopt;
      target = f.field[2];
    }
  }
  return rule_parser_trim(target);
}

// Unknown pieces are skipped without an error, and flags are only ever switched on, so order and
// repeats do not matter. "src, foo" sets both flags: src implies no_resolve.
RuleOptions parse_rule_options(std::string_view options) {
  RuleOptions out;
  for (;;) {
    const std::size_t comma = options.find(',');
    const std::string_view piece = rule_parser_trim(options.substr(0, comma));
    if (equals_ignore_ascii_case(piece, "no-resolve")) {
      out.no_resolve = true;
    } else if (equals_ignore_ascii_case(piece, "src")) {
      out.src = out.no_resolve = true;
    }
    if (comma == kRuleParserNoMatch) return out;
    options.remove_prefix(comma + 1);
  }
}

}  // namespace vesk::rules
