#include "support/probe_test_roots.hpp"

#include <mutex>
#include <utility>

#include "proxy/group/health_probe.hpp"

namespace vesk {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_roots;

}  // namespace

std::vector<std::string> proxy::probe_test_roots() {
  std::lock_guard lock(g_mutex);
  return g_roots;
}

void test::set_probe_test_roots(std::vector<std::string> der_certificates) {
  std::lock_guard lock(g_mutex);
  g_roots = std::move(der_certificates);
}

}  // namespace vesk
