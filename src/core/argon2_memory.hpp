#pragma once
// Where Argon2 takes its work area (19 MiB per hash). Taken from the heap, a freed work area
// stays with the allocator (each hashing thread gets an arena of its own), so hashes on many
// threads left hundreds of MiB behind. Here it is mapped from the kernel and handed back when
// the hash ends, or kept for the next hash by a thread that holds a KeptArgon2Memory.

#include <argon2.h>

#include <cstddef>
#include <cstdint>

namespace tarno::core {

// Points the context's allocation at the mapping above.
void use_argon2_memory(argon2_context& ctx);

// While it lives, the calling thread keeps its work area from one hash to the next (a thread
// that does nothing but hash); it is unmapped when the scope ends or by release().
class KeptArgon2Memory {
public:
    KeptArgon2Memory();
    ~KeptArgon2Memory();
    // Unmaps the work area now; the next hash maps a new one.
    void release();
    KeptArgon2Memory(const KeptArgon2Memory&) = delete;
    KeptArgon2Memory& operator=(const KeptArgon2Memory&) = delete;
};

} // namespace tarno::core
