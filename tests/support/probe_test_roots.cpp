/*
 * Keeps one process-wide certificate list behind a mutex: the setter replaces it whole, and the
 * getter returns a copy that callers can use without the lock.
 */
#include "support/probe_test_roots.hpp"

#include <mutex>
#include <utility>

#include "proxy/group/health_probe.hpp"

namespace vesk {
namespace {

std::mutex g_probe_mutex;
std::vector<std::string> g_probe_roots;

}  // namespace

std::vector<std::string> proxy::probe_test_roots() {
  std::lock_guard lock(g_probe_mutex);
  return g_probe_roots;
}

void test::set_probe_test_roots(std::vector<std::string> der_certificates) {
  std::lock_guard lock(g_probe_mutex);
  g_probe_roots = std::move(der_certificates);
}

}  // namespace vesk
