// Trust anchors for tests whose DNS-over-TLS and DNS-over-HTTPS servers
// carry the test CA. The program itself has no way to add any: linking
// this file is what gives the upstreams' weak dot_test_roots a definition.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

// set_dot_test_roots: the DER certificates that encrypted DNS upstreams
// trust besides the built-in roots, from now on; {} trusts none again.
void set_dot_test_roots(std::vector<std::string> der_certificates);

}  // namespace vesk::test
