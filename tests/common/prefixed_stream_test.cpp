// PrefixedStream::with_prefix: bytes read ahead go back in front of a
// stream without stacking spent layers.
#include "common/stream/prefixed_stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes prefixed_stream_bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class WithPrefixTest : public test::AsyncTest {};

TEST_F(WithPrefixTest, PutsBytesInFrontWithAtMostOneLayer) {
  struct Case {
    const char* name;
    // A layer already around the pipe end, holding these bytes (none: no layer).
    std::optional<std::string> held;
    // Bytes of the held layer read before with_prefix.
    std::size_t consumed;
    std::string prefix;
    // What reads give before the pipe's own "|rest".
    std::string want;
    // Whether the pipe end itself comes back.
    bool bare;
  };
  const Case cases[] = {
      {"no prefix, bare stream", std::nullopt, 0, "", "", true},
      {"prefix, bare stream", std::nullopt, 0, "ab", "ab", false},
      {"no prefix, spent layer", "x", 1, "", "", true},
      {"prefix, spent layer", "x", 1, "ab", "ab", false},
      {"prefix before what a layer still holds", "xcd", 1, "ab", "abcd", false},
      {"no prefix, layer still holding", "cd", 0, "", "cd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = test::make_pipe();
    ProxyStream* const end = pair.b.get();
    run(test::write_all(*pair.a, prefixed_stream_bytes_of("|rest")));
    run(pair.a->shutdown());
    BoxedStream stream = std::move(pair.b);
    if (c.held) {
      stream = std::make_unique<PrefixedStream>(prefixed_stream_bytes_of(*c.held), std::move(stream));
      if (c.consumed > 0) (void)run(test::read_exact(*stream, c.consumed));
    }
    stream = PrefixedStream::with_prefix(prefixed_stream_bytes_of(c.prefix), std::move(stream));
    EXPECT_EQ(stream.get() == end, c.bare);
    if (auto* layer = dynamic_cast<PrefixedStream*>(stream.get())) {
      EXPECT_EQ(&layer->inner(), end);
    }
    EXPECT_EQ(run(test::read_to_end(*stream, 1)), prefixed_stream_bytes_of(c.want + "|rest"));
  }
}

}  // namespace
}  // namespace vesk::common
