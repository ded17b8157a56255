#include "config/load_raw_config_file.hpp"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

ConfigResult<RawConfig> read_on_pool(const std::filesystem::path& path) {
  try {
    return read_raw_config_file(path);
  } catch (const std::exception& e) {
    // The blocking task itself failed (out of memory, for one).
    return std::unexpected(ConfigError{fmt::format("failed to read config file {}: {}", path.string(), e.what())});
  }
}

// Runs the read on the pool, then completes the handler on the handler's own
// executor.
struct ReadOnPool {
  boost::asio::any_io_executor blocking;
  std::filesystem::path path;

  template <class Handler>
  void operator()(Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking, [handler = std::move(handler), work = std::move(work), path = path]() mutable {
      auto result = read_on_pool(path);
      auto home = work.get_executor();
      boost::asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

}  // namespace

boost::asio::awaitable<ConfigResult<RawConfig>> load_raw_config_file(
    std::filesystem::path path, boost::asio::any_io_executor blocking) {
  // Named rather than a temporary inside the co_await expression: g++ 12
  // destroys some such temporaries twice.
  ReadOnPool initiation{std::move(blocking), std::move(path)};
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(ConfigResult<RawConfig>)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace vesk::config
