/*
 * Runs a development chain in a temporary data directory for tests: it mines real blocks, feeds
 * them to the node's own acceptance code and compares the resulting database with the block files.
 * A block goes from BuildBlock through Solve to Submit, which hands it to ProcessBlock; Extend
 * does all of this on the current tip. Settings, chain parameters, the database environment and
 * the chain state are process-wide, so two such chains cannot live side by side. The constructor
 * only prepares them, Open must follow before any block is built, and the destructor puts settings
 * and parameters back.
 */
#include "support/chain_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "chain/acceptance.h"
#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/difficulty.h"
#include "consensus/randomx_pow.h"
#include "runtime/options.h"
#include "runtime/sync.h"
#include "runtime/util.h"
#include "storage/blockstore.h"
#include "storage/db.h"

namespace orvtest {

namespace {

// Makes every coinbase unique, so that blocks of different branches never share a transaction hash.
std::atomic<int64_t> nExtraNonce{1};

}  // namespace

DevnetChain::DevnetChain() {
    // Comes first, because a later reset would wipe the data directory and flags set below.
    ResetSettings();
    strDataDir = tmp.path();
    fDevnet = true;
    nCheckBlocks = 2;
    SelectParams(true);
    strDir = DataDirectory();
    ::mkdir(strDir.c_str(), 0755);  // DataDirectory creates it only once per process
    ResetChainState();
}

// Close runs while the settings still describe this chain, and before the members, tmp among them,
// are destroyed.
DevnetChain::~DevnetChain() {
    Close();
    ResetSettings();
    SelectParams(false);
}

bool DevnetChain::Open() {
    LOCK(csChain);
    fOpen = LoadBlockIndex(true);
    return fOpen;
}

// The database is flushed and shut before the state in memory is dropped. It may be called
// repeatedly or after a failed Open: the destructor calls it even when a test has already done so.
void DevnetChain::Close() {
    LOCK(csChain);
    DBFlush(true);
    ResetChainState();
    fOpen = false;
}

// Only what reached the disk survives, as in a real restart, but the settings stay as they are.
bool DevnetChain::Restart() {
    Close();
    return Open();
}

// Counts from the parent and not from the clock, so four blocks on the time is 500 seconds later,
// however fast the test runs.
uint32_t DevnetChain::NextTime(const CBlockIndex* pprev) {
    return pprev->nTime + 125;
}

// A null pprev means the current tip and nTime 0 means the default time. The block is solved but
// not submitted, so it can be used to build side branches.
CBlock DevnetChain::BuildBlock(const CBlockIndex* pprev, const CKey& keyCoinbase,
                               const std::vector<CTransaction>& vtx, uint32_t nTime) {
    LOCK(csChain);
    if (pprev == nullptr) pprev = pindexBest;
    const int nHeight = pprev->nHeight + 1;

    CTransaction txCoinbase;
    txCoinbase.vin.emplace_back(COutPoint(), CScript() << int64_t{nHeight} << int64_t{nExtraNonce++});
    // Claims no fees, even if the transactions in vtx pay some.
    txCoinbase.vout.emplace_back(BlockReward(nHeight, 0), PayTo(keyCoinbase));

    CBlock block;
    block.hashPrevBlock = pprev->BlockHash();
    block.nTime = nTime != 0 ? nTime : NextTime(pprev);
    block.nBits = GetNextWorkRequired(pprev);
    block.vtx.push_back(txCoinbase);
    // The given order is kept, so a transaction must come after the one it spends from.
    block.vtx.insert(block.vtx.end(), vtx.begin(), vtx.end());
    // Must be last: the proof of work covers the header, and through the Merkle root every
    // transaction.
    Solve(block);
    return block;
}

UnindexedBlock::UnindexedBlock(const CBlock& blockIn, CBlockIndex* pprev)
    : block(blockIn), hash(blockIn.GetHash()), index(0, 0, blockIn) {
    // Points into this same object, so the index entry depends on the hash member beside it.
    index.pBlockHash = &hash;
    index.pprev = pprev;
    index.nHeight = pprev->nHeight + 1;
}

UnindexedBlock DevnetChain::BuildUnindexedBlock(CBlockIndex* pprev, const CKey& keyCoinbase) {
    LOCK(csChain);
    // Replaced here as well as in BuildBlock, because the UnindexedBlock constructor dereferences
    // pprev.
    if (pprev == nullptr) pprev = pindexBest;
    // The result is constructed directly in the caller's object, without a move, so
    // index.pBlockHash still points at its own hash.
    return UnindexedBlock(BuildBlock(pprev, keyCoinbase), pprev);
}

// Changing a transaction or header field afterwards undoes the work, and Solve has to run again.
// The loop has no limit and counts on an easy target.
void DevnetChain::Solve(CBlock& block) {
    block.hashMerkleRoot = block.ComputeMerkleTree();
    for (;;) {
        const std::vector<unsigned char> vchHeader = block.HeaderBytes();
        if (HashMeetsTarget(RandomXHash(vchHeader.data(), vchHeader.size()), block.nBits)) return;
        ++block.nNonce;
    }
}

bool DevnetChain::Submit(const CBlock& block, CPeer* pPeer) {
    LOCK(csChain);
    return ProcessBlock(pPeer, std::make_unique<CBlock>(block));
}

// The block is returned whether or not it was accepted, so tests look at Height() afterwards.
CBlock DevnetChain::Extend(const CKey& keyCoinbase, const std::vector<CTransaction>& vtx) {
    CBlock block = BuildBlock(nullptr, keyCoinbase, vtx);
    Submit(block);
    return block;
}

std::vector<CBlock> DevnetChain::ExtendBy(int n, const CKey& keyCoinbase) {
    std::vector<CBlock> vBlocks;
    for (int i = 0; i < n; ++i) vBlocks.push_back(Extend(keyCoinbase));
    return vBlocks;
}

// One key signs all inputs. Sequences and outputs are set before the first signature because
// SIGHASH_ALL commits to them.
CTransaction DevnetChain::SignedSpend(const std::vector<std::pair<CTransaction, uint32_t>>& vPrevouts,
                                      const CKey& key, const std::vector<CTxOut>& vout,
                                      const std::vector<uint32_t>& vSequence) {
    CTransaction tx;
    for (const auto& [txPrev, n] : vPrevouts) tx.vin.emplace_back(COutPoint(txPrev.GetHash(), n));
    // A short vSequence leaves the remaining inputs at their default, and surplus entries are
    // ignored.
    for (size_t i = 0; i < vSequence.size() && i < tx.vin.size(); ++i) tx.vin[i].nSequence = vSequence[i];
    tx.vout = vout;
    for (unsigned int i = 0; i < vPrevouts.size(); ++i) {
        const CTransaction& txPrev = vPrevouts[i].first;
        const uint256 hash = SignatureHash(txPrev.vout[vPrevouts[i].second].scriptPubKey, tx, i, SIGHASH_ALL);
        std::vector<unsigned char> vchSig;
        if (!key.Sign(hash, vchSig)) throw std::runtime_error("DevnetChain::SignedSpend : signing failed");
        vchSig.push_back(static_cast<unsigned char>(SIGHASH_ALL));
        // Only the signature is pushed, so the outputs spent must carry the public key themselves,
        // as those from PayTo do.
        tx.vin[i].scriptSig = CScript() << vchSig;
    }
    return tx;
}

CTransaction DevnetChain::SignedSpend(const CTransaction& txPrev, uint32_t n, const CKey& key,
                                      const CScript& scriptTo, int64_t nValue) {
    return SignedSpend({{txPrev, n}}, key, {CTxOut(nValue, scriptTo)});
}

CTransaction DevnetChain::SpendOfSize(const CTransaction& txPrev, uint32_t n, const CKey& key, size_t nSize) {
    // A first guess that the loop corrects; nSize must be above 300, or the unsigned subtraction
    // wraps.
    size_t nPad = nSize - 300;
    // Signatures vary in length by a byte or two: signed again until the size is met.
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::vector<unsigned char> vchPad(nPad, OP_NOP);
        const CTransaction tx = SignedSpend(
            {{txPrev, n}}, key,
            {CTxOut(UNITS_PER_COIN, PayTo(key)), CTxOut(0, CScript(vchPad.data(), vchPad.data() + nPad))});
        const size_t nGot = SerializedLength(tx, STREAM_NET);
        if (nGot == nSize) return tx;
        // Moves the padding by the miss: for size 1000, padding 700 and a result of 950 give 750
        // next. Adding before subtracting keeps the unsigned value from wrapping when the result
        // was too large.
        nPad = nPad + nSize - nGot;
    }
    throw std::runtime_error("DevnetChain::SpendOfSize : no spend of the size asked for");
}

