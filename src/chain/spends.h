// The spends of one transaction against the transaction index: ConnectInputs checks and records them
// (for a connecting block, a block template or pool admission), DisconnectInputs clears them. Used by
// block connection, the memory pool and the miners' templates. Requires csChain throughout; reads the
// memory pool under csMemPool.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "chain/scriptcheck.h"
#include "consensus/block.h"
#include "consensus/transaction.h"
#include "runtime/uint256.h"
#include "storage/txdb.h"

// Pool admission's part in ConnectInputs: a cap on the signature operations the transaction may make
// the node run, counted over its own scripts and the outputs its inputs spend, and whether an input's
// previous transaction was found nowhere (neither indexed nor in the memory pool), the one failure a
// later arrival can cure.
struct CPoolInputCheck {
    unsigned int nMaxSigOps = 0;  // in
    bool fMissingInputs = false;  // out
};

// Checks and records the spends of tx. Modes: fBlock (connecting a block: spends are written to txdb),
// fMiner (building a template: spends go only into mapTestPool, and missing or spent inputs fail
// silently), neither (pool admission: nothing is recorded). posThisTx is the transaction's own position
// (CDiskTxPos::MemPool() outside blocks); pindexSpendTip is the tip of the chain tx extends, from which
// the coinbase maturity rule counts depth (the best chain outside blocks, the block's parent when
// connecting one; null for an empty chain); nFees accumulates its fee. Every input is looked up and
// checked (known, in range, mature, unspent, amounts), and the fee too, before any input script runs,
// so that a transaction failing a cheap check costs no script work. pPoolCheck (pool admission only)
// adds its signature-operation cap, also checked before any script, and reports missing inputs. Logged
// errors (rate-limited where a loose transaction can cause them) and false on failure; a fee below
// nMinFee fails silently. With pvChecks (a connecting block) the input scripts do not run here: one check
// per input is appended for RunScriptChecks, and before reporting any failure of its own this call runs
// the checks already collected, whose first failure, when there is one, is reported instead (so the
// block is refused for the first faulty input in block order, as when each transaction's scripts ran
// before the next transaction was looked at). Requires csChain.
bool ConnectInputs(const CTransaction& tx, CTxDB& txdb, std::map<uint256, CTxIndex>& mapTestPool,
                   const CDiskTxPos& posThisTx, const CBlockIndex* pindexSpendTip, int64_t& nFees,
                   bool fBlock, bool fMiner, int64_t nMinFee = 0, CPoolInputCheck* pPoolCheck = nullptr,
                   std::vector<CScriptCheck>* pvChecks = nullptr);
// Runs the collected checks on the script-check workers and empties the list. False, after logging
// "ConnectInputs() : <tx> VerifySignature failed" for the transaction of the first failing check in list
// order, when any fails. Requires csChain.
bool RunScriptChecks(std::vector<CScriptCheck>& vChecks);
// Clears the spend markers tx set and erases its own index record. Requires csChain.
bool DisconnectInputs(const CTransaction& tx, CTxDB& txdb);
