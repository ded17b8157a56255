// expect_io_error: runs an awaitable to its end and checks the IoError it
// throws, for the stream tests whose fixtures wrap it around their io_context.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "support/async_test.hpp"

namespace vesk::test {

template <class T>
void expect_io_error(boost::asio::io_context& io, boost::asio::awaitable<T> aw, common::IoErrorKind kind,
                     std::string_view text) {
  try {
    run_awaitable(io, std::move(aw));
    ADD_FAILURE() << "no error; expected " << text;
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    EXPECT_EQ(e.message(), text);
  }
}

// IoErrorTest: AsyncTest with expect_io_error on its io_context.
class IoErrorTest : public AsyncTest {
 protected:
  template <class T>
  void expect_io_error(boost::asio::awaitable<T> aw, common::IoErrorKind kind, std::string_view text) {
    test::expect_io_error(io_, std::move(aw), kind, text);
  }
};

}  // namespace vesk::test
