// Decimal integer parser: every width against std::from_chars on the same
// digits, and parse(to_string(v)) == v for every accepted value.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/parse_int.hpp"

namespace {

using vesk::common::parse_int;
using vesk::common::ParseIntError;

template <typename T>
void check(std::string_view text) {
  auto r = parse_int<T>(text);
  if (r) {
    // Promotion makes std::to_string print the 8-bit types as numbers, not characters. A failed
    // second parse also compares unequal and aborts.
    if (parse_int<T>(std::to_string(*r)) != r) std::abort();
  }
  // Reference: one optional sign, then digits only.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && body.front() == '+') {
    // std::from_chars takes no leading plus, so it must go before the reference parse.
    body.remove_prefix(1);
  } else if (std::is_signed_v<T> && !body.empty() && body.front() == '-') {
    // For unsigned T the minus stays in body, so "-0" has to be refused below.
    negative = true;
    body.remove_prefix(1);
  }
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) {
    if (r) std::abort();  // anything but sign + digits must fail
    return;
  }
  // The minus goes back on before parsing because the lowest value has no positive twin: "-128"
  // fits int8_t, "128" does not.
  std::string ref_text = negative ? "-" + std::string(body) : std::string(body);
  T ref{};
  auto [ptr, ec] = std::from_chars(ref_text.data(), ref_text.data() + ref_text.size(), ref);
  if (ec == std::errc{}) {
    if (!r || *r != ref || ptr != ref_text.data() + ref_text.size()) std::abort();
  } else {
    // With only digits left, from_chars can fail only on range: for int8_t, "128" must give
    // PosOverflow and "-129" NegOverflow.
    if (r) std::abort();
    const ParseIntError want = negative ? ParseIntError::NegOverflow : ParseIntError::PosOverflow;
    if (r.error() != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<std::uint8_t>(text);
  check<std::uint16_t>(text);
  check<std::uint32_t>(text);
  check<std::uint64_t>(text);
  check<std::int8_t>(text);
  check<std::int16_t>(text);
  check<std::int32_t>(text);
  check<std::int64_t>(text);
  return 0;
}
