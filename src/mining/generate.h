// /generate=N on the development chain: mines N blocks on the tip in this process, one after another,
// with the solo miner's template and nonce search on a light-mode RandomX VM, each paying a fresh key
// from the wallet's key pool. Owns no globals; runs on the main thread after the wallet has loaded and
// before any other thread exists, taking csChain around each template and each submission.
#pragma once

// Re-offers the wallet's unconfirmed transactions to the memory pool (as node start-up does), so the
// blocks confirm them, then mines nBlocks blocks, logging "generated block %d %s\n" with the height and
// the full hash of each. Returns the exit code: 0 once every block is on the chain, 1 (logged) when a
// RandomX VM cannot be made or the chain refuses a block.
int GenerateBlocks(int nBlocks);
