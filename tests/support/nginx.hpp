// nginx as a test peer: a configuration in a private folder and the command
// that runs it in the foreground, logging to stderr.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// write_nginx_conf writes dir/nginx.conf: one foreground process without a
// master, pid and temporary files inside `dir`, no access log, and
// `servers` (one or more "server { ... }" blocks) inside the http block.
// `error_level` follows "error_log stderr" (empty for nginx's default).
void write_nginx_conf(const std::filesystem::path& dir, std::string_view servers,
                      std::string_view error_level = {});

// nginx_argv: the command that runs the configuration of `dir`.
std::vector<std::string> nginx_argv(const std::filesystem::path& dir);

}  // namespace vesk::test
