/*
 * Stores blocks in numbered files and finds them again by file number and byte offset. Writing
 * goes through AppendBlockFile, which picks the file and reports its number, while reading and
 * erasing go straight to OpenBlockFile with a position that an earlier write returned. The append
 * number and the size limit are the shared state, and the number only moves forward.
 */
#include "storage/blockstore.h"

#include <cstring>
#include <exception>

#include "consensus/block.h"
#include "consensus/chainparams.h"
#include "runtime/bignum.h"
#include "runtime/options.h"
#include "runtime/util.h"

uint32_t nAppendBlockFile = 1;

namespace {

uint64_t nBlockFileSizeLimit = BLOCK_FILE_SIZE_LIMIT;

}  // namespace

void SetBlockFileSizeLimit(uint64_t nLimit) {
    nBlockFileSizeLimit = nLimit;
}

std::string BlockFilePath(uint32_t nFile) {
    // The padding is a minimum width: 1 gives blk0001.dat, 12345 gives blk12345.dat.
    return StrFormat("%s/blk%04u.dat", DataDirectory().c_str(), nFile);
}

CAutoFile OpenBlockFile(uint32_t nFile, uint32_t nBlockPos, const char* pszMode) {
    if (nFile == BLOCK_FILE_NONE) return CAutoFile(nullptr, STREAM_DISK);
    FILE* file = OpenOwnerOnlyFile(BlockFilePath(nFile), pszMode);
    if (file == nullptr) return CAutoFile(nullptr, STREAM_DISK);
    CAutoFile filein(file, STREAM_DISK);
    // Append mode writes at the end wherever the position stands, and 'w' empties the file, so a
    // seek matters only for modes such as "rb" and "rb+".
    if (nBlockPos != 0 && std::strchr(pszMode, 'a') == nullptr && std::strchr(pszMode, 'w') == nullptr) {
        if (std::fseek(file, static_cast<long>(nBlockPos), SEEK_SET) != 0)
            return CAutoFile(nullptr, STREAM_DISK);
    }
    return filein;
}

CAutoFile AppendBlockFile(uint32_t& nFileRet) {
    nFileRet = 0;
    for (;;) {
        CAutoFile file = OpenBlockFile(nAppendBlockFile, 0, "ab");
        if (file.IsNull()) return file;
        // The C standard leaves the initial position of an append stream to the implementation, so
        // ftell gives the file size only after this seek.
        if (std::fseek(file.Get(), 0, SEEK_END) != 0) return CAutoFile(nullptr, STREAM_DISK);
        const long nEnd = std::ftell(file.Get());
        if (nEnd < 0) return CAutoFile(nullptr, STREAM_DISK);
        // Tested before the write, so the last record may carry a file past the limit: an end of
        // exactly 2,097,151,999 still takes one more block.
        if (static_cast<uint64_t>(nEnd) <= nBlockFileSizeLimit) {
            nFileRet = nAppendBlockFile;
            return file;
        }
        // Full: leave it as it is and carry on in the next file.
        ++nAppendBlockFile;
    }
}

bool WriteBlockToDisk(const CBlock& block, uint32_t& nFileRet, uint32_t& nBlockPosRet) {
    try {
        CAutoFile fileout = AppendBlockFile(nFileRet);
        if (fileout.IsNull()) return LogError("CBlock::WriteToDisk() : AppendBlockFile failed");

        const uint32_t nSize = static_cast<uint32_t>(SerializedLength(block, STREAM_DISK));
        fileout.write(std::span<const unsigned char>(Params().pchMessageStart));
        fileout << nSize;

        // ftell counts bytes still buffered. In an empty file the prefix occupies 0 to 7, so the
        // position returned is 8.
        const long nPos = std::ftell(fileout.Get());
        if (nPos < 0) return LogError("CBlock::WriteToDisk() : ftell failed");
        nBlockPosRet = static_cast<uint32_t>(nPos);

        fileout << block;
        // stdio buffers the record; a full disk shows only when the buffer is handed to the system, and a
        // block whose bytes never reached the file must not be indexed.
        if (std::fflush(fileout.Get()) != 0) return LogError("CBlock::WriteToDisk() : fflush failed");
    } catch (const std::exception& e) {
        return LogError("CBlock::WriteToDisk() : %s", e.what());
    }
    return true;
}

bool ReadBlockFromDisk(CBlock& block, uint32_t nFile, uint32_t nBlockPos, bool fReadTransactions) {
    block.SetNull();
    CAutoFile filein = OpenBlockFile(nFile, nBlockPos, "rb");
    if (filein.IsNull()) return LogError("CBlock::ReadFromDisk() : OpenBlockFile failed");
    // Must be set before the read, since the stream type tells the block's deserialization to stop
    // after the header.
    if (!fReadTransactions) filein.SetType(filein.GetType() | STREAM_HEADER_ONLY);
    filein >> block;
    if (CBigNum::FromCompactTarget(block.nBits) > Params().bnPowLimit)
        return LogError("CBlock::ReadFromDisk() : nBits errors in block header");
    return true;
}

bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* pindex, bool fReadTransactions) {
    return ReadBlockFromDisk(block, pindex->nFile, pindex->nBlockPos, fReadTransactions);
}

bool EraseBlockFromDisk(uint32_t nFile, uint32_t nBlockPos) {
    try {
        // "rb+" overwrites in place: 'w' would destroy the other blocks, 'a' would ignore the
        // position.
        CAutoFile fileout = OpenBlockFile(nFile, nBlockPos, "rb+");
        if (fileout.IsNull()) return LogError("EraseBlockFromDisk() : OpenBlockFile failed");
        CBlock blockNull;
        blockNull.SetNull();
        fileout << blockNull;
        if (std::fflush(fileout.Get()) != 0) return LogError("EraseBlockFromDisk() : fflush failed");
    } catch (const std::exception& e) {
        return LogError("EraseBlockFromDisk() : %s", e.what());
    }
    return true;
}
