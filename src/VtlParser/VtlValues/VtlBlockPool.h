#ifndef VTL_BLOCK_POOL_H
#define VTL_BLOCK_POOL_H

// Fixed-size blocks for the small objects that values are made of by the hundred thousand (a node
// with its count block, a map entry). malloc puts a header before each block and rounds it up to
// 16 bytes: a 72-byte node takes 80, a 64-byte map entry 80. Here the blocks are cut from slabs
// back to back. A freed block goes to a short free list of the thread that frees it, which serves
// that thread's next blocks of the size; what the short list cannot hold goes, a batch at a time,
// to the list that all threads share (under a lock).
//
// The slabs are never given back (the blocks of a size serve only that size, for the life of the
// process, as malloc keeps what it got). A thread keeps no hook for its end (a hook would keep a
// library from being unloaded while its thread lives): the short list of a thread that ends, at
// most CACHE_BLOCKS blocks, stays unused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

template <size_t Size>
class BlockPool {
public:
    static constexpr size_t BLOCK_BYTES = (Size + 7) & ~static_cast<size_t>(7);
    // 16 bytes under 64 KB: with malloc's header a slab fills 64 KB of the heap exactly, so that a
    // freed buffer of 64 KB or a multiple (an array's storage left behind as it grows) takes whole
    // slabs again, where a slab a header over 64 KB left each such buffer unused or halved.
    static constexpr size_t SLAB_BYTES = 64 * 1024 - 16;
    // A thread's short list holds up to CACHE_BLOCKS; it takes and gives BATCH_BLOCKS at a time.
    static constexpr uint32_t CACHE_BLOCKS = 128;
    static constexpr uint32_t BATCH_BLOCKS = 64;
    static_assert(BLOCK_BYTES >= sizeof(void*) && BLOCK_BYTES <= SLAB_BYTES / 16, "a block size the pool serves");

    static void* allocate()
    {
        Local& local = tLocal;
        void* block = local.free;
        if (! block) [[unlikely]] {
            block = refill();
        }
        unpoison(block);
        local.free = *static_cast<void**>(block);
        --local.count;
        return block;
    }

    static void deallocate(void* block) noexcept
    {
        Local& local = tLocal;
        *static_cast<void**>(block) = local.free;
        local.free = block;
        // A stale object read or written while its block waits in a list is caught by
        // AddressSanitizer as if the block were freed.
        poison(block);
        if (++local.count > CACHE_BLOCKS) [[unlikely]] {
            spill();
        }
    }

    // The slabs cut so far, for the tests.
    static size_t getSlabCount()
    {
        Shared& shared = getShared();
        std::lock_guard<std::mutex> lock(shared.mutex);
        return shared.slabs.size();
    }

private:
    // A thread's short list (constant-initialised and trivially destroyed: no hook at the
    // thread's end).
    struct Local {
        void* free;
        uint32_t count;
    };
    // Made once and never destroyed, as blocks may be freed during static destruction; it lists
    // every slab, so that leak checkers see the blocks reachable.
    struct Shared {
        std::mutex mutex;
        void* free = nullptr;
        char* next = nullptr;
        char* end = nullptr;
        std::vector<void*> slabs;
    };

    static Shared& getShared()
    {
        static Shared* shared = new Shared;
        return *shared;
    }

    static void* next(void* block)
    {
        unpoison(block);
        void* after = *static_cast<void**>(block);
        poison(block);
        return after;
    }
    static void link(void* block, void* after)
    {
        unpoison(block);
        *static_cast<void**>(block) = after;
        poison(block);
    }

    // The thread's short list is empty: a batch from the shared list, else from the slab being
    // cut (a new one when it is used up). The list's first block.
    [[gnu::noinline]] static void* refill()
    {
        Local& local = tLocal;
        Shared& shared = getShared();
        std::lock_guard<std::mutex> lock(shared.mutex);
        uint32_t taken = 0;
        if (shared.free) {
            void* last = shared.free;
            taken = 1;
            for (void* after = next(last); after && taken < BATCH_BLOCKS; after = next(last)) {
                last = after;
                ++taken;
            }
            local.free = shared.free;
            shared.free = next(last);
            link(last, nullptr);
        } else {
            if (shared.next == shared.end) {
                shared.slabs.reserve(shared.slabs.size() + 1);
                char* slab = static_cast<char*>(::operator new(SLAB_BYTES));
                shared.slabs.push_back(slab);
                shared.next = slab;
                shared.end = slab + SLAB_BYTES / BLOCK_BYTES * BLOCK_BYTES;
            }
            void* first = nullptr;
            for (; taken < BATCH_BLOCKS && shared.next != shared.end; ++taken) {
                shared.end -= BLOCK_BYTES;
                link(shared.end, first);
                first = shared.end;
            }
            local.free = first;
        }
        local.count = taken;
        return local.free;
    }

    // The thread's short list is over its size: a batch of it goes to the shared list.
    [[gnu::noinline]] static void spill() noexcept
    {
        Local& local = tLocal;
        void* first = local.free;
        void* last = first;
        for (uint32_t i = 1; i < BATCH_BLOCKS; ++i) {
            last = next(last);
        }
        local.free = next(last);
        local.count -= BATCH_BLOCKS;
        Shared& shared = getShared();
        std::lock_guard<std::mutex> lock(shared.mutex);
        link(last, shared.free);
        shared.free = first;
    }

    static void poison(void* block) noexcept
    {
        (void)block;
#if VTL_FRAME_POOL_POISONS
        __asan_poison_memory_region(block, BLOCK_BYTES);
#endif
    }
    static void unpoison(void* block) noexcept
    {
        (void)block;
#if VTL_FRAME_POOL_POISONS
        __asan_unpoison_memory_region(block, BLOCK_BYTES);
#endif
    }

    static inline constinit thread_local Local tLocal{};
};

// Serves single objects from the BlockPool of their size, anything else from the heap.
template <typename T>
class BlockAllocator {
public:
    typedef T value_type;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (usesPool(n)) {
            return static_cast<T*>(BlockPool<sizeof(T)>::allocate());
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* block, size_t n) noexcept
    {
        if (usesPool(n)) {
            BlockPool<sizeof(T)>::deallocate(block);
            return;
        }
        std::allocator<T>().deallocate(block, n);
    }
    // Directly: the release of a deep structure recurses through here once per level, and the
    // library's general path would add frames to each.
    template <typename U>
    void destroy(U* object) noexcept
    {
        object->~U();
    }
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const noexcept
    {
        return true;
    }

private:
    static constexpr bool usesPool(size_t n)
    {
        // Small objects only (a hash map's bucket array of one is a pointer).
        return n == 1 && sizeof(T) >= 16 && sizeof(T) <= 128 && alignof(T) <= 8;
    }
};

// What the object model makes its many small objects with. With AddressSanitizer, the heap: its
// quarantine keeps a freed object's memory unused for long, where the pool would hand the block
// out again at once and hide a stale pointer's use.
template <typename T>
using SmallObjectAllocator = std::conditional_t<VTL_FRAME_POOL_POISONS, std::allocator<T>, BlockAllocator<T>>;

} // namespace Vtl

#endif
