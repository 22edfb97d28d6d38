// Talking to one Nostr relay: publishing an event and the request exchange every REQ of the node runs
// (send the REQ, read answers up to the end of stored events, hand each sound event to the caller).
// Written against NostrTransport, so a relay connection, or a script in a test, carries the texts. No
// globals; the caller holds whatever lock guards the transport (a relay connection's mutex) for the
// whole exchange. Reads fStopRequested.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// One relay's message channel: each call carries one whole JSON text (one WebSocket text message).
struct NostrTransport {
    // Sends one text; false when it could not be written.
    std::function<bool(const std::string& strText)> sendText;
    // Waits for the next message and stores it in strText; false on close, error or timeout.
    std::function<bool(std::string& strText)> receiveMessage;
};

// Messages read in one exchange before it gives up. A relay may keep a subscription streaming (NOTICEs,
// events of earlier subscriptions, events the handler passes over) for as long as it likes; without a
// bound it would hold the relay's lock, and the thread walking the relays, indefinitely. Well above what
// the node asks for (at most 200 stored events per request).
constexpr int ORV_NOSTR_EXCHANGE_MAX_MESSAGES = 2000;

// How an exchange ended.
enum class NostrExchangeEnd {
    EndOfStored,     // "EOSE": the relay has sent everything it stores for the filter
    HandlerStopped,  // the handler returned false (it has what it wanted)
    SendFailed,      // the REQ could not be built or written; nothing was read
    ReceiveFailed,   // the connection closed, failed or stayed silent past its timeout
    MessageLimit,    // ORV_NOSTR_EXCHANGE_MAX_MESSAGES read without an end
    Stopping,        // the node is shutting down
};

// "eose", "handler stopped", "send failed", "receive failed", "message limit", "stopping".
const char* NostrExchangeEndText(NostrExchangeEnd end);

// Sends ["REQ",strSubId,filter] and reads messages until one ends the exchange. An ["EVENT",any,event,...]
// whose event passes CheckReceivedEvent is handed to onEvent as a fresh object of the seven event
// members; onEvent returns false to end the exchange. Every other message (OK, NOTICE, CLOSED, an EVENT
// with fewer than three elements, text that is not JSON, an event that fails the check) is skipped. The
// subscription id of an answer is not compared: events of earlier, still open subscriptions are judged
// by the handler like any other. Bad input from the relay never throws; exceptions from onEvent or the
// transport pass through to the caller, which is expected to tear the connection down.
NostrExchangeEnd RunRequestExchange(NostrTransport& transport, const std::string& strSubId,
                                    const nlohmann::json& filter,
                                    const std::function<bool(const nlohmann::json& event)>& onEvent);

// Builds an event of the node (BuildSignedEvent) and sends ["EVENT",event]. The relay's "OK" is not
// waited for. False when the event cannot be built (nothing is sent) or the send fails.
bool PublishEvent(NostrTransport& transport, int nKind, const nlohmann::json& tags,
                  const std::string& strContent);

// Sends ["CLOSE",strSubId]; false when the send fails.
bool SendNostrClose(NostrTransport& transport, const std::string& strSubId);
