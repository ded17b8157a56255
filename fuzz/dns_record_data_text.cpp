// Writes one record's data as text: the first two input bytes are the type,
// the rest the data. Every input gives a text; one that is not the type's
// own form is the generic form, which states the data's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::dns;
  if (size < 2) return 0;
  Record r;
  r.rtype = static_cast<RecordType>(data[0] << 8 | data[1]);
  r.rdata.assign(data + 2, data + size);
  const std::string text = record_data_text(r);
  if (text.empty()) std::abort();
  if (text.starts_with("\\# ") && !text.starts_with(fmt::format("\\# {}", r.rdata.size()))) std::abort();
  return 0;
}
