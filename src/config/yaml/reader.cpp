#include "config/yaml/reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/yaml/scalar.hpp"

namespace vesk::config::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The reader works in two passes. The first turns libyaml's events into a
// flat arena in which an alias is a node that points at its anchor's node,
// so nothing is copied yet and the size every alias would materialise is
// known up front. The second builds the Value tree from the arena, expanding
// aliases under the caps.

struct Stats {
  std::uint64_t nodes = 0;   // nodes the subtree materialises, aliases expanded
  std::uint64_t bytes = 0;   // bytes of scalar text likewise
  std::uint32_t height = 0;  // collection levels, 0 for a scalar
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

enum class NodeType : std::uint8_t { Scalar, Sequence, Mapping, Alias };

// A node of the arena; a large document has one per scalar, so it stays
// small: its tag, which few nodes carry, lives in a list beside the nodes.
struct Node {
  NodeType type = NodeType::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // Inside an anchor's node: an alias may build it again, so the second
  // pass copies its texts; every other node is built once and gives its
  // texts away.
  bool shared = false;
  Mark mark;
  std::uint32_t tag = 0;  // in Arena::tags; 0 for none
  std::string text;  // scalar text, or the anchor name of an alias
  std::uint32_t first = 0;  // children in Arena::kids; a mapping's alternate key, value
  std::uint32_t count = 0;
  std::uint32_t target = 0;  // an alias's node
  Stats stats;
};

struct Arena {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> kids;
  std::vector<std::string> tags{std::string()};
  std::uint32_t root = 0;
  bool has_root = false;

  std::uint32_t add_tag(const yaml_char_t* tag) {
    if (tag == nullptr || *tag == 0) return 0;
    tags.emplace_back(reinterpret_cast<const char*>(tag));
    return static_cast<std::uint32_t>(tags.size() - 1);
  }
};

std::string at(Mark m) { return fmt::format("at line {} column {}", m.line, m.column); }

Mark to_mark(const yaml_mark_t& m) {
  auto clamp = [](size_t v) {
    return static_cast<std::uint32_t>(std::min<size_t>(v + 1, std::numeric_limits<std::uint32_t>::max()));
  };
  return Mark{clamp(m.line), clamp(m.column)};
}

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

std::string libyaml_error_text(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "YAML parser error";
  if (p.error == YAML_MEMORY_ERROR) return "YAML parser out of memory";
  if (p.error == YAML_READER_ERROR) {
    out += fmt::format(" at position {}", p.problem_offset);
    return out;
  }
  Mark problem = to_mark(p.problem_mark);
  out += " " + at(problem);
  if (p.context) {
    Mark context = to_mark(p.context_mark);
    out += fmt::format(", {}", p.context);
    if (!(context == problem)) out += " " + at(context);
  }
  return out;
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (held_) yaml_event_delete(&ev_);
  }
  bool next(yaml_parser_t& p) {
    if (held_) yaml_event_delete(&ev_);
    held_ = yaml_parser_parse(&p, &ev_) != 0;
    return held_;
  }
  const yaml_event_t& operator*() const { return ev_; }
  const yaml_event_t* operator->() const { return &ev_; }

