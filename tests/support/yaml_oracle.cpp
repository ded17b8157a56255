/*
 * Runs the YAML oracle script in a child process, with its standard output sent through a pipe
 * that the parent reads to the end before it reaps the child.
 */
#include "support/yaml_oracle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vesk::test {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

OracleRun run_yaml_oracle(const std::vector<std::string>& args) {
  const std::filesystem::path script = std::filesystem::path(VESK_SOURCE_DIR) / "tests/interop/yaml_oracle/oracle.py";
  std::vector<std::string> argv_s{kPython, script.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers point into argv_s, so its strings must not change until execv has used them.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  OracleRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting before the read could hang, with the child blocked on a full pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

}  // namespace vesk::test
