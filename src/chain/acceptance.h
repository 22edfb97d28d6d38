// Block intake: a block from a peer or a local miner (ProcessBlock), its contextual checks and storage
// (AcceptBlock), after which AddToBlockIndex (chain/connect.h) indexes and connects it. Requires csChain
// throughout.
#pragma once

#include <cstdint>
#include <memory>

#include "consensus/block.h"

class CPeer;  // a connected peer; defined by the network subsystem

// Takes a block from a peer (pPeer, used only to ask it for missing ancestors) or from a local miner (null).
// The block belongs to this call: it is kept as an orphan or freed. Known blocks, blocks failing CheckBlock
// or AcceptBlock are refused with a logged error; an orphan is kept and true returned; an accepted block
// also accepts every orphan waiting on it. Requires csChain.
bool ProcessBlock(CPeer* pPeer, std::unique_ptr<CBlock> pblock);

// Contextual checks (parent known, timestamp above the median of the past 11, nBits as required), then
// the block is written to the block files and indexed. False with a logged error. Requires csChain.
bool AcceptBlock(const CBlock& block);
