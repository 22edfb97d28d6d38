// Block files and the blkindex.dat records, checked on real files of a development-chain store.
#include "storage/blockstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chain/chainstate.h"
#include "consensus/chainparams.h"
#include "consensus/genesis.h"
#include "runtime/hash.h"
#include "storage/db.h"
#include "storage/txdb.h"
#include "support/chain_fixture.h"
#include "support/log_capture.h"

namespace {

using orvtest::DevnetChain;
using orvtest::DevnetChainTest;

// Gives the bytes an object has on disk, so that tests can compare whole records instead of single
// fields.
template <typename T>
std::string Serialized(const T& obj) {
    CDataStream ss(STREAM_DISK);
    ss << obj;
    return ss.str();
}

// Starts at the highest byte and shifts down: 16 01 00 00 gives 0x116, which is 278. The cast
// keeps bytes above 0x7F from being sign-extended. The string must hold four bytes from nPos on.
uint32_t ReadLE32(const std::string& s, size_t nPos) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s[nPos + i]);
    return n;
}

TEST_F(DevnetChainTest, FreshStoreHoldsTheGenesisRecord) {
    const std::string strFile = orvtest::ReadFile(chain->File("blk0001.dat"));
    const CBlock genesis = BuildGenesisBlock();
    const std::string strBlock = Serialized(genesis);
    ASSERT_EQ(strBlock.size(), 278u);
    // A record is the four message-start bytes, a four-byte length and then the block. Positions
    // in the index name the block itself, so the first one is 8 and not 0.
    ASSERT_EQ(strFile.size(), 8u + 278u);
    EXPECT_EQ(0, std::memcmp(strFile.data(), Params().pchMessageStart.data(), 4));
    EXPECT_EQ(ReadLE32(strFile, 4), 278u);
    EXPECT_EQ(strFile.substr(8), strBlock);

    LOCK(csChain);
    ASSERT_NE(pindexGenesis, nullptr);
    EXPECT_EQ(pindexGenesis, pindexBest);
    EXPECT_EQ(pindexGenesis->nFile, 1u);
    EXPECT_EQ(pindexGenesis->nBlockPos, 8u);
    EXPECT_EQ(nBestChainHeight, 0);
    EXPECT_EQ(hashBestChain, Params().hashGenesisBlock);

    CTxDB txdb("r");
    int nVersion = 0;
    ASSERT_TRUE(txdb.ReadVersion(nVersion));
    EXPECT_EQ(nVersion, 101);
    uint256 hashBest;
    ASSERT_TRUE(txdb.ReadHashBestChain(hashBest));
    EXPECT_EQ(hashBest, Params().hashGenesisBlock);
    CStoredBlockIndex stored;
    ASSERT_TRUE(txdb.Read(std::make_pair(std::string("blockindex"), Params().hashGenesisBlock), stored));
    EXPECT_EQ(stored.BlockHash(), Params().hashGenesisBlock);
    EXPECT_EQ(stored.nFile, 1u);
    EXPECT_EQ(stored.nBlockPos, 8u);
    EXPECT_EQ(stored.nHeight, 0);
    // Genesis is the tip of a fresh store and has no parent, so both links are null.
    EXPECT_TRUE(stored.hashNextBest.IsNull());
    EXPECT_TRUE(stored.hashPrev.IsNull());
}

