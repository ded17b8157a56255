// run: the one function through which the proxy starts. It installs the log
// pipeline, publishes LogLevelControl, resolves the configuration path, builds
// the asynchronous runtime and blocks the calling thread on the configuration
// test (-t) or the main future until it completes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/args.hpp"
#include "app/start_path.hpp"
#include "common/context_error.hpp"

namespace vesk::app {

// run consumes `args`. With `service_log_dir` the log goes to daily files in
// that directory (created with mode 0750 when missing) instead of standard
// output. Returns the result of the test or the main future; a failure is
// also logged as "vesk stopped with an error". Errors of the service log set-up
// are returned before any log line is written and before the runtime exists.
//
// The log pipeline, LogLevelControl and the configuration directory override
// stay for the rest of the process and are set only once: a second run in one
// process would install a second pipeline, which is a fatal programming error.
//
// `start` is the start path over its services; by default the real ones
// (default_start_path).
std::expected<void, common::ContextError> run(
    Args args, std::optional<std::filesystem::path> service_log_dir = std::nullopt,
    std::optional<StartupHook> startup_hook = std::nullopt, std::optional<StartPath> start = std::nullopt);

// default_start_path: the start path over the configuration loader, the
// runtime configuration build and the run loop.
StartPath default_start_path();

// resolve_config_path: `config` joined to `directory` when that is given and
// `config` is relative; otherwise `config` unchanged (a relative path stays
// relative to the working directory).
std::filesystem::path resolve_config_path(const Args& args);

}  // namespace vesk::app
