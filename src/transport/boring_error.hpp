// Rendering of the TLS library's error queue for error texts. Internal to the
// transport module (includes no library header itself, but its callers do).
#pragma once

#include <string>

namespace vesk::transport {

// boring_error_text drains the calling thread's library error queue and
// renders it as one text, entries joined by ", ". An empty queue gives
// "unknown library error". Callers clear the queue (ERR_clear_error) before
// the call whose failure they report, so stale entries never leak in.
std::string boring_error_text();

}  // namespace vesk::transport
