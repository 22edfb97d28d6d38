/*
 * Gives the fuzz targets a throwaway data directory, fixed inputs and the abort behind a failed
 * property. TempDir makes the directory once and registers its removal, and UseTempDataDir points
 * the global settings there before it asks for DataDirectory. The remaining functions keep no
 * state between calls.
 */
#include "fuzz_util.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "consensus/chainparams.h"
#include "runtime/options.h"

namespace fuzz {

namespace {

std::string& DirHolder() {
    static std::string strDir;
    return strDir;
}

// The error_code form of remove_all reports a failed removal instead of throwing out of an exit
// handler, which would end in std::terminate.
void RemoveTempDir() {
    std::error_code ec;
    if (!DirHolder().empty()) std::filesystem::remove_all(DirHolder(), ec);
}

}  // namespace

const std::string& TempDir() {
    std::string& strDir = DirHolder();
    if (strDir.empty()) {
        // Memory-backed where there is such a file system: the code under test syncs what it writes.
        const char* pszBase = std::getenv("TMPDIR");
        std::string strBase = pszBase && *pszBase ? pszBase : "/tmp";
        if (!pszBase && std::filesystem::is_directory("/dev/shm")) strBase = "/dev/shm";
        // mkdtemp overwrites the six X in place, so strTemplate holds the real name afterwards.
        std::string strTemplate = strBase + "/orvfuzz.XXXXXX";
        if (::mkdtemp(strTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        strDir = strTemplate;
        // The static string was built before this registration, so at exit it is destroyed only
        // after RemoveTempDir has read it.
        std::atexit(RemoveTempDir);
    }
    return strDir;
}

void UseTempDataDir() {
    strDataDir = TempDir();
    fDevnet = true;
    SelectParams(true);
    (void)DataDirectory();  // made on first use
}

void WriteFile(const std::string& strPath, std::span<const unsigned char> data) {
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::array<unsigned char, 32> FixedBytes32(unsigned char nSeed) {
    std::array<unsigned char, 32> ab;
    // The sum wraps at 256; seed 0x40 gives 0x40 up to 0x5F.
    for (size_t i = 0; i < ab.size(); ++i) ab[i] = static_cast<unsigned char>(nSeed + i);
    return ab;
}

Spend MakeSpend(const CScript& scriptSig, const CScript& scriptPubKey) {
    Spend spend;
    spend.txFrom.vin.emplace_back(COutPoint(), CScript() << int64_t{1});
    spend.txFrom.vout.emplace_back(50 * 100000000LL, scriptPubKey);
    spend.txTo.vin.emplace_back(COutPoint(spend.txFrom.GetHash(), 0), scriptSig);
    spend.txTo.vin.emplace_back(COutPoint(spend.txFrom.GetHash(), 1), CScript());
    spend.txTo.vout.emplace_back(10, CScript() << OP_TRUE);
    spend.txTo.vout.emplace_back(20, CScript() << OP_TRUE);
    return spend;
}

void Fail(const char* pszWhat) {
    std::fprintf(stderr, "fuzz property failed: %s\n", pszWhat);
    // abort skips the atexit handlers, so a failed run leaves its temporary directory behind.
    std::abort();
}

}  // namespace fuzz
