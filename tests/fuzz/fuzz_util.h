// What the fuzz targets share: a private temporary directory for the files a target writes (removed at
// exit), the node's settings pointed at it, and the round-trip check of the stream forms.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "consensus/script.h"
#include "consensus/transaction.h"
#include "runtime/serialize.h"

namespace fuzz {

// A fresh directory under $TMPDIR (else /dev/shm, else /tmp), made on the first call and removed with its contents when
// the process exits normally.
const std::string& TempDir();

// Points the node's settings at TempDir() (strDataDir) with the development chain selected, so
// anything the code under test stores lands there.
void UseTempDataDir();

// Replaces the file at strPath with the bytes (a file the code under test then reads).
void WriteFile(const std::string& strPath, std::span<const unsigned char> data);

// 32 fixed bytes nSeed, nSeed + 1, ...: the keys the targets and the seed corpus generator agree on.
std::array<unsigned char, 32> FixedBytes32(unsigned char nSeed);

// The fixed keys: the encrypted channel's shared key, the overlay key that signs descriptors for
// fuzz_overlay and the one for fuzz_discovery.
constexpr unsigned char ECHAN_KEY_SEED = 0x40;
constexpr unsigned char OVERLAY_KEY_SEED = 0x01;
constexpr unsigned char DISCOVERY_KEY_SEED = 0x11;

// The transaction whose first output fuzz_script's scripts lock, and the spender whose first input
// carries the unlocking script: two inputs and two outputs, so that every hash type has something to trim.
struct Spend {
    CTransaction txFrom;
    CTransaction txTo;
};
Spend MakeSpend(const CScript& scriptSig, const CScript& scriptPubKey);

// A failed property: prints the reason and aborts, which the fuzzer reports as a crash with the input.
[[noreturn]] void Fail(const char* pszWhat);

inline void Check(bool fOk, const char* pszWhat) {
    if (!fOk) Fail(pszWhat);
}

// Parses a T from data in a stream of the given type and version. When that succeeds, writing the
// object, reading the bytes back and writing again must give the same bytes, and the second read must
// use them all. Returns whether the first parse succeeded; pOut receives the object.
template <typename T>
bool RoundTrip(std::span<const unsigned char> data, int nType, int nVersion, T* pOut = nullptr) {
    T obj;
    try {
        CDataStream ss(data, nType, nVersion);
        ss >> obj;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    CDataStream ssOut(nType, nVersion);
    ssOut << obj;
    const std::vector<unsigned char> vchFirst(ssOut.begin(), ssOut.end());
    T again;
    CDataStream ssBack(vchFirst, nType, nVersion);
    try {
        ssBack >> again;
    } catch (const std::ios_base::failure&) {
        Fail("a written object does not read back");
    }
    Check(ssBack.empty(), "reading a written object leaves bytes over");
    CDataStream ssSecond(nType, nVersion);
    ssSecond << again;
    Check(std::vector<unsigned char>(ssSecond.begin(), ssSecond.end()) == vchFirst,
          "write, read, write gives different bytes");
    if (pOut) *pOut = std::move(obj);
    return true;
}

}  // namespace fuzz
