// The two networks this node can run on, main and the private development chain (/devnet): message-start
// bytes, default P2P port, proof-of-work limit, whether difficulty retargets, whether miners build the
// RandomX dataset, and the genesis block's header values and hashes. Everything that differs between the
// networks lives here, so no other code asks which network it is on.
// The selected network is a process-wide pointer set by SelectParams on the main thread during start-up,
// before any other thread exists; afterwards it is read-only and needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bignum.h"
#include "runtime/uint256.h"

class CChainParams {
public:
    std::string strNetworkName;                    // "main" or "devnet"
    std::array<unsigned char, 4> pchMessageStart;  // opens every peer message and block-file record
    uint16_t nDefaultPort = 0;                     // P2P port when /port is not given
    CBigNum bnPowLimit;                            // the easiest target any block may carry
    uint32_t nPowLimitCompact = 0;                 // bnPowLimit's compact form
    bool fRetarget = true;                         // false: every block carries its parent's nBits
    bool fMinersUseDataset = true;                 // false: miners stay in light mode (no 2 GB dataset)

    // Genesis block header values and the hashes they lead to (see consensus/genesis.h).
    uint32_t nGenesisTime = 0;
    uint32_t nGenesisBits = 0;
    uint32_t nGenesisNonce = 0;
    uint256 hashGenesisBlock;
    uint256 hashGenesisMerkleRoot;
    // The uncompressed secp256k1 point (65 bytes) the genesis output pays to.
    std::vector<unsigned char> vchGenesisPubKey;
};

// The parameters of the selected network; the main network until SelectParams chooses otherwise.
const CChainParams& Params();

// Selects the development chain when fDevnet is set, else the main network. Called once at start-up,
// before any other thread runs (tests may switch back and forth on one thread).
void SelectParams(bool fDevnet);

// The two networks themselves, whichever is selected.
const CChainParams& MainParams();
const CChainParams& DevnetParams();
