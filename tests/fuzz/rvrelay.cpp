// The rendezvous relay server's request handling and pairing, driven without a listener: each input is a
// script of client actions on local socket pairs the relay adopts (connect, send bytes, hang up, read),
// with a pass of the relay's event loop after each. A fresh relay with small limits serves every input;
// its counters must stay within those limits.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "runtime/rvwire.h"
#include "rvrelay/rvserver.h"

namespace {

constexpr size_t MAX_CLIENTS = 8;

struct Client {
    int hSocket = -1;
    void Close() {
        if (hSocket >= 0) ::close(hSocket);
        hSocket = -1;
    }
};

void Drain(const Client& client) {
    unsigned char buf[4096];
    while (client.hSocket >= 0 && ::recv(client.hSocket, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider in(pData, nSize);
    RvServerOptions options;
    options.nMaxPending = 3;
    options.nMaxWaiting = 3;
    options.nMaxPairs = 2;
    options.nRequestTimeoutSeconds = 10;
    CRvServer relay(options);
    std::string strError;
    fuzz::Check(relay.OpenWithoutListener(strError), "the relay does not open");

    std::array<Client, MAX_CLIENTS> clients;
    // A few fixed keys, so that registrations and connections meet.
    const auto Key = [](unsigned char n) {
        std::array<unsigned char, RV_KEY_BYTES> key{};
        key.fill(n);
        return key;
    };
    bool fOpen = true;
    while (fOpen && in.remaining_bytes() > 0) {
        Client& client = clients[in.ConsumeIntegralInRange<size_t>(0, MAX_CLIENTS - 1)];
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // connect
                if (client.hSocket >= 0) break;
                int fds[2];
                fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair failed");
                client.hSocket = fds[1];
                if (!relay.Adopt(fds[0], "client")) client.Close();
                break;
            }
            case 1: {  // a whole request for one of the fixed keys
                const unsigned char chKind = in.ConsumeBool() ? RV_REQUEST_REGISTER : RV_REQUEST_CONNECT;
                const auto key = Key(in.ConsumeIntegralInRange<unsigned char>(0, 2));
                std::vector<unsigned char> v{chKind};
                v.insert(v.end(), key.begin(), key.end());
                if (client.hSocket >= 0) (void)::send(client.hSocket, v.data(), v.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            }
            case 2: {  // any bytes
                const std::vector<unsigned char> v = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, 64));
                if (client.hSocket >= 0) (void)::send(client.hSocket, v.data(), v.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            }
            case 3:  // hang up, or only stop sending
                if (client.hSocket >= 0 && in.ConsumeBool()) {
                    ::shutdown(client.hSocket, SHUT_WR);
                } else {
                    client.Close();
                }
                break;
            default:
                Drain(client);
                break;
        }
        fOpen = relay.RunOnce(0);
        fuzz::Check(relay.PendingCount() <= options.nMaxPending && relay.WaitingCount() <= options.nMaxWaiting &&
                        relay.PairCount() <= options.nMaxPairs,
                    "the relay's counters exceed its limits");
    }
    fuzz::Check(fOpen, "the relay's loop failed");
    for (Client& client : clients) {
        Drain(client);
        client.Close();
    }
    (void)relay.RunOnce(0);
    return 0;
}
