// Resolvers whose answers a test sets per host name, counting the calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/host_resolver_hook.hpp"
#include "dns/host_lookup.hpp"

namespace vesk::test {

using Answer = std::expected<std::vector<common::IpAddr>, common::IoError>;

// Names without an answer get an empty list.
struct ScriptedAnswers {
  std::map<std::string, Answer> answers;
  // Counts answer() calls, including those for names that have no entry.
  int calls = 0;

  Answer answer(const std::string& host) {
    ++calls;
    // find, unlike operator[], leaves the map as the test filled it. Answer{} is a success holding
    // no addresses, not an error.
    auto it = answers.find(host);
    return it == answers.end() ? Answer{} : it->second;
  }
};

class FakeHook final : public common::HostResolverHook, public ScriptedAnswers {
 public:
  // Fails without consulting the script, so it does not raise `calls`.
  boost::asio::awaitable<std::expected<common::IpAddr, common::IoError>> resolve_ip(common::DialContext&,
                                                                                    std::string) override {
    co_return std::unexpected(common::IoError(common::IoErrorKind::NotFound));
  }
  boost::asio::awaitable<Answer> resolve_all(common::DialContext&, std::string host) override {
    // Runs when the awaitable is awaited or spawned, so `calls` does not rise at the mere call.
    co_return answer(host);
  }
  // Reports nothing as cached, even for scripted names.
  std::optional<std::vector<common::IpAddr>> resolve_cached(std::string_view) override { return std::nullopt; }
};

// Gives the same scripted answers through the HostLookup interface.
class FakeLookup final : public dns::HostLookup, public ScriptedAnswers {
 public:
  boost::asio::awaitable<Answer> lookup(common::DialContext&, std::string host) override {
    co_return answer(host);
  }
};

// `text` must be a valid address, since the parse result is dereferenced unchecked.
inline common::IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }

}  // namespace vesk::test
