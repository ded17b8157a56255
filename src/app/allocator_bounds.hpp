// The allocator's bounds over the life of the process: one set while the
// configuration is built, another once vesk runs.
#pragma once

namespace vesk::app {

// set_start_up_allocator_bounds: called before anything is built. Blocks
// from 1 MiB up get mappings of their own, and the allocator gives back
// the free top of any thread's heap from 128 KiB, keeping no pad.
void set_start_up_allocator_bounds();

// settle_allocator_after_start_up: called once the start-up build is done.
// Gives back the free pages inside every heap, then lets a free top of up
// to 2 MiB stay for the data path, with the allocator's default pad.
void settle_allocator_after_start_up();

}  // namespace vesk::app
