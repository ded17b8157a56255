// Minimal entry: -f/--config, -d/--directory and -t/--test, then run.
#include <cstdio>
#include <string_view>

#include "app/run.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage_error(std::string_view message) {
  std::fprintf(stderr, "error: %.*s\n\nUsage: vesk [-f CONFIG] [-d DIRECTORY] [-t]\n",
               static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::app::Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-t" || arg == "--test") {
      args.test = true;
    } else if (arg == "-f" || arg == "--config" || arg == "-d" || arg == "--directory") {
      if (i + 1 >= argc) return usage_error("a value is required for '" + std::string(arg) + "'");
      const char* value = argv[++i];
      if (arg == "-f" || arg == "--config")
        args.config = value;
      else
        args.directory = value;
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "' found");
    }
  }
  auto result = vesk::app::run(std::move(args));
  if (!result) {
    const std::string report = vesk::common::format_error_report(result.error());
    std::fputs(report.c_str(), stderr);
    return kExitFailure;
  }
  return 0;
}
