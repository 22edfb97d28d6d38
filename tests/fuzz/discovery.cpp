// The peer cache and the "orvpeers" exchange: any bytes as orvpeers.json read by LoadPeerCache and
// turned into an outgoing list; received descriptor lists merged (texts from the input, and descriptors
// a fixed key signs over fields from the input), written to the cache and read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_signer.h"
#include "fuzz_util.h"
#include "net/discoveryhooks.h"
#include "net/peercache.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/identity.h"
#include "runtime/util.h"

namespace {

const fuzz::FixedKeySigner& FixedSigner() { return fuzz::FixedSigner<fuzz::DISCOVERY_KEY_SEED>(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTempDataDir();
    (void)FixedSigner();
    fuzz::Check(EnsureOrvIdentity(), "the node's identity cannot be made");
    // The node has no meeting node here, so no descriptor of its own heads the outgoing list.
    nethooks::OwnDescriptorText.Install([] { return std::string(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    const int nMode = in.ConsumeIntegralInRange<int>(0, 2);
    std::remove(PeerCachePath().c_str());
    if (nMode == 0) {
        // Any bytes as the stored cache.
        const std::vector<unsigned char> vFile = in.ConsumeRemainingBytes<unsigned char>();
        fuzz::WriteFile(PeerCachePath(), vFile);
        std::vector<COrvCacheEntry> vEntries;
        {
            LOCK(csPeerCache);
            vEntries = LoadPeerCache();
        }
        fuzz::Check(vEntries.size() <= vFile.size(), "more cache entries than bytes");
        const std::vector<std::string> vList = BuildPeerList();
        fuzz::Check(vList.size() <= PEER_LIST_MAX_TEXTS, "an outgoing list above its limit");
        for (const std::string& str : vList) {
            fuzz::Check(!str.empty() && str.size() <= ORV_MAX_DESCRIPTOR_LENGTH, "an outgoing text of a bad size");
        }
        return 0;
    }
    std::vector<std::string> vTexts;
    if (nMode == 1) {
        while (in.remaining_bytes() > 0 && vTexts.size() < 2 * PEER_LIST_MAX_TEXTS)
            vTexts.push_back(in.ConsumeRandomLengthString(ORV_MAX_DESCRIPTOR_LENGTH + 10));
    } else {
        const fuzz::FixedKeySigner& signer = FixedSigner();
        const std::string strEnc = in.ConsumeRandomLengthString(80);
        const std::string strMeeting = in.ConsumeRandomLengthString(80);
        const uint64_t nCreated = in.ConsumeIntegral<uint64_t>();
        vTexts.push_back(BuildOrvDescriptor(signer.ctx.get(), signer.seckey, strEnc, strMeeting, nCreated));
        vTexts.push_back(in.ConsumeRemainingBytesAsString());
    }
    const int nKept = MergePeerList(vTexts);
    fuzz::Check(nKept >= 0 && static_cast<size_t>(nKept) <= std::min(vTexts.size(), PEER_LIST_MAX_TEXTS),
                "more descriptors kept than examined");
    WriteMergedPeers();
    std::vector<COrvCacheEntry> vEntries;
    {
        LOCK(csPeerCache);
        vEntries = LoadPeerCache();
    }
    fuzz::Check(vEntries.size() <= static_cast<size_t>(nKept), "the cache holds entries nobody merged");
    const std::string strOwn = OwnOrvAddress();
    for (const COrvCacheEntry& e : vEntries) {
        OrvKey32 key{};
        fuzz::Check(ParseOrvAddress(e.strAddress, key), "a cached address does not parse");
        fuzz::Check(e.strAddress != strOwn, "the node cached itself");
        fuzz::Check(e.strEncKey.size() == 64, "a cached key that is not 64 hex digits");
    }
    (void)BuildPeerList();
    return 0;
}
