// beneath_strand: the executor a strand schedules onto.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vesk::common {

// beneath_strand returns the executor beneath `ex` when `ex` is one of the
// strands our tasks run on, else `ex` itself.
inline boost::asio::any_io_executor beneath_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace vesk::common
