// The --config-string decoder on arbitrary text, and on the base64 of
// arbitrary bytes so that the UTF-8, byte-order-mark and parse steps see the
// input too. Text the base64 step accepts is canonical: encoding its bytes
// gives the text back, and BoringSSL's decoder reads the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <openssl/base64.h>

#include "common/bytes/base64.hpp"
#include "common/utf8.hpp"
#include "config/config_string.hpp"
#include "config/raw_config_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = vesk::common;
  namespace config = vesk::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = common::base64_decode_canonical(text)) {
    if (common::base64_encode(*bytes) != text) std::abort();
    std::size_t max_len = 0;
    if (!EVP_DecodedLength(&max_len, size)) std::abort();
    std::vector<std::uint8_t> reference(max_len);
    std::size_t len = 0;
    if (!EVP_DecodeBase64(reference.data(), &len, max_len, data, size)) std::abort();
    reference.resize(len);
    if (reference != *bytes) std::abort();
  }
  (void)config::decode_config_string(text);

  // Past the base64 step: the result matches the steps done by hand.
  auto decoded = config::decode_config_string(common::base64_encode(std::span(data, size)));
  std::string_view yaml = text;
  if (common::utf8_fault(yaml)) {
    if (decoded) std::abort();
    return 0;
  }
  if (yaml.starts_with("\xEF\xBB\xBF")) yaml.remove_prefix(3);
  const auto direct = config::parse_raw_config(yaml);
  if (direct.has_value() != decoded.has_value()) std::abort();
  if (direct && !(*direct == *decoded)) std::abort();
  return 0;
}
