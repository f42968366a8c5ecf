#pragma once
// How the process takes and hands back the memory of large replies. A list of a hundred
// thousand cards is a reply of tens of megabytes: written into ordinary pages, most of its time
// goes to page faults, and without care the allocator keeps it after it is freed.
#include <cstddef>
#include <string>

namespace tarvik::platform {

// Called once at start, before any thread: every block of a megabyte or more is mapped on
// its own, so freeing it returns it at once.
void return_large_blocks();

// Makes room for `more` bytes at the end of a reply being written, growing in doublings; a
// large buffer is taken on huge pages where the system allows it.
void reserve_reply(std::string& out, std::size_t more);

// After a reply of `bytes` was written: the many small blocks its rows took go back too.
void trim_after_large_reply(std::size_t bytes);

}  // namespace tarvik::platform
