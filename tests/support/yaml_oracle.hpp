// The reference YAML reader (tests/interop/yaml_oracle/oracle.py, ruamel.yaml
// under python3) run as a child process.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

struct OracleRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // standard output without trailing newlines
};

// run_yaml_oracle runs the oracle with `args` (a file path, or "--text" and
// a document) by argv, no shell, and collects its output.
OracleRun run_yaml_oracle(const std::vector<std::string>& args);

}  // namespace vesk::test
