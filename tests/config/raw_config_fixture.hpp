// parse_ok: a RawConfig read from YAML text that the test expects to read.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"

namespace vesk::config {

inline RawConfig parse_ok(std::string_view text) {
  auto r = parse_raw_config(text);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : RawConfig{};
}

}  // namespace vesk::config
