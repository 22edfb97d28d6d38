/*
 * Computes one-shot and incremental digests through OpenSSL's EVP interface. One-shot calls run
 * init, update and final on a context that belongs to the calling thread, while CSha256 owns a
 * context of its own, so its state can stay open between calls. Double hashing feeds a finished
 * 32-byte SHA-256 digest into SecondRound. CHash256Writer gathers small writes in a buffer ahead
 * of a CSha256 and must empty that buffer before finalizing.
 */
#include "runtime/hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace {

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Fetching an algorithm by name is costly, so each one is fetched once per process. The fetched
// objects are deliberately never freed: detached threads (miners, peers) may still be hashing while
// static destructors run at exit.
const EVP_MD* FetchMd(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error(std::string("EVP_MD_fetch failed for ") + name);
    return md;
}

const EVP_MD* Sha256Md() {
    static const EVP_MD* const md = FetchMd("SHA256");
    return md;
}
const EVP_MD* Ripemd160Md() {
    static const EVP_MD* const md = FetchMd("RIPEMD160");
    return md;
}
const EVP_MD* Sha1Md() {
    static const EVP_MD* const md = FetchMd("SHA1");
    return md;
}

// One reusable context per thread saves an allocation per one-shot digest.
EVP_MD_CTX* ThreadCtx() {
    // Created on a thread's first digest and freed when that thread exits. All one-shot digests of
    // a thread share it, so one must be finished before the next begins.
    thread_local EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_MD_CTX_new failed");
    return ctx.get();
}

void Begin(EVP_MD_CTX* ctx, const EVP_MD* md) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex2 failed");
}

void Update(EVP_MD_CTX* ctx, const void* p, size_t n) {
    // Empty input is skipped because an empty span may carry a null pointer; the digest state is
    // the same either way.
    if (n != 0 && EVP_DigestUpdate(ctx, p, n) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
}

void Finish(EVP_MD_CTX* ctx, unsigned char* out) {
    if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
}

// N must equal the digest size of md, since Finish writes that many bytes into out: 32 for
// SHA-256, 20 for RIPEMD-160 and SHA-1.
template <size_t N>
std::array<unsigned char, N> OneShot(const EVP_MD* md, const void* p, size_t n) {
    std::array<unsigned char, N> out;
    EVP_MD_CTX* ctx = ThreadCtx();
    Begin(ctx, md);
    Update(ctx, p, n);
    Finish(ctx, out.data());
    return out;
}

// Restarts the thread's context, which is possible because the first digest is already complete
// and held outside it.
uint256 SecondRound(const Sha256Digest& first) {
    const Sha256Digest second = OneShot<32>(Sha256Md(), first.data(), first.size());
    return uint256(second);
}

}  // namespace

uint256 Hash256(std::span<const unsigned char> bytes) {
    return SecondRound(OneShot<32>(Sha256Md(), bytes.data(), bytes.size()));
}

uint256 Hash256(std::string_view bytes) {
    return SecondRound(OneShot<32>(Sha256Md(), bytes.data(), bytes.size()));
}

// Two updates in a row hash like one joined buffer: two 32-byte nodes give the digest of their 64
// bytes, a first.
uint256 Hash256(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    Sha256Digest first;
    EVP_MD_CTX* ctx = ThreadCtx();
    Begin(ctx, Sha256Md());
    Update(ctx, a.data(), a.size());
    Update(ctx, b.data(), b.size());
    Finish(ctx, first.data());
    return SecondRound(first);
}

uint160 Hash160(std::span<const unsigned char> bytes) {
    const Sha256Digest sha = Sha256(bytes);
    return uint160(OneShot<20>(Ripemd160Md(), sha.data(), sha.size()));
}

Sha256Digest Sha256(std::span<const unsigned char> bytes) {
    return OneShot<32>(Sha256Md(), bytes.data(), bytes.size());
}

Sha256Digest Sha256(std::string_view bytes) {
    return OneShot<32>(Sha256Md(), bytes.data(), bytes.size());
}

Ripemd160Digest Ripemd160(std::span<const unsigned char> bytes) {
    return OneShot<20>(Ripemd160Md(), bytes.data(), bytes.size());
}

Sha1Digest Sha1(std::span<const unsigned char> bytes) {
    return OneShot<20>(Sha1Md(), bytes.data(), bytes.size());
}

void CSha256::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

CSha256::CSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::runtime_error("EVP_MD_CTX_new failed");
    Reset();
}

void CSha256::Reset() {
    Begin(ctx_.get(), Sha256Md());
}

CSha256& CSha256::Write(std::span<const unsigned char> bytes) {
    Update(ctx_.get(), bytes.data(), bytes.size());
    return *this;
}

Sha256Digest CSha256::Finalize() {
    Sha256Digest out;
    Finish(ctx_.get(), out.data());
    // A finalized context takes no more updates, so it is initialized again before the next Write.
    Reset();
    return out;
}

void CHash256Writer::Flush() {
    if (nBuffered != 0) sha.Write(std::span<const unsigned char>(buf.data(), nBuffered));
    nBuffered = 0;
}

void CHash256Writer::write(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    // nBuffered never exceeds buf.size(), so the subtraction cannot wrap. With 250 of 256 bytes
    // used, a 10-byte write flushes and is then buffered, while a 300-byte write flushes and goes
    // straight to sha. Flushing first keeps the bytes in order.
    if (bytes.size() > buf.size() - nBuffered) {
        Flush();
        if (bytes.size() >= buf.size()) {
            sha.Write(bytes);
            return;
        }
    }
    std::memcpy(buf.data() + nBuffered, bytes.data(), bytes.size());
    nBuffered += bytes.size();
}

uint256 CHash256Writer::GetHash() {
    // Bytes still in the buffer would otherwise be missing from this digest and leak into the next
    // one.
    Flush();
    return SecondRound(sha.Finalize());
}
