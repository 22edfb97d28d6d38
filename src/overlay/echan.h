// The encrypted channel between two overlay nodes joined by a rendezvous relay: the one-message key
// agreement, the sealed length-prefixed frames, and the tunnel that hides a channel behind a loopback TCP
// connection pumped by two detached threads. No globals besides the once-only libsodium and SIGPIPE set-up;
// no locks of the node are taken. Any thread may call these.
//
// Frame on the wire: L (u32 big-endian) | nonce (24 bytes) | sealed part (16-byte tag, then the
// encrypted plaintext), L = 24 + sealed length = plaintext length + 40.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

constexpr size_t ECHAN_KEY_BYTES = crypto_box_curve25519xchacha20poly1305_BEFORENMBYTES;
constexpr size_t ECHAN_PUBLIC_KEY_BYTES = crypto_box_curve25519xchacha20poly1305_PUBLICKEYBYTES;
constexpr size_t ECHAN_SECRET_KEY_BYTES = crypto_box_curve25519xchacha20poly1305_SECRETKEYBYTES;
constexpr size_t ECHAN_NONCE_BYTES = crypto_box_curve25519xchacha20poly1305_NONCEBYTES;
constexpr size_t ECHAN_TAG_BYTES = crypto_box_curve25519xchacha20poly1305_MACBYTES;
constexpr size_t ECHAN_LENGTH_BYTES = 4;
// Bounds of L a receiver accepts; anything outside breaks the channel.
constexpr uint32_t ECHAN_MIN_FRAME_LENGTH = ECHAN_NONCE_BYTES + ECHAN_TAG_BYTES;
constexpr uint32_t ECHAN_MAX_FRAME_LENGTH = 1048576;
// A sender never puts more than this into one frame, so interactive traffic is never held back.
constexpr size_t ECHAN_MAX_FRAME_PLAINTEXT = 16384;

static_assert(ECHAN_KEY_BYTES == 32 && ECHAN_PUBLIC_KEY_BYTES == 32 && ECHAN_SECRET_KEY_BYTES == 32);
static_assert(ECHAN_MIN_FRAME_LENGTH == 40);

// The 32-byte key both directions of one channel are sealed with. Wiped when it ends or is overwritten;
// each copy wipes its own bytes.
class CEchanKey {
public:
    CEchanKey() = default;
    explicit CEchanKey(std::span<const unsigned char, ECHAN_KEY_BYTES> key);
    CEchanKey(const CEchanKey& other);
    CEchanKey& operator=(const CEchanKey& other);
    ~CEchanKey();

    unsigned char* data() { return ab_.data(); }
    const unsigned char* data() const { return ab_.data(); }
    std::span<const unsigned char, ECHAN_KEY_BYTES> Span() const { return ab_; }
    void Wipe();

private:
    std::array<unsigned char, ECHAN_KEY_BYTES> ab_{};
};

// Ignores SIGPIPE (once) and initialises libsodium. False when libsodium cannot start; every function
// below calls it and fails in that case.
bool EchanReady();

// Dialling side: makes a fresh key pair, agrees a key with the answering side's encryption public key and
// wipes the fresh secret key. ephemeralPubkey is sent as the first 32 bytes after pairing. False (outputs
// wiped) when libsodium refuses the public key (a low-order point) or is not ready.
bool EchanInitiate(std::span<const unsigned char, ECHAN_PUBLIC_KEY_BYTES> peerEncPubkey,
                   std::array<unsigned char, ECHAN_PUBLIC_KEY_BYTES>& ephemeralPubkey, CEchanKey& sharedKey);

// Answering side: the shared key from the 32 bytes the dialler sent and the node's own encryption secret
// key. False (key wiped) when libsodium refuses the received public key or is not ready.
bool EchanRespond(std::span<const unsigned char, ECHAN_PUBLIC_KEY_BYTES> ephemeralPubkey,
                  std::span<const unsigned char, ECHAN_SECRET_KEY_BYTES> ownEncSecret, CEchanKey& sharedKey);

// A whole frame (length field included) carrying the plaintext under a fresh random nonce. Empty when the
// plaintext would make a frame longer than a receiver accepts, or libsodium is not ready. Senders keep
// to ECHAN_MAX_FRAME_PLAINTEXT bytes per frame; larger ones (up to the receiver's limit) are still sealed.
std::vector<unsigned char> SealFrame(const CEchanKey& sharedKey, std::span<const unsigned char> plaintext);

// Opens the L bytes that follow a frame's length field (nonce, tag, encrypted bytes). False when they are
// fewer than 40 or fail authentication; plaintext is then empty.
bool OpenFrame(const CEchanKey& sharedKey, std::span<const unsigned char> body,
               std::vector<unsigned char>& plaintext);

namespace orv {

// Hides the channel on hEncrypted behind a loopback TCP connection and returns its application end (a
// blocking socket tagged "loopback pair app end"), or -1. What the caller writes into the app end reaches
// the far side sealed in frames of at most 16,384 plaintext bytes; what arrives is opened and can be read
// from it. The tunnel owns hEncrypted in every case (closed through CloseSocket on failure, and by the
// tunnel when it ends); the caller owns and closes the app end. Two detached pumps move the bytes; when
// either direction fails (end-of-stream, a socket error, a frame outside 40..1,048,576 or failing
// authentication) both sockets are shut down, the app end reads end-of-stream, and the pump end and
// hEncrypted are closed once neither pump uses them any more. Failures to build the connection log
// "ERROR: StartTunnel() : ...".
int StartTunnel(int hEncrypted, std::span<const unsigned char, ECHAN_KEY_BYTES> sharedKey);

}  // namespace orv