TEST(StoredBlockIndex, Is128BytesInTheDocumentedLayout) {
    CStoredBlockIndex stored;
    stored.hashNextBest = Uint256FromHex("11");
    // Every byte of these numbers is different, so swapped fields or a wrong byte order cannot
    // cancel out.
    stored.nFile = 0x02030405;
    stored.nBlockPos = 0x06070809;
    stored.nHeight = 0x0a0b0c0d;
    stored.nVersion = 1;
    stored.hashPrev = Uint256FromHex("22");
    stored.hashMerkleRoot = Uint256FromHex("33");
    stored.nTime = 0x44454647;
    stored.nBits = 0x207fffff;
    stored.nNonce = 0x48494a4b;

    std::string strExpected;
    // Builds the expected bytes by hand, lowest byte first: 0x02030405 becomes 05 04 03 02. Using
    // the stream operators here would only compare the code with itself.
    auto put32 = [&](uint32_t n) {
        for (int i = 0; i < 4; ++i) strExpected.push_back(static_cast<char>(n >> (8 * i)));
    };
    auto put256 = [&](const uint256& h) { strExpected.append(reinterpret_cast<const char*>(h.begin()), 32); };
    put32(101);
    put256(stored.hashNextBest);
    put32(stored.nFile);
    put32(stored.nBlockPos);
    put32(static_cast<uint32_t>(stored.nHeight));
    put32(1);
    put256(stored.hashPrev);
    put256(stored.hashMerkleRoot);
    put32(stored.nTime);
    put32(stored.nBits);
    put32(stored.nNonce);
    // Eight 4-byte numbers and three 32-byte hashes: 32 + 96 = 128.
    ASSERT_EQ(strExpected.size(), 128u);
    EXPECT_EQ(Serialized(stored), strExpected);

    // The hashing form drops the record version; the block hash comes from the header fields.
    EXPECT_EQ(SerializedLength(stored, STREAM_HASH), 124u);
    // The header is filled without the file, position, height or next-block link, so equal hashes
    // show that none of those enters the block hash.
    CBlock header;
    header.nVersion = 1;
    header.hashPrevBlock = stored.hashPrev;
    header.hashMerkleRoot = stored.hashMerkleRoot;
    header.nTime = stored.nTime;
    header.nBits = stored.nBits;
    header.nNonce = stored.nNonce;
    EXPECT_EQ(stored.BlockHash(), header.GetHash());

    CStoredBlockIndex back;
    CDataStream ss(STREAM_DISK);
    ss << stored;
    ss >> back;
    // Comparing the bytes written again covers all the fields at once.
    EXPECT_EQ(Serialized(back), strExpected);
}

TEST(TxIndex, LayoutAndMarkers) {
    CTxIndex txindex(CDiskTxPos(1, 8, 89), 2);
    txindex.vSpentBy[1] = CDiskTxPos(2, 3, 4);
    const std::string s = Serialized(txindex);
    // Record version 4, own position 12, output count 1, then one 12-byte position for each of the
    // two outputs. The spent-by entries therefore start at 17 and 29.
    ASSERT_EQ(s.size(), 4u + 12u + 1u + 24u);
    EXPECT_EQ(ReadLE32(s, 0), 101u);
    EXPECT_EQ(ReadLE32(s, 4), 1u);
    EXPECT_EQ(ReadLE32(s, 8), 8u);
    EXPECT_EQ(ReadLE32(s, 12), 89u);
    EXPECT_EQ(s[16], 2);
    EXPECT_EQ(ReadLE32(s, 17), 0xFFFFFFFFu);  // unspent: null position
    EXPECT_EQ(ReadLE32(s, 29), 2u);
    EXPECT_TRUE(CDiskTxPos().IsNull());
    // The position with all three numbers equal to 1 is a marker for the memory pool, not a place
    // in a file.
    EXPECT_TRUE(CDiskTxPos(1, 1, 1).IsMemPool());
    EXPECT_EQ(CDiskTxPos(1, 2, 3).ToString(), "(nFile=1, nBlockPos=2, nTxPos=3)");
}

