/*
 * Writes an nginx configuration into a folder and builds the command line for it; both use the
 * file name nginx.conf, so the file has to be written before the command is started.
 */
#include "support/nginx.hpp"

#include <fstream>

namespace vesk::test {

void write_nginx_conf(const std::filesystem::path& dir, std::string_view servers, std::string_view error_level) {
  std::ofstream conf(dir / "nginx.conf");
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log stderr" << (error_level.empty() ? "" : " ") << error_level << ";\n"
       << "events {}\nhttp {\n  access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << kind << "_temp_path " << dir.string() << ";\n";
  conf << servers << "\n}\n";
}

// "-e" sends messages logged before the configuration is read to stderr too.
std::vector<std::string> nginx_argv(const std::filesystem::path& dir) {
  return {"nginx", "-e", "stderr", "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
}

}  // namespace vesk::test
