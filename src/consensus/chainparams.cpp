#include "consensus/chainparams.h"

namespace {

// The genesis output's public key, shared by both networks. Nobody holds its private key: the genesis
// subsidy is never spendable, whichever key it names.
constexpr const char* GENESIS_PUBKEY_HEX =
    "04ed4e5993779912b94bb60d6913f73116f8d66d1791cac508189f3ba3f370c9"
    "0cc406d91764f16b17dc5577e9195b4d1182e17d2386babb8a0d93b93c3079fc24";

// 24 July 2025 00:00:00 UTC, the same on both networks.
constexpr uint32_t GENESIS_TIME = 1753315200;

std::vector<unsigned char> ParseHexBytes(const char* psz) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<unsigned char> v;
    for (; psz[0] != '\0' && psz[1] != '\0'; psz += 2) {
        v.push_back(static_cast<unsigned char>(nibble(psz[0]) << 4 | nibble(psz[1])));
    }
    return v;
}

CChainParams BuildMainParams() {
    CChainParams p;
    p.strNetworkName = "main";
    p.pchMessageStart = {0xBF, 0x20, 0x5C, 0xFD};
    p.nDefaultPort = 8433;
    p.bnPowLimit = (CBigNum(1) << 244) - CBigNum(1);
    p.nPowLimitCompact = 0x1f0fffff;
    p.fRetarget = true;
    p.fMinersUseDataset = true;
    p.nGenesisTime = GENESIS_TIME;
    p.nGenesisBits = 0x1f0fffff;
    p.nGenesisNonce = 3138;
    p.hashGenesisBlock = Uint256FromHex("34488d04693b07ced3afff69bd37e88e4bec675900e871e1d6ea76a0ee0aec7b");
    p.hashGenesisMerkleRoot =
        Uint256FromHex("e365eb9bdbf4f3379f6e109db2bc28d9540f3da284c69d30469f2a764772c0fc");
    p.vchGenesisPubKey = ParseHexBytes(GENESIS_PUBKEY_HEX);
    return p;
}

// The development chain: the main network's genesis transaction (time, key, merkle root) and rules, but
// a target so easy that about every second hash is a block, no retargeting (so a laptop mines a chain of
// any length at a steady pace), its own message start and port so that its nodes never talk to
// main-network nodes, and miners in light mode (a 2 GB dataset would buy nothing at this difficulty).
CChainParams BuildDevnetParams() {
    CChainParams p = BuildMainParams();
    p.strNetworkName = "devnet";
    p.pchMessageStart = {0xC3, 0x7A, 0x1E, 0x94};
    p.nDefaultPort = 18433;
    p.bnPowLimit = (CBigNum(1) << 255) - CBigNum(1);
    p.nPowLimitCompact = 0x207fffff;
    p.fRetarget = false;
    p.fMinersUseDataset = false;
    p.nGenesisBits = 0x207fffff;
    p.nGenesisNonce = 0;
    p.hashGenesisBlock = Uint256FromHex("49d551795e1c7e5c589c1f0294122eb9e07b7ae2adc9397f1e4913a419c67dd6");
    return p;
}

const CChainParams* pSelectedParams = nullptr;  // null: the main network

}  // namespace

const CChainParams& MainParams() {
    static const CChainParams params = BuildMainParams();
    return params;
}

const CChainParams& DevnetParams() {
    static const CChainParams params = BuildDevnetParams();
    return params;
}

const CChainParams& Params() {
    return pSelectedParams != nullptr ? *pSelectedParams : MainParams();
}

void SelectParams(bool fDevnet) {
    pSelectedParams = fDevnet ? &DevnetParams() : &MainParams();
}
