/*
 * Turns the split fields of one simple rule line into an immutable rule object, or into the error
 * text for it. Control enters at build_simple_rule, which finds the keyword in a constant table,
 * interns the target and calls that row's builder. A builder checks and normalises the payload,
 * then constructs its kind with make or reports through fail. What builders share comes in through
 * RuleContext: the geodata indexes and the regex budget, so earlier regex rules affect whether
 * later ones fit. Payload views belong to the caller's line, so a rule has to keep its own copy of
 * the text.
 */
#include "rules/rule_keywords.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/ip_addr.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "platform/rule_platform.hpp"
#include "rules/kinds/connection_rules.hpp"
#include "rules/kinds/domain_rules.hpp"
#include "rules/kinds/geo_rules.hpp"
#include "rules/kinds/ip_rules.hpp"
#include "rules/kinds/port_rules.hpp"
#include "rules/kinds/process_rules.hpp"
#include "rules/regex.hpp"
#include "rules/rule_parser.hpp"
#include "rules/target_interner.hpp"

namespace vesk::rules {
namespace {

using Result = std::expected<RulePtr, std::string>;
using common::fmt_addr_parse_error;

// Arguments are formatted at once, so the views passed in need to live only for the call. The
// return type converts to any std::expected with a string error, which lets parse_port_list and
// the builders share it.
template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

// The object is created const, so a rule cannot be changed through the returned pointer once its
// constructor has run. R must convert to what RulePtr points at, otherwise the return does not
// compile.
template <class R, class... Args>
Result make(Args&&... args) {
  return std::make_shared<const R>(std::forward<Args>(args)...);
}

// Folds through the ASCII helper, unlike build_domain, which uses the full Unicode one. Changing
// one of the two changes which spellings of a non-ASCII domain compare equal.
std::string rule_keywords_ascii_lower(std::string_view text) {
  std::string out;
  common::push_ascii_lowercase(out, text);
  return out;
}

// A line without an options field gives default options, so the parser is not run on it. The SRC-
// builders skip this helper and pass fixed options, which means an options field on those lines
// has no effect.
RuleOptions options_of(const SimpleRuleLine& l) {
  return l.options ? parse_rule_options(*l.options) : RuleOptions{};
}

}  // namespace

// ---- ports

// Port lists split at "," and "/"; pieces are trimmed, empty ones skipped.
// A piece with "-" is a range. Ranges keep their order, duplicates
// included. IN-PORT words its errors differently from SRC-PORT/DST-PORT.
std::expected<std::vector<PortRange>, std::string> parse_port_list(std::string_view payload,
                                                                   bool in_port) {
  std::vector<PortRange> ranges;
  // Each turn takes the text up to the next separator. "80, 443/1000-2000" gives 80-80, 443-443
  // and 1000-2000. After a trailing separator the loop runs once more on empty text, adds nothing
  // and ends.
  for (;;) {
    const std::size_t cut = payload.find_first_of(",/");
    // When no separator is left, cut is npos and substr takes the whole remainder, so the last
    // piece needs no code of its own.
    const std::string_view piece = common::trim_white_space(payload.substr(0, cut));
    if (!piece.empty()) {
      // The split is at the first dash, and anything after it belongs to the end bound: "1-2-3"
      // hands "2-3" to parse_u16 as one text.
      const std::size_t dash = piece.find('-');
      if (dash == std::string_view::npos) {
        const auto port = common::parse_u16(piece);
        if (!port) {
          if (in_port) return fail("invalid IN-PORT '{}': {}", piece, port.error());
          return fail("invalid port: {}", port.error());
        }
        // A single port is stored as a range with equal bounds, so matching code has one form to
        // handle. Bounds are inclusive.
        ranges.emplace_back(*port, *port);
      } else {
        const std::string_view first = common::trim_white_space(piece.substr(0, dash));
        const std::string_view last = common::trim_white_space(piece.substr(dash + 1));
        const auto start = common::parse_u16(first);
        if (!start) {
          if (in_port) return fail("invalid IN-PORT range start '{}': {}", first, start.error());
          return fail("invalid port: {}", start.error());
        }
        const auto end = common::parse_u16(last);
        if (!end) {
          if (in_port) return fail("invalid IN-PORT range end '{}': {}", last, end.error());
          return fail("invalid port: {}", end.error());
        }
        // Equal bounds pass, so "443-443" means the same as "443". This check keeps start <= end
        // true for every range that is returned.
        if (*start > *end) {
          if (in_port)
            return fail("invalid IN-PORT range {}-{}: start must be <= end", *start, *end);
          return fail("invalid port range {}-{}: start must be <= end", *start, *end);
        }
        ranges.emplace_back(*start, *end);
      }
    }
    // This test must come before remove_prefix: with cut at npos, cut + 1 would wrap to 0 and the
    // loop would not end.
    if (cut == std::string_view::npos) break;
    payload.remove_prefix(cut + 1);
  }
  // Reached with nothing collected when the payload is empty or holds only separators and white
  // space, such as " , / ". Without this error such a line would build a port rule with no ports.
  if (ranges.empty()) {
    if (in_port) return fail("invalid IN-PORT: empty range list");
    return fail("invalid port: empty range list");
  }
  return ranges;
}

namespace {

// ---- builders, one per keyword

Result build_domain(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  // The lowered text is the one form handed to the rule, so the spelling from the line is not
  // kept, unlike in the GEOSITE or port builders.
  return make<DomainRule>(common::to_lower_full(l.payload), std::move(t));
}

Result build_domain_suffix(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return make<DomainSuffixRule>(rule_keywords_ascii_lower(l.payload), std::move(t));
}

Result build_domain_keyword(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return make<DomainKeywordRule>(rule_keywords_ascii_lower(l.payload), std::move(t));
}

// regex_failure: an invalid pattern in the kind's own words; a pattern past
// the list's budget with the budget's text.
template <class... Args>
std::unexpected<std::string> regex_failure(const RegexError& e, fmt::format_string<Args...> invalid,
                                           Args&&... args) {
  // A budget failure concerns the whole list rather than this pattern, so it must not be worded as
  // an invalid regex. The arguments for the other message are ignored here.
  if (e.kind == RegexError::Kind::OverBudget) return std::unexpected(e.text);
  return fail(invalid, std::forward<Args>(args)...);
}

Result build_domain_regex(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  // Compiling charges the budget shared through ctx, so the same pattern can succeed early in a
  // list and fail late in it.
  auto re = ctx.regexes.compile(l.payload);
  if (!re) return regex_failure(re.error(), "invalid regex: {}", re.error().text);
  return make<DomainRegexRule>(std::move(*re), std::string(l.payload), std::move(t));
}

Result build_domain_wildcard(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  // The wildcard is first translated to a regex and then charged like any other. The rule and the
  // error text keep the wildcard as written, so users see their own pattern and not the
  // translation.
  auto re = ctx.regexes.compile(domain_wildcard_regex(l.payload));
  if (!re) return regex_failure(re.error(), "invalid DOMAIN-WILDCARD pattern '{}': {}", l.payload, re.error().text);
  return make<DomainWildcardRule>(std::move(*re), std::string(l.payload), std::move(t));
}

Result build_geosite(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  const GeodataIndexes& idx = ctx.indexes;
  // Only the part before "@" must be non-empty: "@cn" fails, while "google@cn" and "google" pass.
  // With no "@", find gives npos and the whole payload is tested.
  if (common::trim_white_space(l.payload.substr(0, l.payload.find('@'))).empty())
    return fail("GEOSITE rule requires a category name");
  // Two copies are passed: the lowered one, which still includes any "@" part, and the original
  // spelling.
  return make<GeoSiteRule>(rule_keywords_ascii_lower(l.payload), std::string(l.payload), std::move(t),
                           idx.geosite);
}

Result build_geoip(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  const GeodataIndexes& idx = ctx.indexes;
  // The index pointer is tested before it is dereferenced for the lookup below. A missing database
  // is a build error, not a rule that silently matches nothing.
  if (!idx.country) return fail("GEOIP rule requires a GeoIP database, but none is configured");
  IpSetPtr set = country_index_lookup(*idx.country, l.payload);
  const RuleOptions o = options_of(l);
  // With "src" the line becomes the same kind that SRC-GEOIP builds. No no_resolve argument is
  // needed there, since parse_rule_options already sets that flag together with src.
  if (o.src)
    return make<SrcGeoIpRule>(common::to_upper_full(l.payload), std::move(t), std::move(set));
  return make<GeoIpRule>(common::to_upper_full(l.payload), std::move(t), o.no_resolve,
                         std::move(set));
}

Result build_src_geoip(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  const GeodataIndexes& idx = ctx.indexes;
  if (!idx.country) return fail("SRC-GEOIP rule requires a GeoIP database, but none is configured");
  IpSetPtr set = country_index_lookup(*idx.country, l.payload);
  return make<SrcGeoIpRule>(common::to_upper_full(l.payload), std::move(t), std::move(set));
}

// Shared by IP-CIDR, IP-CIDR6 and SRC-IP-CIDR; the callers differ only in the options they pass.
// The parsed network is stored beside the original text, so the payload keeps its written form.
Result ip_cidr(const SimpleRuleLine& l, SharedTarget t, RuleOptions o) {
  const auto net = common::parse_ip_net(l.payload);
  if (!net) return fail("invalid CIDR: {}", fmt_addr_parse_error(net.error()));
  return make<IpCidrRule>(std::move(t), std::string(l.payload), *net, o.src, o.no_resolve);
}

Result build_ip_cidr(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return ip_cidr(l, std::move(t), options_of(l));
}

Result build_src_ip_cidr(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  // Both flags are set by hand because parse_rule_options, which ties no_resolve to src, is not
  // run here. The result equals that of an IP-CIDR line with the "src" option.
  return ip_cidr(l, std::move(t), {.no_resolve = true, .src = true});
}

Result ip_suffix(const SimpleRuleLine& l, SharedTarget t, RuleOptions o) {
  const std::string_view payload = l.payload;
  // One wording for three failures: no slash, a bad address and a bad length. The reason in
  // parentheses tells them apart, while a length that parses but is too large for its family gets
  // its own text below.
  const auto malformed = [&](std::string_view why) {
    return fail(
        "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len ≤ 32 (IPv4) or 128 (IPv6): "
        "{} ({})",
        payload, why);
  };
  const std::size_t slash = payload.find('/');
  // Like a network, a bare address is not accepted.
  if (slash == std::string_view::npos)
    return malformed(fmt_addr_parse_error(common::AddrParseError::Ip));
  const auto addr = common::parse_ip_addr(payload.substr(0, slash));
  if (!addr) return malformed(fmt_addr_parse_error(addr.error()));
  const auto len = common::parse_u8(payload.substr(slash + 1));
  if (!len) return malformed(common::fmt_parse_int_error(len.error()));
  if (addr->is_v4() && *len > 32)
    return fail("invalid IP-SUFFIX: IPv4 prefix_len {} exceeds 32", *len);
  if (!addr->is_v4() && *len > 128)
    return fail("invalid IP-SUFFIX: IPv6 prefix_len {} exceeds 128", *len);
  return make<IpSuffixRule>(*addr, *len, std::move(t), std::string(payload), o.src, o.no_resolve);
}

Result build_ip_suffix(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return ip_suffix(l, std::move(t), options_of(l));
}

Result build_src_ip_suffix(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return ip_suffix(l, std::move(t), {.no_resolve = true, .src = true});
}

constexpr std::string_view kAsnDatabaseHint =
    "requires an ASN database (GeoLite2-ASN.mmdb); drop the file at "
    "$XDG_CONFIG_HOME/vesk/GeoLite2-ASN.mmdb, $HOME/.config/vesk/GeoLite2-ASN.mmdb, or "
    "./vesk/GeoLite2-ASN.mmdb";

// Shared by IP-ASN and SRC-IP-ASN. The set for the number is looked up while building, so the rule
// is tied to the index that was present then. l.keyword supplies the name in the missing-database
// message.
Result ip_asn(const SimpleRuleLine& l, const GeodataIndexes& idx, SharedTarget t, RuleOptions o) {
  // The index is checked before the number; "IP-ASN,..,src" without one
  // still reads "IP-ASN rule ...".
  if (!idx.asn) return fail("{} rule {}", l.keyword, kAsnDatabaseHint);
  const auto number = common::parse_u32(l.payload);
  if (!number) return fail("invalid IP-ASN value '{}': {}", l.payload, number.error());
  return make<IpAsnRule>(std::move(t), asn_index_lookup(*idx.asn, *number), std::string(l.payload),
                         o.src, o.no_resolve);
}

Result build_ip_asn(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  return ip_asn(l, ctx.indexes, std::move(t), options_of(l));
}

Result build_src_ip_asn(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  return ip_asn(l, ctx.indexes, std::move(t), {.no_resolve = true, .src = true});
}

// SRC-PORT and DST-PORT give the same rule kind and the same error texts; src alone decides which
// side is compared. IN-PORT has its own kind and asks parse_port_list for its own wording.
Result port_rule(const SimpleRuleLine& l, SharedTarget t, bool src) {
  auto ranges = parse_port_list(l.payload, /*in_port=*/false);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<PortRule>(std::string(l.payload), std::move(*ranges), std::move(t), src);
}

Result build_src_port(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return port_rule(l, std::move(t), /*src=*/true);
}

Result build_dst_port(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return port_rule(l, std::move(t), /*src=*/false);
}

Result build_in_port(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  auto ranges = parse_port_list(l.payload, /*in_port=*/true);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<InPortRule>(std::string(l.payload), std::move(*ranges), std::move(t));
}

Result build_network(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  // The lowered copy is used only to decide: "UDP" passes true to the rule and "Tcp" passes false.
  // The rule's payload keeps the spelling from the line.
  const std::string lower = common::to_lower_full(l.payload);
  if (lower != "tcp" && lower != "udp") return fail("unknown network: {}", l.payload);
  return make<NetworkRule>(std::string(l.payload), std::move(t), lower == "udp");
}

Result build_process_name(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return make<ProcessNameRule>(std::string(l.payload), std::move(t));
}

Result build_process_path(const SimpleRuleLine& l, const RuleContext& ctx, SharedTarget t) {
  const ProcessPathMode mode = process_path_mode(l.payload);
  // Stays empty unless the mode is Glob, so whoever reads the rule must check the mode before
  // using the regex. Other modes also charge nothing to the regex budget.
  RegexPtr re;
  if (mode == ProcessPathMode::Glob) {
    auto compiled = ctx.regexes.compile(process_path_glob_regex(l.payload));
    if (!compiled)
      return regex_failure(compiled.error(), "invalid PROCESS-PATH glob '{}': {}", l.payload, compiled.error().text);
    re = std::move(*compiled);
  }
  return make<ProcessPathRule>(mode, std::move(re), std::string(l.payload), std::move(t));
}

Result build_in_name(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return make<InNameRule>(std::string(l.payload), std::move(t));
}

Result build_in_user(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  return make<InUserRule>(std::string(l.payload), std::move(t));
}

Result build_in_type(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  InTypeFlags f;
  const std::string_view v = l.payload;
  if (equals_ignore_ascii_case(v, "HTTP")) {
    // HTTP covers both flags, while HTTPS sets just its own: "http" accepts either inbound type,
    // "https" only the second.
    f.http = f.https = true;
  } else if (equals_ignore_ascii_case(v, "HTTPS")) {
    f.https = true;
  } else if (equals_ignore_ascii_case(v, "SOCKS5")) {
    f.socks5 = true;
  } else if (equals_ignore_ascii_case(v, "TPROXY")) {
    f.tproxy = true;
  } else if (equals_ignore_ascii_case(v, "INNER")) {
    f.inner = true;
  } else {
    return fail(
        "unknown IN-TYPE value '{}'; expected HTTP, HTTPS, SOCKS5, TPROXY, or INNER (Class A per "
        "ADR-0002, upstream: rules/common/inbound)",
        v);
  }
  return make<InTypeRule>(std::move(t), std::string(v), f);
}

constexpr std::uint8_t kRuleKeywordsMaxDscp = 63;  // six bits

Result build_dscp(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  const auto value = common::parse_u8(l.payload);
  if (!value) return fail("invalid DSCP value '{}': {}", l.payload, value.error());
  // parse_u8 already rejects 256 and above, so this check handles 64 to 255. For example, 63
  // builds a rule and 64 gives the range error.
  if (*value > kRuleKeywordsMaxDscp) return fail("invalid DSCP value {}: must be 0–63 (6 bits)", *value);
  return make<DscpRule>(std::string(l.payload), std::move(t), *value);
}

Result build_uid(const SimpleRuleLine& l, const RuleContext&, SharedTarget t) {
  const auto uid = common::parse_u32(l.payload);
  if (!uid) return fail("invalid UID value '{}': {}", l.payload, uid.error());
  // Decided at compile time from the platform constant. The number is checked first, so a bad UID
  // is an error on every platform; a good one still builds its rule, and the configuration loads
  // with a warning.
  if constexpr (!platform::kRuleUidKnown) {
    VESK_LOG_FIELDS(common::log::Level::Warn, "vesk_rules::uid",
                    "UID rule is Linux-only; this rule will never match on the current platform "
                    "(Class B per ADR-0002 — upstream: rules/common/uid)",
                    {"uid", std::to_string(*uid)});
  }
  return make<UidRule>(std::string(l.payload), std::move(t), *uid);
}

using Builder = Result (*)(const SimpleRuleLine&, const RuleContext&, SharedTarget);

// Pairs a keyword with a plain function pointer. The builders therefore share one signature, and
// those that need no context leave that parameter unnamed.
struct KeywordRow {
  std::string_view keyword;
  Builder build;
};

// Keywords are distinct, so row order does not affect the result. IP-CIDR and IP-CIDR6 share a
// builder that does not look at the keyword, so both names accept the same payloads. A new simple
// rule kind needs a row here to be reachable.
constexpr std::array kKeywords = {
    KeywordRow{"DOMAIN", build_domain},
    KeywordRow{"DOMAIN-SUFFIX", build_domain_suffix},
    KeywordRow{"DOMAIN-KEYWORD", build_domain_keyword},
    KeywordRow{"DOMAIN-REGEX", build_domain_regex},
    KeywordRow{"DOMAIN-WILDCARD", build_domain_wildcard},
    KeywordRow{"GEOSITE", build_geosite},
    KeywordRow{"GEOIP", build_geoip},
    KeywordRow{"SRC-GEOIP", build_src_geoip},
    KeywordRow{"IP-CIDR", build_ip_cidr},
    KeywordRow{"IP-CIDR6", build_ip_cidr},
    KeywordRow{"SRC-IP-CIDR", build_src_ip_cidr},
    KeywordRow{"IP-SUFFIX", build_ip_suffix},
    KeywordRow{"SRC-IP-SUFFIX", build_src_ip_suffix},
    KeywordRow{"IP-ASN", build_ip_asn},
    KeywordRow{"SRC-IP-ASN", build_src_ip_asn},
    KeywordRow{"SRC-PORT", build_src_port},
    KeywordRow{"DST-PORT", build_dst_port},
    KeywordRow{"IN-PORT", build_in_port},
    KeywordRow{"NETWORK", build_network},
    KeywordRow{"PROCESS-NAME", build_process_name},
    KeywordRow{"PROCESS-PATH", build_process_path},
    KeywordRow{"IN-NAME", build_in_name},
    KeywordRow{"IN-USER", build_in_user},
    KeywordRow{"IN-TYPE", build_in_type},
    KeywordRow{"DSCP", build_dscp},
    KeywordRow{"UID", build_uid},
};

}  // namespace

Result build_simple_rule(const SimpleRuleLine& line, const RuleContext& ctx) {
  // The target is interned only once a row matches, so an unknown keyword leaves the interner
  // untouched. A payload that then fails has already interned its target.
  for (const KeywordRow& row : kKeywords)
    if (row.keyword == line.keyword) return row.build(line, ctx, intern_target(line.target));
  return fail("unknown rule type: {}", line.keyword);
}

}  // namespace vesk::rules
