// Byte vectors for secrets (private keys, seeds, entropy, decoded key text): their memory is
// overwritten with zeros before it goes back to the heap, on every reallocation and at destruction.
// No globals, no locks; usable from any thread.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <vector>

// Allocator whose deallocate wipes the block first. std::vector moves its elements into a fresh
// block when it grows, so the old block passes through deallocate and is wiped as well.
template <typename T>
struct CWipingAllocator {
    using value_type = T;

    CWipingAllocator() noexcept = default;
    template <typename U>
    CWipingAllocator(const CWipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept {
        if (p != nullptr) OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const CWipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Any secret byte string.
using SecureBytes = std::vector<unsigned char, CWipingAllocator<unsigned char>>;

// DER ECPrivateKey bytes of one wallet key. Every copy and every map entry of private key bytes
// uses this type.
using CPrivKey = SecureBytes;
