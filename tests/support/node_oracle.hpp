// Oracle scripts under node: tests/oracles/node/<script> reads one JSON
// document on its standard input and writes one on its standard output.
// The npm packages they use come from tests/oracles/node/package.json and
// its lock file (scripts/setup runs npm ci there), never from whatever the
// machine has installed globally. One run serves a whole table of cases.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::test {

struct NodeOracleOptions {
  // OpenSSL 3 keeps RC4, Blowfish and CAST in its legacy provider, which node
  // loads only with --openssl-legacy-provider.
  bool legacy_provider = false;
};

// run_node_oracle runs `script` with `input` and returns its parsed output,
// or an error text carrying node's exit status and standard error: node
// missing, a package missing (with a hint to run scripts/setup), a failing
// script or output that is not JSON all fail the test that asked.
std::expected<nlohmann::json, std::string> run_node_oracle(std::string_view script, const nlohmann::json& input,
                                                           NodeOracleOptions options = {});

}  // namespace vesk::test
