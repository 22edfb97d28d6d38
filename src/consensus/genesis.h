// The genesis block of the selected network (its one transaction and header, built from Params()), the
// check the block-index loader runs before storing it in an empty index, and the one-time search that
// finds a genesis nonce whenever someone changes the genesis header. No globals of its own; the search
// and the check hash with the shared RandomX verifier (consensus/randomx_pow.h). Called on the main thread at
// start-up.
#pragma once

#include "consensus/block.h"
#include "consensus/transaction.h"

// The text the genesis coinbase carries (62 bytes, no terminator).
constexpr const char* GENESIS_TIMESTAMP_TEXT =
    "Orvalith 24/Jul/2026 Fair launch: one CPU one vote, no premine";

// The genesis transaction: one coinbase input whose 70-byte scriptSig pushes the number 486,604,799, the
// number 4 (as data) and the timestamp text; one output of 50 coins paying the network's genesis public
// key (a 67-byte script: the key's push, then OP_CHECKSIG). Serializes to 197 bytes.
CTransaction BuildGenesisTransaction();

// The genesis block of Params(): that transaction, a null parent, its merkle root, and the network's
// genesis time, nBits and nonce.
CBlock BuildGenesisBlock();

// The one-time genesis search: from the block's current nonce upward (nTime moves on when the nonce
// wraps), until the RandomX hash of the header meets the block's own nBits. Logs its progress and the
// values to build in. Slow by design on the main network: minutes of light-mode hashing.
void SearchGenesisBlock(CBlock& block);

// Runs the search when the block's hash differs from Params().hashGenesisBlock, then requires the merkle
// root and the hash to equal the built-in constants. A mismatch is a build with inconsistent genesis
// constants, not a runtime condition: the process stops with an assertion failure naming the broken
// equality (in every build type).
void CheckGenesisBlock(CBlock& block);
