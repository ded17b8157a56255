// Turning Asio completion codes into the stream error contract: cancellation
// stays a boost::system::system_error (operation_aborted), everything else
// becomes an IoError.
#pragma once

#include <boost/system/error_code.hpp>

#include "common/io_error.hpp"

namespace vesk::common {

// io_error_from maps an Asio/Boost error code to an IoError: OS codes through
// the errno map (with the OS code kept), anything else as Other with the
// code's message.
IoError io_error_from(const boost::system::error_code& ec);

// throw_if_cancelled throws boost::system::system_error for
// operation_aborted, so that a cancelled operation unwinds its caller
// instead of passing for a failed attempt; any other code is left alone.
void throw_if_cancelled(const boost::system::error_code& ec);

// throw_stream_error throws for a failed stream operation: system_error for
// operation_aborted (cancellation), IoError otherwise. `ec` must be an error.
[[noreturn]] void throw_stream_error(const boost::system::error_code& ec);

}  // namespace vesk::common