CScript DevnetChain::PayTo(const CKey& key) {
    return PayToKeyScript(key.GetPubKey());
}

CKey DevnetChain::NewKey() {
    CKey key;
    key.MakeNewKey();
    return key;
}

int DevnetChain::Height() const {
    LOCK(csChain);
    return nBestChainHeight;
}

uint256 DevnetChain::TipHash() const {
    LOCK(csChain);
    return hashBestChain;
}

CBlockIndex* DevnetChain::BestChainAt(int nHeight) {
    LOCK(csChain);
    // Walks back from the tip, so blocks on side branches are not found and a height above the tip
    // gives null.
    for (CBlockIndex* p = pindexBest; p != nullptr; p = p->pprev)
        if (p->nHeight == nHeight) return p;
    return nullptr;
}

std::map<uint256, CTxIndex> DevnetChain::ReadTxIndexRecords() {
    std::map<uint256, CTxIndex> mapRecords;
    CTxDB txdb("r");
    std::unique_ptr<CDBCursor> pcursor = txdb.GetCursor();
    if (!pcursor) throw std::runtime_error("ReadTxIndexRecords : no cursor");
    unsigned int fFlags = DB_SET_RANGE;
    for (;;) {
        CDataStream ssKey(STREAM_DISK);
        // Only the first read needs a key: "tx" with a zero hash sorts before every other "tx"
        // key. Later reads just step on.
        if (fFlags == DB_SET_RANGE) ssKey << std::make_pair(std::string("tx"), uint256());
        CDataStream ssValue(STREAM_DISK);
        const int ret = txdb.ReadAtCursor(*pcursor, ssKey, ssValue, fFlags);
        fFlags = DB_NEXT;
        if (ret == DB_NOTFOUND) break;
        if (ret != 0) throw std::runtime_error("ReadTxIndexRecords : cursor failed");
        std::string strWord;
        ssKey >> strWord;
        // Keys are sorted, so the first other word means that all "tx" records have been seen.
        if (strWord != "tx") break;
        uint256 hash;
        ssKey >> hash;
        ssValue >> mapRecords[hash];
    }
    return mapRecords;
}

