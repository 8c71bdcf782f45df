// Memory for SQLite's large allocations, above all the snapshot's pages.
#pragma once

namespace quillfeed::snapshot {

// Has SQLite take its large allocations (a snapshot page is one) from one
// reserved stretch of address space made usable in huge pages, instead of
// from the C library, which takes them from the system 4 KiB at a time: a
// snapshot of some hundred megabytes otherwise costs a page fault per 4 KiB
// as SQLite clears each new page. A freed block is kept for the next block
// of its size; the memory goes back to the system once every block is free,
// which is when the last snapshot closes. Small allocations stay with
// SQLite's own allocator.
//
// Only possible before SQLite's first use in the process, and only on Linux:
// false otherwise (SQLite's own allocator then serves everything).
bool use_page_memory();

}  // namespace quillfeed::snapshot
