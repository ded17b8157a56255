// Reading a captured exception at a task boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vesk::common {

// exception_text: what() of a std::exception, else `unknown`.
std::string exception_text(const std::exception_ptr& e, std::string_view unknown = "unknown exception");

// is_operation_aborted: the exception is Asio's cancellation
// (system_error with operation_aborted), the normal end of an aborted task.
bool is_operation_aborted(const std::exception_ptr& e);

}  // namespace vesk::common
