#include "base/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace tarno::base {

void limit_heap_arenas() {
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

void release_free_heap() {
    malloc_trim(0);
}

} // namespace tarno::base
