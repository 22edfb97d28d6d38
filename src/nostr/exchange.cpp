#include "nostr/exchange.h"

#include "nostr/event.h"
#include "runtime/options.h"

using nlohmann::json;

namespace {

// Nesting a relay message may have. An event message needs four levels (message, event, tags, tag).
constexpr int MAX_RELAY_MESSAGE_DEPTH = 32;

// Whether the text nests arrays and objects no deeper than nMaxDepth, brackets inside strings aside.
// The parser itself does not recurse, but every level it opens costs a heap block: a few megabytes of
// '[' would otherwise become hundreds of megabytes of empty arrays before the text is found wanting. On
// a text that is not JSON the count may be off, but never below the depth the parser reaches before it
// gives up.
bool NestsWithin(const std::string& strText, int nMaxDepth) {
    int nDepth = 0;
    bool fInString = false;
    for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        if (fInString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                fInString = false;
        } else if (c == '"') {
            fInString = true;
        } else if (c == '[' || c == '{') {
            if (++nDepth > nMaxDepth) return false;
        } else if ((c == ']' || c == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return true;
}

enum class RelayMessage { Ignored, Event, EndOfStored };

// Sorts one relay text; for an event that passes the check, event receives its checked copy. Parsing
// without exceptions keeps every malformed text a plain Ignored.
RelayMessage ClassifyRelayMessage(const std::string& strText, json& event) {
    if (!NestsWithin(strText, MAX_RELAY_MESSAGE_DEPTH)) return RelayMessage::Ignored;
    const json msg = json::parse(strText, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_array() || msg.empty() || !msg[0].is_string()) return RelayMessage::Ignored;
    const std::string& strType = msg[0].get_ref<const std::string&>();
    if (strType == "EOSE") return RelayMessage::EndOfStored;
    if (strType == "EVENT" && msg.size() >= 3 && CheckReceivedEvent(msg[2], &event))
        return RelayMessage::Event;
    return RelayMessage::Ignored;
}

bool Send(NostrTransport& transport, const std::string& strText) {
    // An empty text is a message that could not be built; it must not go out as an empty frame.
    return !strText.empty() && transport.sendText && transport.sendText(strText);
}

}  // namespace

const char* NostrExchangeEndText(NostrExchangeEnd end) {
    switch (end) {
        case NostrExchangeEnd::EndOfStored:
            return "eose";
        case NostrExchangeEnd::HandlerStopped:
            return "handler stopped";
        case NostrExchangeEnd::SendFailed:
            return "send failed";
        case NostrExchangeEnd::ReceiveFailed:
            return "receive failed";
        case NostrExchangeEnd::MessageLimit:
            return "message limit";
        case NostrExchangeEnd::Stopping:
            return "stopping";
    }
    return "unknown";
}

NostrExchangeEnd RunRequestExchange(NostrTransport& transport, const std::string& strSubId,
                                    const json& filter,
                                    const std::function<bool(const json& event)>& onEvent) {
    if (!Send(transport, NostrReqMessage(strSubId, filter))) return NostrExchangeEnd::SendFailed;
    if (!transport.receiveMessage) return NostrExchangeEnd::ReceiveFailed;

    std::string strText;
    for (int nMessages = 0; nMessages < ORV_NOSTR_EXCHANGE_MAX_MESSAGES; ++nMessages) {
        if (fStopRequested) return NostrExchangeEnd::Stopping;
        if (!transport.receiveMessage(strText)) return NostrExchangeEnd::ReceiveFailed;
        json event;
        switch (ClassifyRelayMessage(strText, event)) {
            case RelayMessage::EndOfStored:
                return NostrExchangeEnd::EndOfStored;
            case RelayMessage::Event:
                if (onEvent && !onEvent(event)) return NostrExchangeEnd::HandlerStopped;
                break;
            case RelayMessage::Ignored:
                break;
        }
    }
    return NostrExchangeEnd::MessageLimit;
}

bool PublishEvent(NostrTransport& transport, int nKind, const json& tags, const std::string& strContent) {
    json event;
    if (!BuildSignedEvent(nKind, tags, strContent, event)) return false;
    return Send(transport, NostrEventMessage(event));
}

bool SendNostrClose(NostrTransport& transport, const std::string& strSubId) {
    return Send(transport, NostrCloseMessage(strSubId));
}
