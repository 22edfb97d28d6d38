// The overlay subsystem's process-wide state: the node's one identity (signing key, x-only public key
// and .orv address, curve25519 encryption key pair), kept in orvIdentity and guarded by csOrvIdentity,
// and its two key files "nostr.key" and "orv_enc.key" in the data directory. Any thread may call these;
// csOrvIdentity is taken briefly, and inside it the node takes no lock but the log's.
#pragma once

#include <span>
#include <string>

#include "overlay/schnorr.h"
#include "runtime/sync.h"

constexpr const char* ORV_SIGNING_KEY_FILE = "nostr.key";
constexpr const char* ORV_ENCRYPTION_KEY_FILE = "orv_enc.key";

// Everything the node signs and decrypts with on the overlay. Filled once by EnsureOrvIdentity and
// read-only while fReady stays set. The record is never destroyed: detached threads may still sign
// while static destructors run at exit, and it holds no heap memory a later allocation could reuse.
struct OrvIdentity {
    CSecpContext ctx;      // randomised once; shared by every signature and verification
    COrvKeyPair keypair;   // made from secret
    OrvKey32 secret{};     // secp256k1 secret key from nostr.key
    OrvKey32 pubkey{};     // x-only public key: the Nostr key and the body of the .orv address
    OrvKey32 encPubkey{};  // curve25519 public key, published in the descriptor
    OrvKey32 encSecret{};  // curve25519 secret key from orv_enc.key
    bool fReady = false;
};

extern CRecursiveMutex csOrvIdentity;
extern OrvIdentity& orvIdentity;  // guarded by csOrvIdentity

// Makes the identity ready if it is not: reads both key files, and creates a key file only where none
// exists (written whole under a temporary name, synced, then moved into place, mode 0600). A key file
// that exists but cannot be read, has fewer than 64 hex digits at its start, or (nostr.key) holds no
// valid secp256k1 secret key is refused and left exactly as it is: replacing it would silently give the
// node a new .orv address. Failures log "ERROR: EnsureOrvIdentity() : ..." once per distinct cause,
// leave the identity not ready and return false; the next call tries again. Secret bytes are never logged.
bool EnsureOrvIdentity();

// The node's .orv address; empty when the identity cannot be made ready.
std::string OwnOrvAddress();

// The node's own descriptor for a meeting node "HOST:PORT" at the current time (NowSeconds), signed with
// the identity's key. Empty when there is no meeting node or the identity cannot be made ready.
std::string BuildOwnOrvDescriptor(const std::string& strMeetingNode);

// Signs a 32-byte digest with the identity's key pair (aux32: 32 bytes of auxiliary randomness, or null)
// and gives the identity's x-only public key with it. False when the identity is not ready or signing fails.
bool OrvIdentitySign32(std::span<const unsigned char, 32> msg32, const unsigned char* aux32,
                       OrvSignature& sig, OrvKey32& pubkey);

// Tests only: wipes the record and marks it not ready, so the next EnsureOrvIdentity reads the key files
// of the current data directory again, as a restarted node would.
void ResetOrvIdentity();
