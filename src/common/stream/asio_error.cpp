/*
 * Sorts completion codes by category and value into errno-backed, end-of-stream or message-only
 * errors, with both throwing helpers testing for cancellation first.
 */
#include "common/stream/asio_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::common {

IoError io_error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return IoError::from_errno(ec.value());
  if (ec == boost::asio::error::eof)
    return IoError(IoErrorKind::UnexpectedEof);
  return IoError(IoErrorKind::Other, ec.message());
}

void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

void throw_stream_error(const boost::system::error_code& ec) {
  // Asio's operation_aborted is itself a system-category code, so without this earlier test
  // io_error_from would turn a cancellation into an ordinary errno failure.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw io_error_from(ec);
}

}  // namespace vesk::common
