// The consensus-limits group: the block size rule of CheckBlock against the serializer's cap, on test
// blocks built in memory whose one transaction carries a filler of the given size in its output script.
#include <cstddef>
#include <vector>

#include "consensus/block.h"
#include "consensus/limits.h"
#include "consensus/script.h"
#include "runtime/serialize.h"
#include "selftest/groups.h"
#include "selftest/selftest.h"

namespace {

// The consensus cap this build promises, and the largest count or length the serializer accepts.
constexpr size_t ONE_MB = 1000000;
constexpr size_t SERIALIZER_CAP = 33554432;
static_assert(SERIALIZER_CAP == MAX_DECLARED_COUNT);

CBlock BlockWithFiller(size_t nFillerBytes) {
    CTransaction tx;
    CTxIn txin;
    txin.prevout.SetNull();
    txin.scriptSig << static_cast<int64_t>(1) << static_cast<int64_t>(4);
    tx.vin.push_back(txin);
    const std::vector<unsigned char> vchFiller(nFillerBytes, 0x61);
    tx.vout.emplace_back(0, CScript(vchFiller.data(), vchFiller.data() + vchFiller.size()));
    CBlock block;
    block.vtx.push_back(tx);
    return block;
}

}  // namespace

void RunConsensusLimitChecks(CCheckReport& report) {
    report.Check("the consensus block-size cap is 1 MB", BLOCK_SIZE_CAP == ONE_MB);
    report.Check("the block cap is tighter than the serializer cap", BLOCK_SIZE_CAP < SERIALIZER_CAP);

    const CBlock blockSmall = BlockWithFiller(100);
    report.Check("a small block is within the consensus size limit",
                 SerializedLength(blockSmall, STREAM_NET) <= ONE_MB && IsWithinBlockSizeLimits(blockSmall));

    const CBlock blockLarge = BlockWithFiller(ONE_MB);
    const size_t nLarge = SerializedLength(blockLarge, STREAM_NET);
    report.Check("the test block sits between 1 MB and the old 32 MB cap",
                 nLarge > ONE_MB && nLarge <= SERIALIZER_CAP);
    report.Check("a block above 1 MB is outside the consensus size limit",
                 !IsWithinBlockSizeLimits(blockLarge));
}
