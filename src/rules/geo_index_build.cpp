/*
 * Turns a MaxMind database into maps from country code or AS number to address set. walk_tree
 * descends the binary search tree and reports each network with the offset of its data record;
 * collect maps that offset to a list position through a callback and adds the network to the
 * builder at that position. The two build functions supply the callback and finish the builders
 * that received networks. The position in the allowlist is what ties these steps together, so keys
 * and builders must keep the same order. A failed walk yields its error text and no partial index.
 */
#include "rules/geo_index_build.hpp"

#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <maxminddb.h>

namespace vesk::rules {
namespace {

constexpr unsigned kIpv4Bits = 32;
constexpr unsigned kIpv6Bits = 128;
// A record this far past the node count points into the data section; the
// 16 bytes between are the section separator.
constexpr std::uint64_t kDataSectionSeparator = 16;
// List positions start at 0, so -1 cannot collide with one.
constexpr std::int32_t kNoMatch = -1;

// Fills from the last byte backwards, taking the lowest 8 bits each time, which leaves the address
// in network byte order.
common::IpAddr v6_from_u128(U128 v) noexcept {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return common::IpAddr::v6(b);
}

// The network of `bits` leading address bits `prefix` (left-aligned in a
// `width`-bit address) in the family the index keeps it under.
common::IpNet network_of(U128 prefix, unsigned len, unsigned width) {
  if (width == kIpv4Bits)
    return *common::IpNet::make(common::IpAddr::v4(static_cast<std::uint32_t>(prefix)), static_cast<std::uint8_t>(len));
  if ((prefix >> 32) == 0) {
    const unsigned v4_len = len > kIpv6Bits - kIpv4Bits ? len - (kIpv6Bits - kIpv4Bits) : 0;
    return *common::IpNet::make(common::IpAddr::v4(static_cast<std::uint32_t>(prefix)),
                                static_cast<std::uint8_t>(v4_len));
  }
  return *common::IpNet::make(v6_from_u128(prefix), static_cast<std::uint8_t>(len));
}

// One entry of the walk's stack: a node to read, or a network whose data
// record is known and waits for its turn, so that networks come out in
// address order.
struct Pending {
  // A node number, or an offset into the data section when is_data is set.
  std::uint32_t node_or_offset;
  unsigned depth;  // bits fixed so far
  // The first address bit is bit width - 1; bits not yet fixed are zero, so this is also the
  // network's lowest address.
  U128 prefix;
  bool is_data;
};

// walk_tree: depth-first over the search tree from the root. F is called as
// f(const IpNet&, data offset).
template <class F>
std::expected<void, std::string> walk_tree(const MMDB_s& db, F&& on_network) {
  const std::uint32_t node_count = db.metadata.node_count;
  const unsigned width = db.metadata.ip_version == 6 ? kIpv6Bits : kIpv4Bits;
  if (node_count == 0) return {};
  // Multiplied in 64 bits, so a large node count cannot overflow it; 1000 nodes allow 8000 reads.
  // Only node reads count against it, not data entries.
  const std::uint64_t budget = std::uint64_t{node_count} * kWalkVisitsPerNode;
  std::uint64_t visits = 0;

  std::vector<Pending> stack;
  // A node is popped before its two children are pushed, so the stack grows by at most one entry
  // per level and stays within this reservation.
  stack.reserve(2 * width + 2);
  stack.push_back({0, 0, 0, false});
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    if (p.is_data) {
      on_network(network_of(p.prefix, p.depth, width), p.node_or_offset);
      continue;
    }
    if (++visits > budget)
      return std::unexpected(fmt::format("search tree needs more than {} node visits for its {} nodes", budget,
                                         node_count));
    MMDB_search_node_s node{};
    if (const int status = MMDB_read_node(&db, p.node_or_offset, &node); status != MMDB_SUCCESS)
      return std::unexpected(fmt::format("cannot read node {}: {}", p.node_or_offset, MMDB_strerror(status)));

    // Right first onto the stack, so that the left (lower) half comes out first.
    for (int side = 1; side >= 0; --side) {
      const std::uint64_t record = side ? node.right_record : node.left_record;
      const std::uint8_t type = side ? node.right_record_type : node.left_record_type;
      const unsigned depth = p.depth + 1;
      // The left half keeps the prefix, the right half sets the bit this level decides: at depth 1
      // of a 32-bit tree that is bit 31, giving 128.0.0.0.
      const U128 prefix = side ? p.prefix | (U128{1} << (width - depth)) : p.prefix;
      switch (type) {
        case MMDB_RECORD_TYPE_EMPTY:
          // An address range without a record is not reported and is no error.
          break;
        case MMDB_RECORD_TYPE_SEARCH_NODE:
          // A data record may sit at full depth, as a single address, but a further node there
          // would have no bit left to decide. The check also keeps width - depth from going below
          // zero in the shift above.
          if (depth >= width)
            return std::unexpected(
                fmt::format("node {} links past the {}-bit address depth", p.node_or_offset, width));
          stack.push_back({static_cast<std::uint32_t>(record), depth, prefix, false});
          break;
        case MMDB_RECORD_TYPE_DATA: {
          // This wraps when the record is too small, so the first half of the next test must stay:
          // with 1000 nodes, record 1016 is offset 0 and 1015 is refused.
          const std::uint64_t off = record - node_count - kDataSectionSeparator;
          if (record < node_count + kDataSectionSeparator || off >= db.data_section_size)
            return std::unexpected(fmt::format("node {} points outside the data section", p.node_or_offset));
          stack.push_back({static_cast<std::uint32_t>(off), depth, prefix, true});
          break;
        }
        default:
          return std::unexpected(fmt::format("node {} holds an invalid record", p.node_or_offset));
      }
    }
  }
  return {};
}

// Decides each data record once (by its offset) and appends the networks of
// matching records to the builder at the record's list index. Decide is
// called as decide(MMDB_entry_s&) -> list index or kNoMatch.
template <class Decide>
std::expected<std::vector<IpSetBuilder>, std::string> collect(const MMDB_s& db, std::size_t keys, Decide&& decide) {
  std::vector<IpSetBuilder> builders(keys);
  // Rejected records are remembered as well, as kNoMatch, so an unwanted record shared by many
  // networks is decoded only once.
  std::unordered_map<std::uint32_t, std::int32_t> decided;
  // Neighbouring networks mostly share their record: skip the map for them.
  std::uint32_t last_offset = std::numeric_limits<std::uint32_t>::max();
  // The starting last_offset cannot equal a real offset, since walk_tree only passes offsets below
  // the data section's 32-bit size; the first network therefore goes through the map.
  std::int32_t last_index = kNoMatch;
  auto walked = walk_tree(db, [&](const common::IpNet& net, std::uint32_t offset) {
    if (offset != last_offset) {
      auto [it, fresh] = decided.try_emplace(offset, kNoMatch);
      if (fresh) {
        MMDB_entry_s entry{&db, offset};
        it->second = decide(entry);
      }
      last_offset = offset;
      last_index = it->second;
    }
    // The index is not range-checked: decide must return kNoMatch or a position below keys.
    if (last_index != kNoMatch) ip_set_add(builders[static_cast<std::size_t>(last_index)], net);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return builders;
}

}  // namespace

// A shorter code is padded with zero bytes, so "cn" and "CN" give the same 8 bytes; codes that
// differ only after the eighth character share a key.
CountryCodeKey country_code_key(std::string_view code) noexcept {
  CountryCodeKey key{};
  for (std::size_t i = 0; i < key.size() && i < code.size(); ++i) {
    const char c = code[i];
    key[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return key;
}

std::string country_code_key_text(const CountryCodeKey& key) {
  std::string_view bytes(key.data(), key.size());
  // A code that fills all 8 bytes has no zero byte; find then gives npos and substr keeps the
  // whole key.
  return std::string(bytes.substr(0, bytes.find('\0')));
}

std::expected<void, std::string> walk_mmdb_networks(
    const common::MmdbFile& db, const std::function<void(const common::IpNet&, std::uint32_t)>& on_network) {
  return walk_tree(db.handle(), on_network);
}

std::expected<CountryIndex, std::string> build_country_index(const common::MmdbFile& db,
                                                             std::span<const std::string> allowlist) {
  if (allowlist.size() > kMaxGeoAllowlist)
    return std::unexpected(
        fmt::format("GeoIP allowlist has {} entries, exceeds {}", allowlist.size(), kMaxGeoAllowlist));
  std::vector<CountryCodeKey> keys;
  keys.reserve(allowlist.size());
  // Key -> the first list position holding it, as a scan in list order finds.
  std::unordered_map<std::string, std::int32_t> position;
  for (const auto& code : allowlist) {
    // Duplicates are pushed too, so that keys[i] and builder i both belong to allowlist entry i.
    keys.push_back(country_code_key(code));
    // The string takes all 8 bytes, padding included, and the lookup in the callback must build it
    // the same way. try_emplace leaves the first position in place when a key repeats.
    position.try_emplace(std::string(keys.back().data(), keys.back().size()),
                         static_cast<std::int32_t>(keys.size() - 1));
  }

  auto builders = collect(db.handle(), keys.size(), [&](MMDB_entry_s& entry) -> std::int32_t {
    MMDB_entry_data_s iso{};
    // A record without a country code is skipped, not treated as an error. The type is tested
    // before the string member of the value's union is read.
    if (MMDB_get_value(&entry, &iso, "country", "iso_code", nullptr) != MMDB_SUCCESS || !iso.has_data ||
        iso.type != MMDB_DATA_TYPE_UTF8_STRING)
      return kNoMatch;
    // The string points into the database and has no terminator, so its length must come from
    // data_size.
    const CountryCodeKey k = country_code_key(std::string_view(iso.utf8_string, iso.data_size));
    const auto it = position.find(std::string(k.data(), k.size()));
    return it == position.end() ? kNoMatch : it->second;
  });
  if (!builders) return std::unexpected(fmt::format("failed to iterate GeoIP networks: {}", builders.error()));

  CountryIndex index;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    IpSetBuilder& b = (*builders)[i];
    // Skips codes that no network matched, and repeated codes, whose networks all went to the
    // first position's builder. country_index_lookup answers a missing code with an empty set.
    if (b.v4.empty() && b.v6.empty()) continue;
    index.emplace(country_code_key_text(keys[i]), std::make_shared<const IpSet>(ip_set_finish(b)));
  }
  return index;
}

std::expected<AsnIndex, std::string> build_asn_index(const common::MmdbFile& db,
                                                     std::span<const std::uint32_t> allowlist) {
  if (allowlist.size() > kMaxGeoAllowlist)
    return std::unexpected(fmt::format("ASN allowlist has {} entries, exceeds {}", allowlist.size(), kMaxGeoAllowlist));
  std::unordered_map<std::uint32_t, std::int32_t> position;
  // With the list 7, 9, 7 every network of 7 goes to builder 0; builder 2 stays empty and is
  // skipped below.
  for (std::size_t i = 0; i < allowlist.size(); ++i)
    position.try_emplace(allowlist[i], static_cast<std::int32_t>(i));

  auto builders = collect(db.handle(), allowlist.size(), [&](MMDB_entry_s& entry) -> std::int32_t {
    MMDB_entry_data_s asn{};
    if (MMDB_get_value(&entry, &asn, "autonomous_system_number", nullptr) != MMDB_SUCCESS || !asn.has_data)
      return kNoMatch;
    std::uint64_t number = 0;
    // The number is read from the union member of its stored type; any other type counts as no
    // match.
    switch (asn.type) {
      case MMDB_DATA_TYPE_UINT16: number = asn.uint16; break;
      case MMDB_DATA_TYPE_UINT32: number = asn.uint32; break;
      case MMDB_DATA_TYPE_UINT64: number = asn.uint64; break;
      default: return kNoMatch;
    }
    // Without this test the cast would cut the number to 32 bits, and 4294967297 would be taken
    // for AS 1.
    if (number > std::numeric_limits<std::uint32_t>::max()) return kNoMatch;
    const auto it = position.find(static_cast<std::uint32_t>(number));
    return it == position.end() ? kNoMatch : it->second;
  });
  if (!builders) return std::unexpected(fmt::format("failed to iterate ASN networks: {}", builders.error()));

  AsnIndex index;
  for (std::size_t i = 0; i < allowlist.size(); ++i) {
    IpSetBuilder& b = (*builders)[i];
    if (b.v4.empty() && b.v6.empty()) continue;
    index.emplace(allowlist[i], std::make_shared<const IpSet>(ip_set_finish(b)));
  }
  return index;
}

}  // namespace vesk::rules
