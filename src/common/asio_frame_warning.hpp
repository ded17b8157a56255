// Included by files whose Asio coroutines g++ 12 reports under
// -Wmismatched-new-delete: it inlines Asio's frame allocator (aligned_alloc
// underneath) and then takes the frame's class operator delete for a
// mismatch, though the two are a matched pair inside Asio. Whether it
// reports depends on inlining, not on the code, so the including file is
// silenced from here on; the rest of the build keeps the check.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
