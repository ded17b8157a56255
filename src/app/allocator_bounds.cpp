#include "app/allocator_bounds.hpp"

#include <malloc.h>

namespace vesk::app {
namespace {

// The allocator serves blocks from this size up by mapping them on their
// own, so that they go back to the system when freed. Left to itself it
// raises that bound to the largest block freed so far: building a large
// rule list frees vectors of megabytes, the bound climbs past them, and
// the next build's large transient tables land among the small objects
// that stay, leaving pages that neither can give back (about 5 MiB at
// 100,000 rules).
constexpr int kOwnMappingFrom = 1 << 20;

// The start-up build runs on several threads, each allocating from a heap
// of its own, and frees most of what it allocates. malloc_trim gives back
// the free pages inside every heap but the free top of the main heap
// only; a thread heap's top goes back when a free leaves it above the
// trim bound. With the running bound here, a 10,000-rule start kept
// about 0.7 MiB of freed tops resident.
constexpr int kStartUpTrimAbove = 128 << 10;

// A heap's top is trimmed down to this pad, which stays resident; while
// the configuration is built nothing is kept beyond what was asked for
// (about 0.15 MiB less at 10,000 rules). Growth of the thread heaps does
// not use it; once running, the main heap grows and trims by the
// allocator's own default again.
constexpr int kStartUpTopPad = 0;
constexpr int kRunningTopPad = 128 << 10;

// Once running, a per-connection buffer freed at a heap's top would be
// given back and faulted in again by the next connection under a low
// bound; this one is the bound the allocator pairs with kOwnMappingFrom.
constexpr int kRunningTrimAbove = 2 * kOwnMappingFrom;

}  // namespace

void set_start_up_allocator_bounds() {
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  (void)::mallopt(M_TRIM_THRESHOLD, kStartUpTrimAbove);
  (void)::mallopt(M_TOP_PAD, kStartUpTopPad);
}

void settle_allocator_after_start_up() {
  ::malloc_trim(0);
  (void)::mallopt(M_TRIM_THRESHOLD, kRunningTrimAbove);
  (void)::mallopt(M_TOP_PAD, kRunningTopPad);
}

}  // namespace vesk::app
