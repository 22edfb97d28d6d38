// What Nostr relays send: relay messages read by the request exchange and the resolve exchange, received
// events checked one by one, events the node itself signs over fuzzed fields (which must pass the check
// and fail it once changed), and relay URLs and announced relay endpoints. Byte 0 chooses the part.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "nostr/discovery.h"
#include "nostr/event.h"
#include "nostr/exchange.h"
#include "nostr/nostrrelay.h"
#include "overlay/address.h"
#include "overlay/identity.h"

using json = nlohmann::json;

namespace {

// A relay that answers with the given texts, in order, and takes whatever is sent.
NostrTransport ScriptedRelay(std::deque<std::string>& queue) {
    NostrTransport transport;
    transport.sendText = [](const std::string&) { return true; };
    // The lambda holds the caller's queue by reference, so the queue must outlive the transport.
    // Once it is empty, each further call returns false, which stands for a relay with nothing
    // more to say.
    transport.receiveMessage = [&queue](std::string& strText) {
        if (queue.empty()) return false;
        strText = std::move(queue.front());
        queue.pop_front();
        return true;
    };
    return transport;
}

// Cuts at each newline and keeps empty pieces, so blank messages reach the reader too: "a\n\nb"
// gives "a", "" and "b", and an empty text gives one empty message.
std::deque<std::string> SplitLines(const std::string& strText) {
    std::deque<std::string> queue;
    size_t nStart = 0;
    while (nStart <= strText.size()) {
        const size_t nEnd = strText.find('\n', nStart);
        queue.push_back(strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
        if (nEnd == std::string::npos) break;
        nStart = nEnd + 1;
    }
    return queue;
}

// Parsed once and kept. The node's identity must exist before the first call, or the check inside
// aborts.
const OrvKey32& OwnKey() {
    static const OrvKey32 key = [] {
        OrvKey32 k{};
        fuzz::Check(ParseOrvAddress(OwnOrvAddress(), k), "the node's own address does not parse");
        return k;
    }();
    return key;
}

void RelayMessages(const std::string& strText) {
    std::deque<std::string> queue = SplitLines(strText);
    NostrTransport transport = ScriptedRelay(queue);
    (void)RunRequestExchange(transport, "fuzz", NostrDiscoveryFilter(), [](const json& event) {
        // The exchange is expected to check events before it calls back, so checking again here
        // must succeed whatever the relay sent.
        fuzz::Check(CheckReceivedEvent(event), "the exchange handed on an event that fails the check");
        fuzz::Check(event.size() == 7, "a handed-on event with members beyond the seven");
        return true;
    });
}

// No property is checked on the result; this part looks for crashes and hangs while replies about
// the node's own key are read.
void ResolveMessages(const std::string& strText) {
    std::deque<std::string> queue = SplitLines(strText);
    NostrTransport transport = ScriptedRelay(queue);
    std::string strMeeting, strEnc;
    NostrExchangeEnd end;
    (void)ResolveOnRelay(transport, OwnKey(), strMeeting, strEnc, &end);
}

// Half of the choices go to the three kinds the node uses, the rest to any kind from 0 to 65535.
// The content is taken last because it uses up the input.
void SignedEvents(FuzzedDataProvider& in) {
    const int nKind = in.ConsumeBool() ? in.PickValueInArray({ORV_NOSTR_KIND_DESCRIPTOR, ORV_NOSTR_KIND_RELAY,
                                                              ORV_NOSTR_KIND_POOL})
                                       : in.ConsumeIntegralInRange<int>(0, 65535);
    // With exceptions turned off, a text that is not JSON comes back as a discarded value and the
    // usual tags for the kind are used instead. Valid JSON of any shape is passed on as it is.
    json tags = json::parse(in.ConsumeRandomLengthString(200), nullptr, false);
    if (tags.is_discarded()) tags = NostrTagsForKind(nKind);
    const std::string strContent = in.ConsumeRemainingBytesAsString();
    json event;
    // A refusal to sign these fields is an allowed result and ends the input.
    if (!BuildSignedEvent(nKind, tags, strContent, event)) return;
    json checked;
    fuzz::Check(CheckReceivedEvent(event, &checked) && checked == event, "an event the node signed fails the check");
    // Events as a relay would hand them over, one the node's own and one with a changed content.
    json changed = event;
    // The added space makes the content differ even when it was empty. A Nostr event's id is a
    // hash that covers the content, so the old id and signature no longer fit.
    changed["content"] = strContent + " ";
    fuzz::Check(!CheckReceivedEvent(changed), "an event with changed content passes the check");
    // The genuine event comes first, then the changed one under the same subscription, then the
    // end of stored events.
    std::deque<std::string> queue{json::array({"EVENT", "orv-resolve", event}).dump(),
                                  json::array({"EVENT", "orv-resolve", changed}).dump(), R"(["EOSE","orv-resolve"])"};
    NostrTransport transport = ScriptedRelay(queue);
    std::string strMeeting, strEnc;
    (void)ResolveOnRelay(transport, OwnKey(), strMeeting, strEnc);
}

void Urls(const std::string& strText) {
    RelayUrl url;
    if (ParseRelayUrl(strText, url)) {
        fuzz::Check(!url.strHost.empty() && url.nPort >= 1 && url.nPort <= 65535, "a parsed relay URL without host or port");
        fuzz::Check(!url.strPath.empty() && url.strPath[0] == '/', "a parsed relay URL whose path is not absolute");
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
        // count as a control character.
        for (const char c : url.strHost + url.strPath)
            fuzz::Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F, "a relay URL with a space or control character");
    }
    // Tested on the same text whether or not it parsed as a URL.
    if (IsAcceptableRelayEndpoint(strText))
        fuzz::Check(strText.size() <= ORV_MAX_RELAY_ENDPOINT_LENGTH && strText.find(':') != std::string::npos,
                    "an unusable relay endpoint accepted");
}

}  // namespace

// The data directory is set before the identity is made, and OwnKey comes last because it reads
// that identity.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseTempDataDir();
    fuzz::Check(EnsureOrvIdentity(), "the node's identity cannot be made");
    (void)OwnKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    // FuzzedDataProvider takes integers from the end of the data, so the last byte picks the part
    // and the text starts at the first byte. A last byte of 7 gives 7 % 5 = 2, the signed events;
    // empty input gives 0.
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            RelayMessages(in.ConsumeRemainingBytesAsString());
            break;
        case 1: {
            const json candidate = json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
            json checked;
            // The copy that the check hands out must pass the check itself, even where the
            // candidate held more than the copy keeps.
            if (!candidate.is_discarded() && CheckReceivedEvent(candidate, &checked))
                fuzz::Check(CheckReceivedEvent(checked), "a checked copy fails the check");
            break;
        }
        case 2:
            SignedEvents(in);
            break;
        case 3:
            ResolveMessages(in.ConsumeRemainingBytesAsString());
            break;
        default:
            Urls(in.ConsumeRemainingBytesAsString());
            break;
    }
    return 0;
}