::testing::AssertionResult DevnetChain::IndexMatchesBestChain() {
    // Held to the end so the tip cannot move between the checks. The first mismatch found is the
    // one reported.
    LOCK(csChain);
    if (pindexBest == nullptr || pindexGenesis == nullptr) return ::testing::AssertionFailure() << "no chain";
    if (pindexBest->BlockHash() != hashBestChain || pindexBest->nHeight != nBestChainHeight)
        return ::testing::AssertionFailure() << "tip globals disagree";
    if (pindexBest->pnextBest != nullptr) return ::testing::AssertionFailure() << "tip has a successor";

    std::vector<CBlockIndex*> vChain;
    for (CBlockIndex* p = pindexBest; p != nullptr; p = p->pprev) vChain.push_back(p);
    if (vChain.back() != pindexGenesis)
        return ::testing::AssertionFailure() << "best chain does not reach genesis";
    // From here on the position in vChain is the height a block must have.
    std::reverse(vChain.begin(), vChain.end());

    CTxDB txdb("r");
    uint256 hashStoredBest;
    if (!txdb.ReadHashBestChain(hashStoredBest) || hashStoredBest != hashBestChain)
        return ::testing::AssertionFailure() << "stored hashBestChain differs";

    std::map<uint256, CTxIndex> mapExpected;
    for (size_t i = 0; i < vChain.size(); ++i) {
        const CBlockIndex* pindex = vChain[i];
        if (pindex->nHeight != static_cast<int>(i))
            return ::testing::AssertionFailure() << "height gap at " << i;
        const CBlockIndex* pnext = i + 1 < vChain.size() ? vChain[i + 1] : nullptr;
        if (pindex->pnextBest != pnext) return ::testing::AssertionFailure() << "pnextBest wrong at " << i;
        CStoredBlockIndex stored;
        if (!txdb.Read(std::make_pair(std::string("blockindex"), pindex->BlockHash()), stored))
            return ::testing::AssertionFailure() << "no blockindex record at height " << i;
        // The tip has no successor, so its record must hold the null hash.
        if (stored.hashNextBest != (pnext ? pnext->BlockHash() : uint256()))
            return ::testing::AssertionFailure() << "stored hashNextBest wrong at height " << i;
        if (i == 0) continue;  // the genesis block is indexed but never connected

        CBlock block;
        if (!ReadBlockFromDisk(block, pindex, true))
            return ::testing::AssertionFailure() << "unreadable block " << i;
        // Transactions start after the 80-byte header and the count: with one transaction in a
        // block at 294, that is 375.
        uint32_t nTxPos = pindex->nBlockPos + 80 + CountPrefixLength(block.vtx.size());
        for (const CTransaction& tx : block.vtx) {
            const CDiskTxPos pos(pindex->nFile, pindex->nBlockPos, nTxPos);
            // Entered with all outputs unspent before later transactions are looked at, so a spend
            // within the same block finds it.
            mapExpected[tx.GetHash()] = CTxIndex(pos, tx.vout.size());
            if (!tx.IsCoinbaseTx()) {
                for (const CTxIn& txin : tx.vin) {
                    auto it = mapExpected.find(txin.prevout.hash);
                    if (it == mapExpected.end() || txin.prevout.n >= it->second.vSpentBy.size())
                        return ::testing::AssertionFailure() << "spend of an unknown output at height " << i;
                    it->second.vSpentBy[txin.prevout.n] = pos;
                }
            }
            nTxPos += static_cast<uint32_t>(SerializedLength(tx, STREAM_DISK));
        }
    }

    const std::map<uint256, CTxIndex> mapActual = ReadTxIndexRecords();
    for (const auto& [hash, expected] : mapExpected) {
        auto it = mapActual.find(hash);
        if (it == mapActual.end())
            return ::testing::AssertionFailure() << "missing tx record " << hash.ToHex();
        if (!(it->second.pos == expected.pos) || it->second.vSpentBy != expected.vSpentBy)
            return ::testing::AssertionFailure() << "tx record differs " << hash.ToHex();
    }
    // The loop above finds missing and wrong records; this one finds extras, such as those a
    // disconnected block left behind.
    for (const auto& entry : mapActual)
        if (mapExpected.count(entry.first) == 0)
            return ::testing::AssertionFailure() << "stale tx record " << entry.first.ToHex();
    return ::testing::AssertionSuccess();
}

void DevnetChain::FlipByte(uint32_t nFile, uint32_t nOffset) const {
    const std::string strPath = StrFormat("%s/blk%04u.dat", strDir.c_str(), nFile);
    FILE* file = std::fopen(strPath.c_str(), "rb+");
    if (file == nullptr) throw std::runtime_error("FlipByte : cannot open " + strPath);
    std::fseek(file, static_cast<long>(nOffset), SEEK_SET);
    const int c = std::fgetc(file);
    // Reading moved the position on, and C requires a seek between a read and a write on the same
    // stream.
    std::fseek(file, static_cast<long>(nOffset), SEEK_SET);
    // Inverting all eight bits always changes the byte, 0x0F to 0xF0 for example, and a second
    // call restores it.
    std::fputc(c ^ 0xFF, file);
    std::fclose(file);
}

void DevnetChainTest::SetUp() {
    chain = std::make_unique<DevnetChain>();
    // If this fails, GoogleTest skips the test body but still runs TearDown.
    ASSERT_TRUE(chain->Open());
}

void DevnetChainTest::TearDown() {
    // Destroys the chain now, so the process-wide state is reset before the next test builds its
    // own.
    chain.reset();
}

}  // namespace orvtest
