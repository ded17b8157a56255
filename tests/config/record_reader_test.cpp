/*
 * Runs small YAML texts through the parser and then through read_record or describe_found, and
 * compares the resulting record or the exact error text. record_reader_parse supplies the value,
 * and read_error folds a read into one string, either "ok" or the message. Most cases append a
 * line to kBase, which already satisfies the required fields, so the outcome depends on the added
 * line. The last test calls StringOrStringsForm directly, without a record around it.
 */
#include "config/record_reader.hpp"

#include <gtest/gtest.h>

#include "config/yaml/reader.hpp"
#include "config/raw_sections.hpp"

namespace vesk::config {

// A record with one field of each kind the reader distinguishes.
struct Probe {
  std::string name;                       // required
  // Two table entries write this member, "port" and "second-required". When a document has both
  // keys, the later one supplies the final value.
  std::optional<std::uint16_t> port;      // optional
  bool enable = false;                    // boolean with default
  std::vector<std::string> items;         // list with default
  std::optional<std::string> password;    // sensitive
  std::optional<std::int64_t> offset;
  // Read through UsizeForm, so a range error names "usize" as the expected type.
  std::optional<std::size_t> limit;
  std::optional<yaml::Value> extra;
  std::optional<RawNspValue> policy;
  std::optional<RawMap<RawTun>> tuns;
  std::vector<RawSniffer> sniffers;
  bool operator==(const Probe&) const = default;
};

template <>
struct RecordSchema<Probe> {
  // Shows up in messages: a document that is not a mapping gives "expected struct Probe".
  static constexpr std::string_view kName = "Probe";
  static std::span<const FieldSpec<Probe>> fields() {
    // Static, because the returned span only points at the array and has to stay valid after the
    // call. The order of entries matters too: when several required fields are absent, the first
    // one in this table is reported.
    static const FieldSpec<Probe> kFields[] = {
        field<&Probe::name>("name", {.required = true}),
        field<&Probe::port>("port"),
        field<&Probe::enable>("enable"),
        field<&Probe::items>("items"),
        field<&Probe::password>("password", {.sensitive = true}),
        field<&Probe::offset>("offset"),
        field<&Probe::limit, UsizeForm>("limit"),
        field<&Probe::extra>("extra"),
        field<&Probe::policy>("policy"),
        field<&Probe::tuns>("tuns"),
        field<&Probe::sniffers>("sniffers"),
        field<&Probe::port>("second-required", {.required = true}),
    };
    return kFields;
  }
};

namespace {

// A parse failure is recorded with EXPECT, since the ASSERT macros work only in functions
// returning void. The caller then goes on with a default Value, so a second failure may follow
// from the same bad text.
yaml::Value record_reader_parse(std::string_view text) {
  auto v = yaml::read_document(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : yaml::Value();
}

// Success becomes the string "ok", so a case that should fail but reads cleanly shows up as a
// plain text mismatch.
std::string read_error(std::string_view text) {
  auto r = read_record<Probe>(record_reader_parse(text));
  return r ? "ok" : r.error().message;
}

// The final newline lets a case append further top-level keys directly. These two lines already
// set port to 1 through "second-required".
constexpr std::string_view kBase = "name: n\nsecond-required: 1\n";

TEST(RecordReaderTest, ReadsFieldsByKind) {
  // Besides the known fields, the text has an "unknown" key with a nested value, which must be
  // passed over without an error.
  auto r = read_record<Probe>(record_reader_parse(std::string(kBase) +
                                    "port: 80\nenable: true\nitems: [a, !t b]\npassword: 'p'\noffset: -5\n"
                                    "limit: 18446744073709551615\nextra: !x {a: [1]}\npolicy: [u, v]\n"
                                    "tuns: {t1: ~, t2: {x: 1}}\nsniffers: [~, {}]\nunknown: {deep: [1]}\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->port, 80);  // "port" comes after "second-required", which shares the member
  EXPECT_TRUE(r->enable);
  EXPECT_EQ(r->items, (std::vector<std::string>{"a", "b"}));  // element tag ignored
  EXPECT_EQ(r->password, "p");
  EXPECT_EQ(r->offset, -5);
  // The literal is 2^64 - 1, the largest value of a 64-bit size_t. One more is a range error in
  // the Messages test.
  EXPECT_EQ(r->limit, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(r->extra);
  EXPECT_EQ(r->extra->tag(), "!x");  // any value keeps its tag
  ASSERT_TRUE(r->policy);
  EXPECT_FALSE(r->policy->is_single());
  EXPECT_EQ(r->policy->strings(), (std::vector<std::string>{"u", "v"}));
  // t1 is null and still counts as an entry, because a null record reads like an empty mapping.
  // The same holds for the first sniffer below.
  EXPECT_EQ(r->tuns->size(), 2u);
  EXPECT_EQ(r->sniffers.size(), 2u);

  // Null and absent agree; defaults apply.
  for (std::string_view text : {"port: ~\nitems: ~\npolicy: ~\nextra: ~\nsniffers:\n", ""}) {
    // enable is not among the null keys, because a null boolean is an error and not a default.
    // port cannot show its default here, since "second-required" has written to it.
    auto d = read_record<Probe>(record_reader_parse(std::string(kBase) + std::string(text)));
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_FALSE(d->enable);
    EXPECT_TRUE(d->items.empty());
    EXPECT_TRUE(d->sniffers.empty());
    EXPECT_FALSE(d->policy || d->extra || d->password);
  }
}

TEST(RecordReaderTest, Messages) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // A number of the right kind but out of range gives "invalid value": 70000 is above 65535, the
  // u16 limit. A wrong kind gives "invalid type", and 80.0 counts as one although it equals a
  // whole number. For the sensitive password a scalar is named by kind only, while a sequence
  // prints no content in any field and needs no such note. An untagged enum reports that no
  // variant matched, without saying which element was at fault.
  const Case cases[] = {
      {"port: 70000", "invalid value: integer `70000`, expected u16"},
      {"port: -1", "invalid value: integer `-1`, expected u16"},
      {"port: '80'", "invalid type: string \"80\", expected u16"},
      {"port: 80.5", "invalid type: floating point `80.5`, expected u16"},
      {"port: 80.0", "invalid type: floating point `80.0`, expected u16"},
      {"port: true", "invalid type: boolean `true`, expected u16"},
      {"port: [1]", "invalid type: sequence, expected u16"},
      {"port: {a: 1}", "invalid type: map, expected u16"},
      {"port: !t 70000", "invalid value: integer `70000`, expected u16"},
      {"offset: 9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"offset: -9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64"},
      {"limit: 18446744073709551616", "invalid value: integer `18446744073709551616`, expected usize"},
      {"limit: -1", "invalid value: integer `-1`, expected usize"},
      {"enable: ~", "invalid type: unit value, expected a boolean"},
      {"enable: 'true'", "invalid type: string \"true\", expected a boolean"},
      {"enable: yes", "invalid type: string \"yes\", expected a boolean"},
      {"items: a", "invalid type: string \"a\", expected a sequence"},
      {"items: [a, 2]", "invalid type: integer `2`, expected a string"},
      {"items: [a, ~]", "invalid type: unit value, expected a string"},
      {"password: 12345", "invalid type: integer (value hidden), expected a string"},
      {"password: true", "invalid type: boolean (value hidden), expected a string"},
      {"password: 1.5", "invalid type: floating point (value hidden), expected a string"},
      {"password: [x]", "invalid type: sequence, expected a string"},
      {"tuns: [a]", "invalid type: sequence, expected a map"},
      {"tuns: {1: {}}", "invalid type: integer `1`, expected a string"},
      {"tuns: {t: [1]}", "invalid type: sequence, expected struct RawTun"},
      {"tuns: {t: 5}", "invalid type: integer `5`, expected struct RawTun"},
      {"sniffers: [1]", "invalid type: integer `1`, expected struct RawSniffer"},
      {"policy: 1", "data did not match any variant of untagged enum RawNspValue"},
      {"policy: {a: b}", "data did not match any variant of untagged enum RawNspValue"},
      {"policy: [a, 1]", "data did not match any variant of untagged enum RawNspValue"},
      {"policy: !t a", "untagged and internally tagged enums do not support enum input"},
      {"policy: [a, !t b]", "untagged and internally tagged enums do not support enum input"},
      {"1: x", "invalid type: integer `1`, expected field identifier"},
      {"~: x", "invalid type: unit value, expected field identifier"},
      {"[a]: x", "invalid type: sequence, expected field identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // kBase comes first and reads without error, so the message can only come from the appended
    // line.
    EXPECT_EQ(read_error(std::string(kBase) + c.yaml), c.message);
  }
}

TEST(RecordReaderTest, RecordLevelRules) {
  // Required fields are checked in table order after the walk.
  EXPECT_EQ(read_error("port: 1"), "missing field `name`");
  // With name present, the check moves on to the next required entry, the last one in the table.
  EXPECT_EQ(read_error("name: x"), "missing field `second-required`");
  // An explicit null is not the same as a missing key: the field was seen, and its null is refused
  // as a string.
  EXPECT_EQ(read_error("second-required: 1\nname: ~"), "invalid type: unit value, expected a string");
  // The walk stops at the first failure in document order.
  EXPECT_EQ(read_error("port: x\nname: 1"), "invalid type: string \"x\", expected u16");
  // A null record reads as an empty mapping; other kinds do not.
  EXPECT_EQ(read_error("~"), "missing field `name`");
  EXPECT_EQ(read_error("[1]"), "invalid type: sequence, expected struct Probe");
  EXPECT_EQ(read_error("abc"), "invalid type: string \"abc\", expected struct Probe");
  // A tag on a key is ignored.
  EXPECT_EQ(read_error("!k name: x\nsecond-required: 2"), "ok");

  // The YAML reader never yields a repeated key; other producers may.
  yaml::Value m = yaml::Value::mapping({{yaml::Value::string("name"), yaml::Value::string("a")},
                                        {yaml::Value::string("port"), yaml::Value::integer(1)},
                                        {yaml::Value::string("port"), yaml::Value::integer(2)}});
  // name and port are the only keys, so "second-required" is missing as well. The duplicate is
  // still the error reported, because it stops the walk and missing fields are looked for only
  // afterwards. Repetition is judged by key: "port" and "second-required" may both appear although
  // they share a member.
  auto r = read_record<Probe>(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `port`");
}

TEST(RecordReaderTest, DescribesFoundValues) {
  struct Case {
    const char* yaml;
    const char* found;
  };
  const Case cases[] = {
      {"~", "unit value"},
      {"false", "boolean `false`"},
      {"-0x10", "integer `-16`"},
      {"1.0", "floating point `1.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"0.1", "floating point `0.1`"},
      {".inf", "floating point `inf`"},
      {"-.inf", "floating point `-inf`"},
      {".nan", "floating point `NaN`"},
      {"!!float 3", "floating point `3.0`"},
      {"'it''s'", "string \"it's\""},
      {R"("a\"b\\c\n\t\r\0")", R"(string "a\"b\\c\n\t\r\0")"},
      {R"("\x01\x7f\u0085")", R"(string "\u{1}\u{7f}\u{85}")"},
      {R"("é日本 ok")", R"(string "é日本 ok")"},
      {R"("\u00a0\u200b\u202e\u2028\u0301")", R"(string "\u{a0}\u{200b}\u{202e}\u{2028}\u{301}")"},
      {"[]", "sequence"},
      {"{}", "map"},
      {"!t 5", "integer `5`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(describe_found(record_reader_parse(c.yaml)), c.found);
  }
  // The smallest subnormal, in full.
  EXPECT_EQ(describe_found(record_reader_parse("-4.9406564584124654e-324")),
            "floating point `-0." + std::string(323, '0') + "5`");
  // With see_tags the tag decides the description. The same text gives "integer `5`" in the table
  // above, where tags are ignored.
  EXPECT_EQ(describe_found(record_reader_parse("!t 5"), {}, /*see_tags=*/true), "enum");
  EXPECT_EQ(describe_found(record_reader_parse("'secret'"), {.sensitive = true}), "string (value hidden)");
  // A null has no content to hide, so the sensitive flag changes nothing.
  EXPECT_EQ(describe_found(record_reader_parse("~"), {.sensitive = true}), "unit value");
}

TEST(RecordReaderTest, EitherFormsRememberTheAlternative) {
  auto one = StringOrStringsForm<HostsValue>::read(record_reader_parse("a"), {});
  auto list = StringOrStringsForm<HostsValue>::read(record_reader_parse("[a]"), {});
  auto empty = StringOrStringsForm<HostsValue>::read(record_reader_parse("[]"), {});
  ASSERT_TRUE(one && list && empty);
  EXPECT_TRUE(one->is_single());
  EXPECT_FALSE(list->is_single());
  EXPECT_EQ(one->strings(), list->strings());
  // Equality includes the alternative: "a" and [a] hold the same strings but are different values.
  EXPECT_FALSE(*one == *list);
  EXPECT_TRUE(empty->strings().empty());
  // The form itself refuses null. For the optional policy field a null means absent, so that case
  // is settled before a form like this would see it.
  auto null = StringOrStringsForm<HostsValue>::read(record_reader_parse("~"), {});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "data did not match any variant of untagged enum HostsValue");
}

}  // namespace
}  // namespace vesk::config
