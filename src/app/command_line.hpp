// The command definition of the vesk executable: sixteen top-level options,
// the service subcommands and their texts. main uses it on the process's own
// arguments; the service entry re-parses its command line with it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/args.hpp"

namespace CLI {
class App;
}

namespace vesk::app {

inline constexpr std::string_view kVersion = "0.22.0";
// Printed for "-v" anywhere among the raw arguments, before any parsing.
inline constexpr std::string_view kVersionBanner = "Vesk Orvin 0.22.0";

// build_command_line returns a fresh definition. Options are recognised
// only before the subcommand word; `run-service` is accepted but hidden from
// help and usage. No side effects.
std::unique_ptr<CLI::App> build_command_line();

// A usage error found after parsing, reported like the parser's own.
struct UsageError {
  std::string message;
};

// match_command_line reads Args from a definition of build_command_line
// after a successful parse. An expected value that is absent is the error
// "the following required argument was not provided: {field}"; with this
// definition that does not happen, the check stays as a guard.
std::expected<Args, UsageError> match_command_line(const CLI::App& matches);

}  // namespace vesk::app
