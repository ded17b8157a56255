// The control API's extractors over arbitrary bytes: the first byte picks a
// body, query or path reading, the rest is the input. Every outcome is a
// value or a refusal with one of the listed statuses; a read text field is
// valid UTF-8; a 422 never quotes a string of the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/extract.hpp"
#include "common/utf8.hpp"

namespace {

using namespace vesk::api;

struct Record {
  std::string name;
  std::optional<std::vector<std::string>> rules;
  std::optional<std::uint64_t> from;
  std::optional<std::uint16_t> port;
  std::optional<bool> flag;
};

void check_status(const Rejection& r) {
  switch (r.status) {
    case 400: case 413: case 415: case 422: return;
    default: std::abort();
  }
}

void check_text(const std::string& s) {
  if (!vesk::common::is_valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      ApiRequest req;
      req.headers.push_back({"content-type", "application/json"});
      req.body = input;
      const auto got = json_body<Record>(req, field("name", &Record::name), field("rules", &Record::rules),
                                         field("from", &Record::from), field("port", &Record::port),
                                         field("flag", &Record::flag));
      if (!got) {
        check_status(got.error());
        check_text(got.error().text);
        // A refusal names fields and kinds; it never carries the body's bytes
        // beyond a field name the record lists.
        if (got.error().status == 422 && input.size() > 16 && got.error().text.find(input) != std::string::npos)
          std::abort();
        return 0;
      }
      check_text(got->name);
      return 0;
    }
    case 1: {
      ApiRequest req;
      req.query = input;
      const auto got = query<Record>(req, field("name", &Record::name), field("from", &Record::from),
                                     field("port", &Record::port), field("flag", &Record::flag));
      if (!got) {
        check_status(got.error());
        return 0;
      }
      check_text(got->name);
      return 0;
    }
    default: {
      const PathParams params{{{"index", input}}};
      if (const auto text = path_text(params, "index")) check_text(*text);
      (void)path_u64(params, "index");
      return 0;
    }
  }
}
