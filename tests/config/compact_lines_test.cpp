/*
 * Tests a list of text lines kept in compact form by holding it against an ordinary vector of
 * strings. One test runs a fixed chain of edits on both and compares them after each step; another
 * sends an edited rule list through the configuration writer and reader. The last reads YAML
 * values with the compact form and with the plain sequence form and expects the same lines or the
 * same error message.
 */
#include "config/compact_lines.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "config/record_reader.hpp"
#include "config/yaml/reader.hpp"

namespace vesk::config {
namespace {

using CompactLinesModel = std::vector<std::string>;

// Each edit is applied to the compact list and to a vector of strings; the
// two must agree line for line after every step, so an offset shifted wrong
// by one edit shows in the next line read.
struct CompactLinesEdit {
  // Shown in the trace when a step fails, since the steps share one test.
  const char* name;
  std::function<void(CompactLines&)> compact;
  std::function<void(CompactLinesModel&)> model;
};

// The order matters: each edit works on the lines the earlier ones left, and its indexes rely on
// that. After "insert at the end" there are five lines, so the replacements at 0 to 3 are in
// range; inserting the list's own lines makes eight, and the two erases that follow bring it back
// to five. A new entry must keep the later indexes valid.
const CompactLinesEdit kCompactLinesEdits[] = {
    {"append", [](CompactLines& l) { l.push_back("MATCH,DIRECT"); }, [](CompactLinesModel& m) { m.emplace_back("MATCH,DIRECT"); }},
    {"insert at the front", [](CompactLines& l) { l.insert(l.begin(), "DOMAIN,a.test,REJECT"); },
     [](CompactLinesModel& m) { m.insert(m.begin(), "DOMAIN,a.test,REJECT"); }},
    {"insert in the middle", [](CompactLines& l) { l.insert(l.begin() + 1, "DOMAIN-SUFFIX,b.test,p1"); },
     [](CompactLinesModel& m) { m.insert(m.begin() + 1, "DOMAIN-SUFFIX,b.test,p1"); }},
    {"insert an empty line", [](CompactLines& l) { l.insert(l.begin() + 2, ""); },
     [](CompactLinesModel& m) { m.insert(m.begin() + 2, ""); }},
    {"insert at the end", [](CompactLines& l) { l.insert(l.end(), "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"); },
     [](CompactLinesModel& m) { m.emplace_back("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"); }},
    {"replace with a longer line", [](CompactLines& l) { l.replace(1, "DOMAIN-KEYWORD,a-much-longer-keyword,p2"); },
     [](CompactLinesModel& m) { m[1] = "DOMAIN-KEYWORD,a-much-longer-keyword,p2"; }},
    {"replace with a shorter line", [](CompactLines& l) { l.replace(0, "X"); }, [](CompactLinesModel& m) { m[0] = "X"; }},
    {"replace the empty line", [](CompactLines& l) { l.replace(2, "GEOIP,CN,DIRECT"); },
     [](CompactLinesModel& m) { m[2] = "GEOIP,CN,DIRECT"; }},
    {"replace with nothing", [](CompactLines& l) { l.replace(3, ""); }, [](CompactLinesModel& m) { m[3] = ""; }},
    {"insert its own lines", [](CompactLines& l) { l.insert(l.begin() + 1, l.begin(), l.begin() + 3); },
     [](CompactLinesModel& m) {
       // A vector may not insert a range of its own elements, so the model copies the three lines
       // first. The compact list is handed iterators into itself on purpose: it must give the same
       // result although the insertion moves the very text being read.
       const CompactLinesModel copy(m.begin(), m.begin() + 3);
       m.insert(m.begin() + 1, copy.begin(), copy.end());
     }},
    {"erase one", [](CompactLines& l) { l.erase(l.begin() + 2); }, [](CompactLinesModel& m) { m.erase(m.begin() + 2); }},
    {"erase a range", [](CompactLines& l) { l.erase(l.begin() + 1, l.begin() + 3); },
     [](CompactLinesModel& m) { m.erase(m.begin() + 1, m.begin() + 3); }},
    {"erase where", [](CompactLines& l) { l.erase_if([](std::string_view s) { return s.starts_with("DOMAIN"); }); },
     [](CompactLinesModel& m) { std::erase_if(m, [](const std::string& s) { return s.starts_with("DOMAIN"); }); }},
    {"erase the last", [](CompactLines& l) { l.erase(l.end() - 1); }, [](CompactLinesModel& m) { m.pop_back(); }},
    {"shrink", [](CompactLines& l) { l.shrink_to_fit(); }, [](CompactLinesModel&) {}},
    {"append after shrinking", [](CompactLines& l) { l.push_back("SUB-RULE,(NETWORK,tcp),blk"); },
     [](CompactLinesModel& m) { m.emplace_back("SUB-RULE,(NETWORK,tcp),blk"); }},
};

// Both containers start empty and live through the whole table, so damage done by one edit stays
// visible in the steps after it.
TEST(CompactLines, EditsAgreeWithAVectorOfStrings) {
  CompactLines lines;
  CompactLinesModel model;
  for (const CompactLinesEdit& edit : kCompactLinesEdits) {
    SCOPED_TRACE(edit.name);
    edit.compact(lines);
    edit.model(model);
    // A mismatch stops the test here, because later edits would run on diverged lists and their
    // indexes might no longer fit.
    ASSERT_EQ(lines.to_vector(), model);
    // A list reached through edits must equal one built in one go from the same lines, whatever
    // its history.
    ASSERT_EQ(lines, CompactLines(model));
    // front() and back() of an empty vector are undefined, so the guard is needed once an edit in
    // the table empties the list.
    if (!model.empty()) {
      EXPECT_EQ(lines.front(), model.front());
      EXPECT_EQ(lines.back(), model.back());
      EXPECT_EQ(*lines.rbegin(), model.back());
    }
  }
  // Clearing must drop the text as well as the line count.
  lines.clear();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.text_size(), 0u);
}

// An edited rule list goes through the document writer and reader and comes
// back line for line, with lines the writer must quote.
TEST(CompactLines, EditedRuleListRoundTripsThroughTheDocument) {
  // Tracing the edits: the two inserts give quoted, DOMAIN, DOMAIN-KEYWORD, MATCH; replace(2)
  // blanks the keyword line, the AND rule goes to the end, and erasing index 1 removes the DOMAIN
  // line. Four lines remain, one of them empty.
  RawConfig raw;
  raw.rules = CompactLines{"DOMAIN,a.test,DIRECT", "MATCH,DIRECT"};
  raw.rules->insert(raw.rules->begin() + 1, "DOMAIN-KEYWORD,: # not a comment,REJECT");
  raw.rules->insert(raw.rules->begin(), "'quoted',\"both\"");
  raw.rules->replace(2, "");
  raw.rules->push_back("AND,((DOMAIN,x.test),(NETWORK,udp)),p1");
  raw.rules->erase(raw.rules->begin() + 1);
  const CompactLinesModel expected{"'quoted',\"both\"", "", "MATCH,DIRECT", "AND,((DOMAIN,x.test),(NETWORK,udp)),p1"};
  ASSERT_EQ(raw.rules->to_vector(), expected);

  const auto text = raw_config_to_yaml(raw);
  ASSERT_TRUE(text) << text.error().message;
  const auto back = parse_raw_config(*text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(back->rules);
  EXPECT_EQ(back->rules->to_vector(), expected);
  // Comparing the whole configuration also shows that the round trip set no other field.
  EXPECT_EQ(*back, raw);
}

// The compact form reads and fails as a sequence of strings does.
TEST(CompactLines, ReadsAndFailsAsASequenceOfStrings) {
  // The rows cover quoted and empty items, an empty list, a number and a nested list as items, and
  // values that are no list.
  const char* const documents[] = {
      "[a, 'b, c', '']",
      "[]",
      "[a, 5]",
      "[a, [b]]",
      "a",
      "{a: b}",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const auto value = yaml::read_document(document);
    ASSERT_TRUE(value) << value.error().message;
    const auto compact = CompactLinesForm::read(*value, {});
    const auto strings = SeqForm<StringForm>::read(*value, {});
    // The plain string sequence is the reference, so the table states no expected outcome: both
    // must succeed or both must fail.
    ASSERT_EQ(compact.has_value(), strings.has_value());
    if (strings)
      EXPECT_EQ(compact->to_vector(), *strings);
    else
      EXPECT_EQ(compact.error().message, strings.error().message);
  }
}

}  // namespace
}  // namespace vesk::config
