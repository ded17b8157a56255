/*
 * Runs a node script through run_captured, feeding it the input as JSON text, and turns its exit
 * status and output into either a parsed value or an error text that the caller can print.
 */
#include "support/node_oracle.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/netns.hpp"

namespace vesk::test {

namespace {

// A hang guard for one oracle run over a whole table, not a timing assumption.
constexpr auto kOracleGuard = std::chrono::seconds(120);

}  // namespace

std::expected<nlohmann::json, std::string> run_node_oracle(std::string_view script, const nlohmann::json& input,
                                                           NodeOracleOptions options) {
  const std::filesystem::path dir = std::filesystem::path(VESK_SOURCE_DIR) / "tests/oracles/node";
  std::vector<std::string> argv = {"node"};
  // Node takes its own options only before the script's path; after it, the flag would be passed
  // to the script.
  if (options.legacy_provider) argv.push_back("--openssl-legacy-provider");
  argv.push_back((dir / script).string());
  const CapturedRun run = run_captured(argv, input.dump(), kOracleGuard);
  if (run.status != 0) {
    std::string why = "node " + std::string(script) + " exited with status " + std::to_string(run.status) +
                      " (-1: node could not start or was killed): " + run.err;
    if (run.err.find("Cannot find module") != std::string::npos)
      why += "\nthe oracle packages are missing: scripts/setup installs them (npm ci in " + dir.string() + ")";
    return std::unexpected(why);
  }
  // With exceptions off, a parse failure yields a discarded value, which becomes the error below;
  // empty output ends up there too.
  auto out = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::unexpected("node " + std::string(script) + " wrote no JSON: " + run.out);
  return out;
}

}  // namespace vesk::test
