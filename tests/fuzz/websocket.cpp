// WebSocket frames from a relay: the input is everything the relay sends on a plain connection (a local
// socket pair stands in for it, closed after the input), read message by message until the reader
// refuses or the bytes run out. Every message must fit in the input and in the message bound.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "nostr/nostrrelay.h"
#include "runtime/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The socket's buffer must take the whole input at once.
    if (nSize > 65536) return 0;
    int fds[2];
    fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair failed");
    const int nBuffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof(nBuffer));
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));
    fuzz::Check(WriteAll(fds[1], pData, nSize), "the input does not fit the socket");
    ::shutdown(fds[1], SHUT_WR);

    RelayConnection conn;
    conn.hSocket = fds[0];
    conn.fConnected = true;
    std::string strMessage;
    size_t nTotal = 0;
    while (WsReceiveMessage(conn, strMessage)) {
        nTotal += strMessage.size();
        fuzz::Check(nTotal <= nSize && strMessage.size() <= ORV_WS_MAX_MESSAGE, "a message larger than its bytes");
    }
    fuzz::Check(strMessage.size() <= ORV_WS_MAX_MESSAGE, "a refused message above the bound");
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
