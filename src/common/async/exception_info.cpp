/*
 * Rethrows a captured exception to sort it by type in catch clauses; the pointer must not be null.
 */
#include "common/async/exception_info.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::common {

std::string exception_text(const std::exception_ptr& e, std::string_view unknown) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(unknown);
  }
}

bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    // Other error codes give false, so a system_error for a refused connection is no cancellation.
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace vesk::common