TEST_F(DevnetChainTest, BlocksRoundTripAndEraseLeavesANullBlock) {
    const CKey key = DevnetChain::NewKey();
    const CBlock block = chain->Extend(key);
    ASSERT_EQ(chain->Height(), 1);

    CBlockIndex* pindex = nullptr;
    {
        LOCK(csChain);
        pindex = pindexBest;
        // Genesis ends at 8 + 278 = 286, and the new record's own 8-byte prefix puts the block at
        // 294.
        EXPECT_EQ(pindex->nBlockPos, 8u + 278u + 8u);
    }
    CBlock read;
    ASSERT_TRUE(ReadBlockFromDisk(read, pindex, true));
    EXPECT_EQ(Serialized(read), Serialized(block));
    CBlock header;
    // With false as the last argument only the header is filled in. That is enough for the hash
    // but leaves vtx empty.
    ASSERT_TRUE(ReadBlockFromDisk(header, pindex, false));
    EXPECT_TRUE(header.vtx.empty());
    EXPECT_EQ(header.GetHash(), block.GetHash());

    // The first transaction of the block sits right after the header and the one-byte count.
    {
        CTxDB txdb("r");
        CTransaction tx;
        CTxIndex txindex;
        ASSERT_TRUE(txdb.ReadDiskTx(block.vtx[0].GetHash(), tx, txindex));
        // For the block at 294 this is 294 + 81 = 375.
        EXPECT_EQ(txindex.pos, CDiskTxPos(1, pindex->nBlockPos, pindex->nBlockPos + 81));
        EXPECT_EQ(tx, block.vtx[0]);
    }

    const size_t nSizeBefore = orvtest::ReadFile(chain->File("blk0001.dat")).size();
    ASSERT_TRUE(EraseBlockFromDisk(pindex->nFile, pindex->nBlockPos));
    const std::string strFile = orvtest::ReadFile(chain->File("blk0001.dat"));
    EXPECT_EQ(strFile.size(), nSizeBefore);
    CBlock blockNull;
    blockNull.SetNull();
    // The block is overwritten in place, so later positions in the file stay valid. These 81 bytes
    // are an empty header and a zero transaction count.
    EXPECT_EQ(strFile.substr(pindex->nBlockPos, 81), Serialized(blockNull));
    // The record prefix keeps the length the block was written with.
    EXPECT_EQ(ReadLE32(strFile, pindex->nBlockPos - 4), Serialized(block).size());
}

TEST_F(DevnetChainTest, FullBlockFileRollsOverToTheNextNumber) {
    const CKey key = DevnetChain::NewKey();
    // blk0001.dat now ends at 286: the next block still goes there, the one after goes to blk0002.dat.
    SetBlockFileSizeLimit(286);
    // A file exactly at the limit still takes a block; only one that has grown past it is left for
    // the next number.
    chain->Extend(key);
    chain->Extend(key);
    // The limit is shared by the whole process, so it goes back to its default before an ASSERT
    // can leave the test early.
    SetBlockFileSizeLimit(BLOCK_FILE_SIZE_LIMIT);
    ASSERT_EQ(chain->Height(), 2);
    {
        LOCK(csChain);
        EXPECT_EQ(pindexBest->nFile, 2u);
        EXPECT_EQ(pindexBest->nBlockPos, 8u);
        EXPECT_EQ(pindexBest->pprev->nFile, 1u);
    }
    // Reading across files works after a restart, which starts appending at file 1 again (full, so 2).
    ASSERT_TRUE(chain->Restart());
    EXPECT_EQ(chain->Height(), 2);
    SetBlockFileSizeLimit(286);
    chain->Extend(key);
    SetBlockFileSizeLimit(BLOCK_FILE_SIZE_LIMIT);
    LOCK(csChain);
    EXPECT_EQ(nBestChainHeight, 3);
    // File 2 holds a single block and has not passed 286 yet, so the third block joins it instead
    // of opening file 3.
    EXPECT_EQ(pindexBest->nFile, 2u);
}

TEST_F(DevnetChainTest, HashBestChainNamingNoBlockStopsStartUp) {
    {
        // The inner scope closes this handle before the chain is closed and loaded again.
        CTxDB txdb("r+");
        ASSERT_TRUE(txdb.WriteHashBestChain(Uint256FromHex("1234")));
    }
    // Close drops the index held in memory, so Open has to work from the changed record.
    chain->Close();
    orvtest::LogCapture log;
    const bool fLoaded = chain->Open();
    const std::string strOut = log.Text();
    EXPECT_FALSE(fLoaded);
    EXPECT_NE(strOut.find("ERROR: CTxDB::LoadBlockIndex() : blockindex for hashBestChain not found"),
              std::string::npos);
}

// A store with block records but no best-chain record must not be taken for a new one and given a
// fresh genesis; loading has to fail instead.
TEST_F(DevnetChainTest, MissingHashBestChainBesideBlocksStopsStartUp) {
    {
        CTxDB txdb("r+");
        ASSERT_TRUE(txdb.Erase(std::string("hashBestChain")));
    }
    chain->Close();
    orvtest::LogCapture log;
    const bool fLoaded = chain->Open();
    const std::string strOut = log.Text();
    EXPECT_FALSE(fLoaded);
    EXPECT_NE(strOut.find("ERROR: CTxDB::LoadBlockIndex() : hashBestChain not found"), std::string::npos);
}

}  // namespace