 private:
  yaml_event_t ev_{};
  bool held_ = false;
};

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Pass one: events to arena.
class ArenaBuilder {
 public:
  std::expected<Arena, YamlError> build(std::string_view text) {
    Parser parser;
    // libyaml asserts on a null input even when its length is 0, which an
    // empty view of an empty byte vector has.
    const char* input = text.data() != nullptr ? text.data() : "";
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(input), text.size());
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
    Event ev;
    bool seen_document = false;
    for (;;) {
      if (!ev.next(parser.p)) return fail(libyaml_error_text(parser.p));
      Mark mark = to_mark(ev->start_mark);
      switch (ev->type) {
        case YAML_STREAM_END_EVENT:
          return std::move(arena_);
        case YAML_DOCUMENT_START_EVENT:
          if (seen_document) return fail("more than one YAML document " + at(mark));
          seen_document = true;
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = ev->data.scalar;
          Node n;
          n.type = NodeType::Scalar;
          n.style = to_style(s.style);
          n.mark = mark;
          n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
          n.tag = arena_.add_tag(s.tag);
          n.stats = Stats{1, s.length, 0};
          n.shared = anchored_frames_ > 0 || s.anchor != nullptr;
          attach(std::move(n), str(s.anchor));
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = str(ev->data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return fail(fmt::format("unknown anchor `{}` {}", name, at(mark)));
          Node n;
          n.type = NodeType::Alias;
          n.mark = mark;
          n.target = it->second;
          n.stats = arena_.nodes[it->second].stats;
          if (frames_.size() + n.stats.height > kYamlMaxDepth) return too_deep(mark);
          n.text = std::move(name);
          attach(std::move(n), {});
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (frames_.size() + 1 > kYamlMaxDepth) return too_deep(mark);
          bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
          Frame f;
          f.node.type = seq ? NodeType::Sequence : NodeType::Mapping;
          f.node.mark = mark;
          f.node.tag = arena_.add_tag(seq ? ev->data.sequence_start.tag : ev->data.mapping_start.tag);
          f.anchor = str(seq ? ev->data.sequence_start.anchor : ev->data.mapping_start.anchor);
          f.node.shared = anchored_frames_ > 0 || !f.anchor.empty();
          if (!f.anchor.empty()) ++anchored_frames_;
          frames_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(frames_.back());
          frames_.pop_back();
          if (!f.anchor.empty()) --anchored_frames_;
          Stats st{1, 0, 0};
          for (std::uint32_t k : f.kids) {
            const Stats& ks = arena_.nodes[k].stats;
            st.nodes = saturating_add(st.nodes, ks.nodes);
            st.bytes = saturating_add(st.bytes, ks.bytes);
            st.height = std::max(st.height, ks.height);
          }
          st.height += 1;
          f.node.stats = st;
          f.node.first = static_cast<std::uint32_t>(arena_.kids.size());
          f.node.count = static_cast<std::uint32_t>(f.kids.size());
          arena_.kids.insert(arena_.kids.end(), f.kids.begin(), f.kids.end());
          attach(std::move(f.node), std::move(f.anchor));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    Node node;
    std::string anchor;
    std::vector<std::uint32_t> kids;
  };

  static std::unexpected<YamlError> fail(std::string message) {
    return std::unexpected(YamlError{std::move(message)});
  }
  static std::unexpected<YamlError> too_deep(Mark mark) {
    return fail(fmt::format("YAML document nests deeper than {} levels {}", kYamlMaxDepth, at(mark)));
  }

  // Adds a finished node to its parent (or makes it the root) and registers
  // its anchor only now, so that an alias inside its own anchor's node finds
  // no anchor instead of building a cycle.
  void attach(Node n, std::string anchor) {
    auto id = static_cast<std::uint32_t>(arena_.nodes.size());
    arena_.nodes.push_back(std::move(n));
    if (!anchor.empty()) anchors_[std::move(anchor)] = id;
    if (frames_.empty()) {
      arena_.root = id;
      arena_.has_root = true;
    } else {
      frames_.back().kids.push_back(id);
    }
  }

  Arena arena_;
  std::vector<Frame> frames_;
  std::size_t anchored_frames_ = 0;  // open frames that carry an anchor
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

// Rust-like quoting of a key for the duplicate-key message.
std::string quote_key(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string duplicate_key_text(const Value& key) {
  switch (key.kind()) {
    case Kind::Null: return "duplicate entry with null key";
    case Kind::Bool: return fmt::format("duplicate entry with key {}", key.as_bool());
    case Kind::Int: return fmt::format("duplicate entry with key {}", format_int(key.as_int()));
    case Kind::String: return fmt::format("duplicate entry with key {}", quote_key(key.as_string()));
    default: return "duplicate entry in YAML map";
  }
}

// Pass two: arena to Value.
class Materializer {
 public:
  // The arena's texts move into the values where no alias needs them again.
  explicit Materializer(Arena& arena) : arena_(arena) {}

  std::expected<Value, YamlError> build() {
    if (!arena_.has_root) return Value::null();
    Value out;
    if (!make(arena_.root, /*in_alias=*/false, out)) return std::unexpected(std::move(*error_));
    return out;
  }

 private:
  bool fail(std::string message) {
    error_ = YamlError{std::move(message)};
    return false;
  }

  bool make(std::uint32_t id, bool in_alias, Value& out) {
    Node& n = arena_.nodes[id];
    switch (n.type) {
      case NodeType::Alias: {
        const Stats& st = n.stats;
        if (!in_alias) {
          // Check before copying: the whole expansion must fit the caps.
          if (st.nodes > kYamlMaxAliasNodes - alias_nodes_)
            return fail(fmt::format("YAML alias expansion exceeds {} nodes", kYamlMaxAliasNodes));
          if (st.bytes > kYamlMaxAliasBytes - alias_bytes_)
            return fail(fmt::format("YAML alias expansion exceeds {} bytes", kYamlMaxAliasBytes));
          alias_nodes_ += st.nodes;
          alias_bytes_ += st.bytes;
        }
        return make(n.target, /*in_alias=*/true, out);
      }
      case NodeType::Scalar:
        return make_scalar(n, /*take=*/!in_alias && !n.shared, out);
      case NodeType::Sequence: {
        // Each item is built where it stays, while it is in the cache.
        std::vector<Value> items;
        items.reserve(n.count);
        for (std::uint32_t i = 0; i < n.count; ++i)
          if (!make(arena_.kids[n.first + i], in_alias, items.emplace_back())) return false;
        out = Value::sequence(std::move(items));
        break;
      }
      case NodeType::Mapping:
        if (!make_mapping(n, in_alias, out)) return false;
        break;
    }
    out.set_mark(n.mark);
    apply_collection_tag(arena_.tags[n.tag], out);
    return true;
  }

  bool make_mapping(const Node& n, bool in_alias, Value& out) {
    std::vector<MapEntry> entries;
    entries.reserve(n.count / 2);
    auto hash = [&entries](std::size_t i) { return hash_value(entries[i].key); };
    auto eq = [&entries](std::size_t a, std::size_t b) { return entries[a].key == entries[b].key; };
    std::unordered_set<std::size_t, decltype(hash), decltype(eq)> seen(n.count / 2, hash, eq);
    for (std::uint32_t i = 0; i + 1 < n.count; i += 2) {
      MapEntry e;
      std::uint32_t key_id = arena_.kids[n.first + i];
      if (!make(key_id, in_alias, e.key)) return false;
      if (!make(arena_.kids[n.first + i + 1], in_alias, e.value)) return false;
      entries.push_back(std::move(e));
      if (!seen.insert(entries.size() - 1).second) {
        return fail(duplicate_key_text(entries.back().key) + " " + at(arena_.nodes[key_id].mark));
      }
    }
    out = Value::mapping(std::move(entries));
    return true;
  }

  bool make_scalar(Node& n, bool take, Value& out) {
    const std::string& tag = arena_.tags[n.tag];
    if (tag.empty() || tag == "!") {
      if (take)
        out = n.style == ScalarStyle::Plain ? take_plain_scalar(std::move(n.text))
                                            : Value::string(std::move(n.text), n.style);
      else
        out = n.style == ScalarStyle::Plain ? resolve_plain_scalar(n.text) : Value::string(n.text, n.style);
    } else if (tag.starts_with(kCoreTagPrefix)) {
      if (!make_core_scalar(n, std::string_view(tag).substr(kCoreTagPrefix.size()), out)) return false;
    } else {
      out = n.style == ScalarStyle::Plain ? resolve_plain_scalar(n.text) : Value::string(n.text, n.style);
      out.set_tag(tag);
    }
    out.set_mark(n.mark);
    return true;
  }

  bool make_core_scalar(const Node& n, std::string_view type, Value& out) {
    std::optional<Value> v;
    if (type == "int") {
      if (auto i = parse_plain_int(n.text)) v = Value::integer(*i);
    } else if (type == "float") {
      if (auto f = parse_plain_float(n.text))
        v = Value::floating(*f);
      else if (auto i = parse_plain_int(n.text))
        v = Value::floating(static_cast<double>(*i));
    } else if (type == "bool") {
      if (auto b = parse_plain_bool(n.text)) v = Value::boolean(*b);
    } else if (type == "null") {
      if (is_plain_null(n.text)) v = Value::null();
    } else {
      // "!!str" and the other core types that this tree has no kind for.
      out = Value::string(n.text, n.style);
      return true;
    }
    if (!v) return fail(fmt::format("cannot read {} as !!{} {}", quote_key(n.text), type, at(n.mark)));
    out = std::move(*v);
    out.set_text(n.text);
    out.set_style(n.style);
    return true;
  }

  static void apply_collection_tag(const std::string& tag, Value& out) {
    if (tag.empty() || tag == "!" || tag.starts_with(kCoreTagPrefix)) return;
    out.set_tag(tag);
  }

  Arena& arena_;
  std::uint64_t alias_nodes_ = 0;
  std::uint64_t alias_bytes_ = 0;
  std::optional<YamlError> error_;
};

}  // namespace

std::expected<Value, YamlError> read_document(std::string_view text) {
  auto arena = ArenaBuilder().build(text);
  if (!arena) return std::unexpected(std::move(arena.error()));
  return Materializer(*arena).build();
}

}  // namespace vesk::config::yaml
