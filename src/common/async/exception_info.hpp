// Reading a captured exception at a task boundary.
#pragma once

#include <exception>
#include <string>

namespace vesk::common {

// exception_text: what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& e);

// is_operation_aborted: the exception is Asio's cancellation
// (system_error with operation_aborted), the normal end of an aborted task.
bool is_operation_aborted(const std::exception_ptr& e);

}  // namespace vesk::common
