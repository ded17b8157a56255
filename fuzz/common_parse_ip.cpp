// IP and socket address parsers: accepted values survive to_string and a
// second parse unchanged, the text form is canonical (printing it again gives
// the same text), and where the C library also accepts an address it yields
// the same bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/ip_addr.hpp"

using namespace vesk::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = parse_ip_addr(text)) {
    const std::string s = ip->to_string();
    auto again = parse_ip_addr(s);
    if (!again || *again != *ip || again->to_string() != s) std::abort();
    const std::string z(text);  // NUL-terminated for inet_pton
    if (z.find('\0') == std::string::npos) {
      unsigned char buf[16];
      const int af = ip->is_v4() ? AF_INET : AF_INET6;
      if (inet_pton(af, z.c_str(), buf) == 1 &&
          std::memcmp(buf, ip->bytes().data(), ip->bytes().size()) != 0)
        std::abort();
    }
    if (parse_ip_host(text) != *ip) std::abort();
  }
  if (auto sa = parse_socket_addr(text)) {
    auto again = parse_socket_addr(sa->to_string());
    if (!again || *again != *sa) std::abort();
  }
  (void)parse_ip_host(text);
  return 0;
}
