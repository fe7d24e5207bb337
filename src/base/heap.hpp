#pragma once
// Memory that the allocator keeps after it was freed. A session's many threads (peer
// connection, capture, encoder, clipboard) allocate from arenas of their own, and glibc keeps
// what they free there: without this, every round of sessions left tens of MiB behind.

namespace tarno::base {

// At most one arena per core instead of glibc's eight: what is freed spreads over fewer
// arenas, so less of it stays behind in partly used pages. Call before any thread starts.
void limit_heap_arenas();

// Hands the free pages of every arena back to the system.
void release_free_heap();

} // namespace tarno::base
