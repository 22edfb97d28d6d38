// A development chain for the fuzz targets that need one: the block index loaded from a fresh data
// directory under fuzz::TempDir() and a few blocks mined on the genesis block.
#pragma once

namespace fuzz {

// Selects the development chain, loads its block index (storing the genesis block) and mines nBlocks
// blocks on it. Aborts when the chain cannot be opened. Call once, from LLVMFuzzerInitialize.
void OpenDevnetChain(int nBlocks);

}  // namespace fuzz
