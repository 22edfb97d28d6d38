// Hash functions of the node over OpenSSL EVP: Hash256 (SHA-256 twice; transaction and block hashes,
// merkle nodes), HashOfSerialization, single SHA-256, SHA-1, RIPEMD-160 and Hash160 (key hashes).
// No shared state apart from one digest context per thread; any thread may call them. A failing
// OpenSSL digest call (allocation failure) throws std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "runtime/serialize.h"
#include "runtime/uint256.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

using Sha256Digest = std::array<unsigned char, 32>;
using Ripemd160Digest = std::array<unsigned char, 20>;
using Sha1Digest = std::array<unsigned char, 20>;

// SHA-256 of the SHA-256 of the bytes. The digest's first byte is the value's least significant byte,
// so ToHex() prints the digest reversed.
uint256 Hash256(std::span<const unsigned char> bytes);
uint256 Hash256(std::string_view bytes);
// Hash256 of a followed by b without joining them first (merkle nodes).
uint256 Hash256(std::span<const unsigned char> a, std::span<const unsigned char> b);

// RIPEMD-160 of the SHA-256 of the bytes, in the order RIPEMD-160 produces them.
uint160 Hash160(std::span<const unsigned char> bytes);

Sha256Digest Sha256(std::span<const unsigned char> bytes);
Sha256Digest Sha256(std::string_view bytes);
Ripemd160Digest Ripemd160(std::span<const unsigned char> bytes);
Sha1Digest Sha1(std::span<const unsigned char> bytes);

// Incremental SHA-256.
class CSha256 {
public:
    CSha256();
    CSha256(CSha256&&) noexcept = default;
    CSha256& operator=(CSha256&&) noexcept = default;
    CSha256& Write(std::span<const unsigned char> bytes);
    // Returns the digest of everything written and starts over.
    Sha256Digest Finalize();
    void Reset();

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// A stream that hashes what is serialized into it, without building the bytes first:
//     CHash256Writer hw(STREAM_HASH, STREAM_VERSION); hw << header; uint256 h = hw.GetHash();
// Small writes are gathered so that a record of many short fields costs few digest updates.
class CHash256Writer {
public:
    CHash256Writer(int nTypeIn, int nVersionIn) : nType(nTypeIn), nVersion(nVersionIn) {}

    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }

    void write(std::span<const unsigned char> bytes);
    template <typename T>
    CHash256Writer& operator<<(const T& obj) {
        Serialize(*this, obj);
        return *this;
    }
    // Hash256 of everything written so far; the writer starts over afterwards.
    uint256 GetHash();

private:
    void Flush();

    CSha256 sha;
    std::array<unsigned char, 256> buf{};
    size_t nBuffered = 0;
    int nType;
    int nVersion;
};

// Hash256 of the object's hashing form (type STREAM_HASH, version STREAM_VERSION).
template <typename T>
uint256 HashOfSerialization(const T& obj) {
    CHash256Writer hw(STREAM_HASH, STREAM_VERSION);
    hw << obj;
    return hw.GetHash();
}
