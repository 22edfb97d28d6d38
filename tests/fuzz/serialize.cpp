// The stream reader on every record a peer or a file hands the node: transactions, blocks (network, disk
// and header-only forms), wallet transactions, locators, inventory entries, message headers and peer
// addresses. The first byte chooses the record and the stream form; each parsed record must write back,
// read again and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "consensus/block.h"
#include "consensus/transaction.h"
#include "fuzz_util.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "runtime/peeraddress.h"
#include "wallet/wallettx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTempDataDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) return 0;
    const unsigned char chKind = pData[0];
    const std::span<const unsigned char> body(pData + 1, nSize - 1);
    // Bit 7 picks the older stream version a peer may have agreed to.
    const int nVersion = (chKind & 0x80) ? 90 : STREAM_VERSION;
    switch (chKind & 0x7F) {
        case 0: {
            CTransaction tx;
            if (fuzz::RoundTrip(body, 0, nVersion, &tx)) {
                (void)CheckTransaction(tx);
                (void)tx.GetHash();
                (void)tx.ToString();
            }
            break;
        }
        case 1: {
            CBlock block;
            if (fuzz::RoundTrip(body, 0, nVersion, &block)) {
                (void)block.GetHash();
                (void)block.ComputeMerkleTree();
                if (!block.vtx.empty()) {
                    const auto vBranch = block.MerkleBranchFor(0);
                    fuzz::Check(RootFromMerkleBranch(block.vtx[0].GetHash(), vBranch, 0) ==
                                    block.ComputeMerkleTree(),
                                "a merkle branch does not lead to the root");
                }
                (void)IsWithinBlockSizeLimits(block);
            }
            break;
        }
        case 2:
            fuzz::RoundTrip<CBlock>(body, STREAM_DISK, nVersion);
            break;
        case 3: {
            CBlock block;
            if (fuzz::RoundTrip(body, STREAM_HEADER_ONLY, nVersion, &block)) {
                fuzz::Check(block.vtx.empty(), "a header-only block carries transactions");
                fuzz::Check(block.HeaderBytes().size() == BLOCK_HEADER_SIZE, "header bytes of the wrong size");
            }
            break;
        }
        case 4:
            fuzz::RoundTrip<CWalletTransaction>(body, STREAM_DISK, nVersion);
            break;
        case 5:
            fuzz::RoundTrip<CMerkleTransaction>(body, 0, nVersion);
            break;
        case 6:
            fuzz::RoundTrip<CChainLocator>(body, 0, nVersion);
            break;
        case 7: {
            std::vector<CInv> vInv;
            if (fuzz::RoundTrip(body, 0, nVersion, &vInv)) {
                for (const CInv& inv : vInv) {
                    if (inv.IsKnownType()) (void)inv.ToString();
                }
            }
            break;
        }
        case 8: {
            CMessageHeader hdr;
            if (fuzz::RoundTrip(body, 0, nVersion, &hdr) && hdr.IsValid()) (void)hdr.GetCommand();
            break;
        }
        case 9: {
            std::vector<CPeerAddress> vAddr;
            if (fuzz::RoundTrip(body, 0, nVersion, &vAddr)) {
                for (const CPeerAddress& addr : vAddr) (void)addr.ToString();
            }
            break;
        }
        case 10:
            fuzz::RoundTrip<CPeerAddress>(body, STREAM_DISK, nVersion);
            break;
        default:
            break;
    }
    return 0;
}
