// Memory for secrets (private keys, seeds, entropy, decoded key text) and for the stream buffers that
// carry them: WipeMemory, the wiping allocator, and the byte vectors built on it, whose memory is
// overwritten with zeros before it goes back to the heap, on every reallocation and at destruction.
// CDataStream uses the same allocator, so a secret moves between a vector and a stream without a copy
// in ordinary memory. No globals, no locks; usable from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Overwrites memory in a way the optimiser may not remove.
void WipeMemory(void* p, size_t n);

// Allocator that wipes a buffer before releasing it. Stream buffers hold wallet records (private keys
// included) and peer traffic; neither may linger in freed memory.
template <typename T>
class CWipingAllocator {
public:
    using value_type = T;
    CWipingAllocator() noexcept = default;
    template <typename U>
    CWipingAllocator(const CWipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        if (p != nullptr) WipeMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CWipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Any secret byte string. std::vector moves its elements into a fresh block when it grows, so the
// old block passes through the allocator and is wiped as well; clear() and shrinking keep the bytes
// until the block is released, and wipe them then.
using SecureBytes = std::vector<unsigned char, CWipingAllocator<unsigned char>>;

// DER ECPrivateKey bytes of one wallet key. Every copy and every map entry of private key bytes
// uses this type.
using CPrivKey = SecureBytes;
