#include "overlay/echan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "runtime/sockets.h"
#include "runtime/util.h"

namespace {

// How long StartTunnel waits for its own loopback connection to show up on the listener.
constexpr int LOOPBACK_ACCEPT_TIMEOUT_MS = 5000;
// Connections from elsewhere on this host that reach the short-lived listener before ours are refused;
// after this many the listener is given up.
constexpr int LOOPBACK_ACCEPT_ATTEMPTS = 8;

uint32_t ReadBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteBE32(unsigned char* p, uint32_t n) {
    p[0] = static_cast<unsigned char>(n >> 24);
    p[1] = static_cast<unsigned char>(n >> 16);
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
}

// Waits without limit until the socket is ready; a socket that was shut down is ready at once. The pumps
// use this to stay correct on a socket the caller left non-blocking or with a receive or send time-out.
bool WaitReady(int hSocket, short nEvents) {
    pollfd pfd{hSocket, nEvents, 0};
    for (;;) {
        const int r = ::poll(&pfd, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Some bytes, 0 at end-of-stream, -1 on an error. Interruptions and would-block answers are waited out.
ssize_t RecvSome(int hSocket, unsigned char* p, size_t n) {
    for (;;) {
        const ssize_t r = ::recv(hSocket, p, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(hSocket, POLLIN)) continue;
        return -1;
    }
}

// Exactly n bytes; false on end-of-stream or an error before they all arrived.
bool RecvAll(int hSocket, unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = RecvSome(hSocket, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The whole buffer, across partial sends. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even in a
// process that has not ignored it.
bool SendAll(int hSocket, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(hSocket, p, n, MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(hSocket, POLLOUT)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool GetLocalAddress(int hSocket, sockaddr_in& addr) {
    socklen_t nLen = sizeof(addr);
    return ::getsockname(hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0 && nLen == sizeof(addr) &&
           addr.sin_family == AF_INET;
}

void SetNoDelay(int hSocket) {
    // Peer messages and stratum lines are small and interactive: no coalescing on the loopback hop.
    const int nOne = 1;
    ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
}

// Accepts the loopback connection whose far end is hApp. Anything else on this host that connects to the
// listener in the meantime is closed unread: handing it the pump end would give it the decrypted traffic.
CSocketHandle AcceptOwnConnection(int hListener, const sockaddr_in& addrApp) {
    for (int nAttempt = 0; nAttempt < LOOPBACK_ACCEPT_ATTEMPTS; nAttempt++) {
        pollfd pfd{hListener, POLLIN, 0};
        const int r = ::poll(&pfd, 1, LOOPBACK_ACCEPT_TIMEOUT_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            LogError("StartTunnel() : loopback connection did not arrive (poll returned %d, errno %d)", r,
                     errno);
            return CSocketHandle();
        }
        sockaddr_in addrPeer{};
        socklen_t nLen = sizeof(addrPeer);
        CSocketHandle hAccepted(
            RegisterSocket(::accept4(hListener, reinterpret_cast<sockaddr*>(&addrPeer), &nLen, SOCK_CLOEXEC),
                           SocketSite::LoopbackPairPumpEnd));
        if (!hAccepted.IsValid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            LogError("StartTunnel() : accept on the loopback listener failed (errno %d)", errno);
            return CSocketHandle();
        }
        if (nLen == sizeof(addrPeer) && SameEndpoint(addrPeer, addrApp)) return hAccepted;
    }
    LogError("StartTunnel() : foreign connections kept arriving on the loopback listener");
    return CSocketHandle();
}

// Builds the loopback TCP connection of a tunnel; the listener is closed before returning either way.
bool MakeLoopbackPair(CSocketHandle& hApp, CSocketHandle& hPump) {
    CSocketHandle hListener(RegisterSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP),
                                           SocketSite::LoopbackPairListener));
    if (!hListener.IsValid())
        return LogError("StartTunnel() : socket for the loopback listener failed (errno %d)", errno);
    sockaddr_in addrListen{};
    addrListen.sin_family = AF_INET;
    addrListen.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrListen.sin_port = 0;
    if (::bind(hListener.Get(), reinterpret_cast<const sockaddr*>(&addrListen), sizeof(addrListen)) != 0)
        return LogError("StartTunnel() : bind of the loopback listener failed (errno %d)", errno);
    if (::listen(hListener.Get(), 1) != 0)
        return LogError("StartTunnel() : listen on the loopback listener failed (errno %d)", errno);
    if (!GetLocalAddress(hListener.Get(), addrListen))
        return LogError("StartTunnel() : getsockname of the loopback listener failed (errno %d)", errno);

    CSocketHandle hAppNew(RegisterSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP),
                                         SocketSite::LoopbackPairAppEnd));
    if (!hAppNew.IsValid())
        return LogError("StartTunnel() : socket for the app end failed (errno %d)", errno);
    if (::connect(hAppNew.Get(), reinterpret_cast<const sockaddr*>(&addrListen), sizeof(addrListen)) != 0)
        return LogError("StartTunnel() : connect of the app end failed (errno %d)", errno);
    sockaddr_in addrApp{};
    if (!GetLocalAddress(hAppNew.Get(), addrApp))
        return LogError("StartTunnel() : getsockname of the app end failed (errno %d)", errno);

    CSocketHandle hPumpNew = AcceptOwnConnection(hListener.Get(), addrApp);
    if (!hPumpNew.IsValid()) return false;
    SetNoDelay(hAppNew.Get());
    SetNoDelay(hPumpNew.Get());
    hApp = std::move(hAppNew);
    hPump = std::move(hPumpNew);
    return true;
}

// The two descriptors both pumps of one tunnel use. Either pump may stop first and shut them down to
// wake the other out of a blocking call; they are closed only when the last pump lets go of this record,
// so neither pump can ever act on a number that was closed and handed to some other socket meanwhile.
class CTunnelLink {
public:
    CTunnelLink(int hEncrypted, int hPump) : hEncrypted_(hEncrypted), hPump_(hPump) {}
    ~CTunnelLink() {
        CloseSocket(hPump_);
        CloseSocket(hEncrypted_);
    }
    CTunnelLink(const CTunnelLink&) = delete;
    CTunnelLink& operator=(const CTunnelLink&) = delete;

    int Encrypted() const { return hEncrypted_; }
    int Pump() const { return hPump_; }
    void Shutdown() const {
        ::shutdown(hEncrypted_, SHUT_RDWR);
        ::shutdown(hPump_, SHUT_RDWR);
    }

private:
    const int hEncrypted_;
    const int hPump_;
};

// What one pump thread owns: its share of the link and its own copy of the key, wiped when the pump ends.
struct PumpStart {
    std::shared_ptr<const CTunnelLink> pLink;
    CEchanKey key;
};

// The encrypt pump: local plaintext -> sealed frames to the relay. One frame per receive, so nothing waits
// for more input.
void EncryptPump(const PumpStart& start) {
    std::vector<unsigned char> vBuf(ECHAN_MAX_FRAME_PLAINTEXT);
    for (;;) {
        const ssize_t n = RecvSome(start.pLink->Pump(), vBuf.data(), vBuf.size());
        if (n <= 0) return;
        const std::vector<unsigned char> vFrame =
            SealFrame(start.key, std::span<const unsigned char>(vBuf.data(), static_cast<size_t>(n)));
        if (vFrame.empty() || !SendAll(start.pLink->Encrypted(), vFrame.data(), vFrame.size())) return;
    }
}

// The decrypt pump: sealed frames from the relay -> local plaintext. The first frame that is out of bounds
// or fails authentication ends the channel.
void DecryptPump(const PumpStart& start) {
    unsigned char abLength[ECHAN_LENGTH_BYTES];
    std::vector<unsigned char> vBody;
    std::vector<unsigned char> vPlain;
    for (;;) {
        if (!RecvAll(start.pLink->Encrypted(), abLength, sizeof(abLength))) return;
        const uint32_t nLength = ReadBE32(abLength);
        if (nLength < ECHAN_MIN_FRAME_LENGTH || nLength > ECHAN_MAX_FRAME_LENGTH) return;
        vBody.resize(nLength);
        if (!RecvAll(start.pLink->Encrypted(), vBody.data(), vBody.size())) return;
        if (!OpenFrame(start.key, vBody, vPlain)) return;
        if (!SendAll(start.pLink->Pump(), vPlain.data(), vPlain.size())) return;
    }
}

// Thread body of either pump; it owns the PumpStart record it is given.
template <void (*Body)(const PumpStart&)>
void PumpThread(void* pArg) {
    std::unique_ptr<PumpStart> pStart(static_cast<PumpStart*>(pArg));
    RunLoggingExceptions("orv::StartTunnel() pump", [&] { Body(*pStart); });
    pStart->pLink->Shutdown();
    // pStart ends here: the key copy is wiped, and the second pump to get here closes both sockets.
}

}  // namespace

CEchanKey::CEchanKey(std::span<const unsigned char, ECHAN_KEY_BYTES> key) {
    std::memcpy(ab_.data(), key.data(), ab_.size());
}

CEchanKey::CEchanKey(const CEchanKey& other) : ab_(other.ab_) {}

CEchanKey& CEchanKey::operator=(const CEchanKey& other) {
    ab_ = other.ab_;
    return *this;
}

CEchanKey::~CEchanKey() {
    Wipe();
}

void CEchanKey::Wipe() {
    sodium_memzero(ab_.data(), ab_.size());
}

bool EchanReady() {
    static const bool fReady = [] {
        IgnoreSigPipe();
        return sodium_init() >= 0;
    }();
    return fReady;
}

bool EchanInitiate(std::span<const unsigned char, ECHAN_PUBLIC_KEY_BYTES> peerEncPubkey,
                   std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES>& ephemeralPubkey, CEchanKey& sharedKey) {
    ephemeralPubkey.fill(0);
    sharedKey.Wipe();
    if (!EchanReady()) return false;
    std::array<unsigned char, ECHAN_SECRET_KEY_BYTES> abSecret;
    crypto_box_curve25519xchacha20poly1305_keypair(ephemeralPubkey.data(), abSecret.data());
    const bool fAgreed = crypto_box_curve25519xchacha20poly1305_beforenm(
                             sharedKey.data(), peerEncPubkey.data(), abSecret.data()) == 0;
    sodium_memzero(abSecret.data(), abSecret.size());
    if (!fAgreed) {
        ephemeralPubkey.fill(0);
        sharedKey.Wipe();
    }
    return fAgreed;
}

bool EchanRespond(std::span<const unsigned char, ECHAN_PUBLIC_KEY_BYTES> ephemeralPubkey,
                  std::span<const unsigned char, ECHAN_SECRET_KEY_BYTES> ownEncSecret, CEchanKey& sharedKey) {
    sharedKey.Wipe();
    if (!EchanReady()) return false;
    if (crypto_box_curve25519xchacha20poly1305_beforenm(sharedKey.data(), ephemeralPubkey.data(),
                                                        ownEncSecret.data()) != 0) {
        sharedKey.Wipe();
        return false;
    }
    return true;
}

std::vector<unsigned char> SealFrame(const CEchanKey& sharedKey, std::span<const unsigned char> plaintext) {
    if (plaintext.size() > ECHAN_MAX_FRAME_LENGTH - ECHAN_MIN_FRAME_LENGTH || !EchanReady()) return {};
    const uint32_t nLength = static_cast<uint32_t>(plaintext.size() + ECHAN_MIN_FRAME_LENGTH);
    std::vector<unsigned char> vFrame(ECHAN_LENGTH_BYTES + nLength);
    unsigned char* pNonce = vFrame.data() + ECHAN_LENGTH_BYTES;
    unsigned char* pSealed = pNonce + ECHAN_NONCE_BYTES;
    WriteBE32(vFrame.data(), nLength);
    randombytes_buf(pNonce, ECHAN_NONCE_BYTES);
    // An empty plaintext still yields its tag; libsodium reads no message byte then.
    static const unsigned char EMPTY = 0;
    const unsigned char* pPlain = plaintext.empty() ? &EMPTY : plaintext.data();
    if (crypto_box_curve25519xchacha20poly1305_easy_afternm(pSealed, pPlain, plaintext.size(), pNonce,
                                                            sharedKey.data()) != 0)
        return {};
    return vFrame;
}

bool OpenFrame(const CEchanKey& sharedKey, std::span<const unsigned char> body,
               std::vector<unsigned char>& plaintext) {
    plaintext.clear();
    if (body.size() < ECHAN_MIN_FRAME_LENGTH || !EchanReady()) return false;
    plaintext.resize(body.size() - ECHAN_MIN_FRAME_LENGTH);
    unsigned char nSpare = 0;
    unsigned char* pPlain = plaintext.empty() ? &nSpare : plaintext.data();
    if (crypto_box_curve25519xchacha20poly1305_open_easy_afternm(pPlain, body.data() + ECHAN_NONCE_BYTES,
                                                                 body.size() - ECHAN_NONCE_BYTES, body.data(),
                                                                 sharedKey.data()) != 0) {
        plaintext.clear();
        return false;
    }
    return true;
}

namespace orv {

int StartTunnel(int hEncrypted, std::span<const unsigned char, ECHAN_KEY_BYTES> sharedKey) {
    if (hEncrypted < 0) {
        LogError("StartTunnel() : no encrypted socket");
        return -1;
    }
    CSocketHandle hEncryptedOwned(hEncrypted);
    if (!EchanReady()) {
        LogError("StartTunnel() : libsodium cannot be initialised");
        return -1;
    }

    CSocketHandle hApp;
    CSocketHandle hPump;
    if (!MakeLoopbackPair(hApp, hPump)) return -1;

    const CEchanKey key(sharedKey);
    auto pLink = std::make_shared<const CTunnelLink>(hEncryptedOwned.Release(), hPump.Release());
    auto pEncrypt = std::make_unique<PumpStart>(PumpStart{pLink, key});
    auto pDecrypt = std::make_unique<PumpStart>(PumpStart{std::move(pLink), key});

    if (StartDetachedThread(PumpThread<EncryptPump>, pEncrypt.get()) == NO_THREAD) {
        // No pump runs: dropping both records closes the pump end and the encrypted socket.
        LogError("StartTunnel() : cannot start the encrypt pump");
        return -1;
    }
    pEncrypt.release();  // the thread owns it now
    if (StartDetachedThread(PumpThread<DecryptPump>, pDecrypt.get()) == NO_THREAD) {
        // Wakes the running pump; it closes both sockets when it lets go of the link.
        pDecrypt->pLink->Shutdown();
        LogError("StartTunnel() : cannot start the decrypt pump");
        return -1;
    }
    pDecrypt.release();
    return hApp.Release();
}

}  // namespace orv
