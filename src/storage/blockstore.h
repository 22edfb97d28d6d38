// Block files: blk0001.dat onward in the data directory, append-only, one record per stored block
// (the network's message start, the u32 length of the block, the block in disk form). Owns
// nAppendBlockFile, the number of the file new blocks go to; it is used under csChain (start-up runs
// before any other thread), so no lock of its own. Every access opens and closes its own FILE.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/serialize.h"

class CBlock;
class CBlockIndex;

// The file number that names no file.
constexpr uint32_t BLOCK_FILE_NONE = 0xFFFFFFFF;

// A block file whose end lies beyond this offset is full; the next block goes to the next number.
constexpr uint64_t BLOCK_FILE_SIZE_LIMIT = 0x7CFFFFFF;  // 2,097,151,999

// Bytes in front of a stored block: message start and length.
constexpr uint32_t BLOCK_RECORD_PREFIX_SIZE = 8;

// Number of the file AppendBlockFile tries first; 1 in every new process. Requires csChain.
extern uint32_t nAppendBlockFile;

// Tests only: replaces BLOCK_FILE_SIZE_LIMIT so that roll-over can be seen without writing 2 GB.
// Pass BLOCK_FILE_SIZE_LIMIT to restore it.
void SetBlockFileSizeLimit(uint64_t nLimit);

// DataDirectory() + "/blk%04d.dat".
std::string BlockFilePath(uint32_t nFile);

// Opens block file nFile with the stdio mode text, as a disk-form stream. Null when nFile is
// BLOCK_FILE_NONE or the file cannot be opened. For reading modes (neither 'a' nor 'w') a non-zero
// nBlockPos is sought to first; a failed seek gives null.
CAutoFile OpenBlockFile(uint32_t nFile, uint32_t nBlockPos, const char* pszMode);

// Opens the current append file (moving on to the next number while the current one is full) and
// positions it at its end; nFileRet receives its number. Null when a file cannot be opened or sought.
CAutoFile AppendBlockFile(uint32_t& nFileRet);

// Appends the block as a new record. On success nFileRet/nBlockPosRet name the block's header (8 bytes
// after the record start). Failures log "ERROR: CBlock::WriteToDisk() : ..." and return false; the file
// is closed, not synced.
bool WriteBlockToDisk(const CBlock& block, uint32_t& nFileRet, uint32_t& nBlockPosRet);

// Reads the block at (nFile, nBlockPos), with its transactions or only the header. The block is reset
// first. False with a logged "ERROR: CBlock::ReadFromDisk() : ..." when the file cannot be opened or the
// header's nBits is easier than the network's proof-of-work limit; a truncated or unreadable record
// throws stream_failure. The proof-of-work hash is not recomputed.
bool ReadBlockFromDisk(CBlock& block, uint32_t nFile, uint32_t nBlockPos, bool fReadTransactions = true);
// The same at an index entry's position. Requires csChain.
bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* pindex, bool fReadTransactions = true);

// Overwrites the stored block at (nFile, nBlockPos) with a null block (version 1, every other header
// field 0, no transactions: 81 bytes); the record prefix keeps its old length. Used for blocks that fail
// to connect. False with a logged error when the file cannot be opened or written.
bool EraseBlockFromDisk(uint32_t nFile, uint32_t nBlockPos);
