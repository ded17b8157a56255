// beneath_strand: the executor a strand schedules onto; new_task_strand: the
// strand a task runs on.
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

// new_task_strand returns a new strand over `ex`. Over an io_context's own
// executor it is a strand of that executor type, small enough to live inside
// an any_io_executor: every copy of a task's executor (each pending
// operation and coroutine holds some) then needs no heap allocation.
inline boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace vesk::common
