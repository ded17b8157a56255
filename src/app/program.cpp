#include "app/program.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/allocator_bounds.hpp"
#include "app/command_line.hpp"
#include "app/run.hpp"
#include "common/context_error.hpp"
#include "config/plugin_policy.hpp"

namespace vesk::app {
namespace {

using common::ContextError;

int report(const ContextError& error) {
  std::fputs(common::format_error_report(error).c_str(), stderr);
  return kExitFailure;
}

// The options that are accepted but refused, in the order they are tested;
// presence is enough, an empty value too.
std::optional<ContextError> rejected_option(const Args& args) {
  const std::pair<const std::optional<std::string>&, const char*> rejected[] = {
      {args.post_up, "--post-up"},           {args.post_down, "--post-down"},
      {args.age_secret_key, "--age-secret-key"}, {args.ext_ctl_tls, "--ext-ctl-tls"},
      {args.ext_ctl_unix, "--ext-ctl-unix"}, {args.ext_ctl_pipe, "--ext-ctl-pipe"},
  };
  for (const auto& [value, name] : rejected)
    if (value) return ContextError(fmt::format("{} is not yet supported", name));
  return std::nullopt;
}

void warn(std::string_view text) { std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(text.size()), text.data()); }

void warn_ignored_and_exposed(const Args& args) {
  if (args.geodata_mode) warn("--geodata-mode is not supported and will be ignored");
  if (args.ext_ctl_routing_mark) warn("--ext-ctl-routing-mark is not supported and will be ignored");
  // Any local user can read a process's arguments (ps, /proc/<pid>/cmdline).
  if (args.secret) warn("the value of --secret is visible to other local users in the process list");
  if (args.config_string)
    warn("the value of --config-string is visible to other local users in the process list");
}

// A relayed connection holds two descriptors, and each of its busy
// directions a pipe of two more: lift the limit on open files to the
// kernel's default ceiling where the process may (a privileged one raises
// the hard limit too), else the soft limit to the hard one. A refusal
// leaves the limit as it was.
constexpr rlim_t kOpenFileCeiling = 1 << 20;

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kOpenFileCeiling) return;
  if (limit.rlim_max < kOpenFileCeiling) {
    const rlimit raised{kOpenFileCeiling, kOpenFileCeiling};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  limit.rlim_cur = std::min(limit.rlim_max, kOpenFileCeiling);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

struct ServiceName {
  std::string_view operator()(const InstallCommand&) const { return "install"; }
  std::string_view operator()(const UninstallCommand&) const { return "uninstall"; }
  std::string_view operator()(const StatusCommand&) const { return "status"; }
  std::string_view operator()(const RunServiceCommand&) const { return "run-service"; }
};

}  // namespace

int program_main(int argc, char** argv) {
  // 1. The banner short-cuts everything, wherever "-v" stands (also as the
  // value of another option or after a subcommand word).
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-v") {
      std::cout << kVersionBanner << '\n' << std::flush;
      return kExitSuccess;
    }
  }

  // 2. Help and version go to standard output, usage errors to standard
  // error; the parser's own exit codes become 0 and 2.
  auto app = build_command_line();
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app->exit(e);
    std::cout.flush();
    return code == static_cast<int>(CLI::ExitCodes::Success) ? kExitSuccess : kExitUsage;
  }
  auto args = match_command_line(*app);
  if (!args) {
    std::cerr << args.error().message << "\nRun with --help for more information.\n";
    return kExitUsage;
  }

  // 3. Before anything reads a configuration.
  config::set_external_plugins_allowed(!args->no_external_plugins);

  // 4. and 5.
  if (auto refused = rejected_option(*args)) return report(*refused);
  warn_ignored_and_exposed(*args);

  // 6.
  if (args->command) {
    // The service subcommands arrive with service mode.
    const std::string_view name = std::visit(ServiceName{}, *args->command);
    return report(ContextError(fmt::format("{}: service management is not available in this build", name)));
  }
  raise_open_file_limit();
  set_start_up_allocator_bounds();
  auto result = run(std::move(*args));
  if (!result) return report(result.error());
  return kExitSuccess;
}

}  // namespace vesk::app
