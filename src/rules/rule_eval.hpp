// Rule evaluation: runs a compiled program (rule_ir.hpp) against one
// connection and answers which rule decides it. The answer is the first
// entry, in rule order, whose condition holds and whose target the caller's
// TargetCheck finds Usable; entries whose target is Unavailable or Pass are
// passed over.
//
// Evaluation reads only shared immutable data and the metadata; any number
// of connections evaluate at once. It allocates nothing on the common path
// (a log line for an unusable target formats its text).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/metadata.hpp"
#include "rules/rule.hpp"
#include "rules/rule_ir.hpp"
#include "rules/target_check.hpp"

namespace vesk::rules {

// IrMatch: a decided evaluation. `target` and `payload` borrow from the
// program and the rule list: copy them before either goes away.
struct IrMatch {
  // Index into the program's adapters; absent only when a SUB-RULE chose a
  // target the program does not list.
  std::optional<std::uint32_t> adapter_index;
  std::string_view target;
  std::string_view payload;  // the source rule's payload
  std::uint32_t rule_index = 0;
  RuleType rule_type = RuleType::Match;
};

// PreEvaluation: decided (with a match, or with none), or undecided because
// a rule reached in order needs what the metadata can still gain.
struct PreEvaluation {
  bool decided = false;
  std::optional<IrMatch> match;  // when decided
  bool need_ip = false;          // when undecided: resolving the host may change the answer
  bool need_process = false;     // when undecided: looking up the process may
};

// match_rules evaluates `ir` (built from `rules`) for `metadata`; nothing
// when no rule decides. Warns for each matching rule whose target is
// Unavailable; debug line for each Pass target.
std::optional<IrMatch> match_rules(const RuleIr& ir, std::span<const RulePtr> rules,
                                   const common::Metadata& metadata, const TargetCheck& check);

// pre_evaluate_rules walks like match_rules but stops undecided before the
// first entry that needs the destination IP or the owning process while the
// metadata can still gain it. Warnings for unavailable targets are written
// only when it ends decided.
PreEvaluation pre_evaluate_rules(const RuleIr& ir, std::span<const RulePtr> rules,
                                 const common::Metadata& metadata, const TargetCheck& check);

// eval_node: whether `node` holds for the connection; `host` is its rule
// host. Indexed and Opaque give false (the walks handle them).
bool eval_node(const IrNode& node, const common::Metadata& metadata, std::string_view host) noexcept;

}  // namespace vesk::rules
