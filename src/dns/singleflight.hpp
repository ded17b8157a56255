// SingleflightTable: the lookups in flight for one family set, so that
// concurrent lookups of one name send one set of upstream queries. The first
// task to insert a name leads; later ones subscribe to its broadcast.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/async/broadcast.hpp"
#include "dns/client_error.hpp"
#include "dns/lookup_answer.hpp"
#include "dns/lru_map.hpp"

namespace vesk::dns {

// InnerResult: what one de-duplicated lookup gives every task that waited on
// it: an answer or none, or the one error shared by all of them.
using SharedDnsError = std::shared_ptr<const DnsClientError>;
using InnerResult = std::expected<std::optional<LookupAnswer>, SharedDnsError>;

inline constexpr std::size_t kSingleflightShards = 16;

class SingleflightTable {
 public:
  using Value = std::shared_ptr<const InnerResult>;
  using Receiver = common::broadcast::Receiver<Value>;

  // Lead: the leader's hold on its entry. finish sends the result to every
  // subscriber and removes the entry; a Lead destroyed unfinished (its task
  // cancelled) removes it too, which closes the channel, and the waiters then
  // try again. The table must outlive it.
  class Lead {
   public:
    Lead(SingleflightTable& table, std::string name) : table_(&table), name_(std::move(name)) {}
    Lead(Lead&& other) noexcept : table_(std::exchange(other.table_, nullptr)), name_(std::move(other.name_)) {}
    Lead& operator=(Lead&&) = delete;
    ~Lead() {
      if (table_) table_->remove(name_, nullptr);
    }
    void finish(Value result) {
      table_->remove(name_, std::move(result));
      table_ = nullptr;
    }

   private:
    SingleflightTable* table_;
    std::string name_;
  };

  // join inserts `name` when absent and makes the caller its leader;
  // otherwise it subscribes the caller to the leader's result.
  std::variant<Receiver, Lead> join(std::string_view name);

  // in_flight: the number of names being looked up now.
  std::size_t in_flight() const;

 private:
  using Sender = common::broadcast::Sender<Value>;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Sender, StringHash, std::equal_to<>> map;
  };

  Shard& shard_of(std::string_view name) { return shards_[std::hash<std::string_view>{}(name) % shards_.size()]; }
  // remove sends `result` (when given and subscribed to) and erases the entry
  // under the shard lock, so every task subscribed before it gets the value.
  void remove(const std::string& name, Value result);

  std::array<Shard, kSingleflightShards> shards_;
};

}  // namespace vesk::dns
