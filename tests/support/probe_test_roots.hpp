// Trust anchors for tests whose probe test URLs are served under the test
// CA. The program itself has no way to add any: linking this file is what
// gives the probe's weak probe_test_roots a definition.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

// set_probe_test_roots: the DER certificates that URL probes trust besides
// the built-in roots, from now on; {} trusts none again.
void set_probe_test_roots(std::vector<std::string> der_certificates);

}  // namespace vesk::test
