#include "core/argon2_memory.hpp"

#include <sys/mman.h>

namespace tarno::core {

namespace {

struct WorkArea {
    bool keep = false;
    std::uint8_t* memory = nullptr;
    std::size_t bytes = 0;
};

thread_local WorkArea t_area;

void unmap(std::uint8_t* memory, std::size_t bytes) {
    if (memory)
        munmap(memory, bytes);
}

// libargon2 reports a null result as its allocation error.
int allocate(std::uint8_t** memory, std::size_t bytes) {
    *memory = nullptr;
    if (t_area.keep && t_area.memory && t_area.bytes >= bytes) {
        *memory = t_area.memory;
        return 0;
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return -1;
    *memory = static_cast<std::uint8_t*>(mapped);
    if (t_area.keep) {
        unmap(t_area.memory, t_area.bytes); // too small for this hash
        t_area.memory = *memory;
        t_area.bytes = bytes;
    }
    return 0;
}

// libargon2 has wiped the area before it gets here.
void release(std::uint8_t* memory, std::size_t bytes) {
    if (memory != t_area.memory)
        unmap(memory, bytes);
}

} // namespace

void use_argon2_memory(argon2_context& ctx) {
    ctx.allocate_cbk = allocate;
    ctx.free_cbk = release;
}

KeptArgon2Memory::KeptArgon2Memory() {
    t_area.keep = true;
}

KeptArgon2Memory::~KeptArgon2Memory() {
    release();
    t_area.keep = false;
}

void KeptArgon2Memory::release() {
    unmap(t_area.memory, t_area.bytes);
    t_area.memory = nullptr;
    t_area.bytes = 0;
}

} // namespace tarno::core
