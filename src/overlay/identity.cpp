#include "overlay/identity.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "runtime/handles.h"
#include "runtime/hex.h"
#include "runtime/neverdestroyed.h"
#include "runtime/options.h"
#include "runtime/secure.h"
#include "runtime/util.h"

CRecursiveMutex csOrvIdentity{LockRank::Identity, "csOrvIdentity"};

namespace {

// The record is constructed once and never destroyed (see OrvIdentity).
NeverDestroyed<OrvIdentity> identityHolder;

}  // namespace

OrvIdentity& orvIdentity = identityHolder.Get();

namespace {

constexpr size_t KEY_TEXT_SIZE = 64;

// Hash of the cause of the last failed EnsureOrvIdentity, so that callers retrying every few seconds log
// it once. A plain number: like the record, it stays usable while static destructors run.
size_t nLastProblemHash = 0;  // guarded by csOrvIdentity

std::string KeyFilePath(const char* pszName) {
    return DataDirectory() + "/" + pszName;
}

enum class KeyFileState { Missing, Loaded, Refused };

// Reads the 32-byte key a key file holds as its first 64 hex digits (either case); bytes after them, such
// as a line end, are ignored. Missing only when the file does not exist; any other problem is Refused with
// strProblem set.
KeyFileState ReadKeyFile(const std::string& strPath, OrvKey32& key, std::string& strProblem) {
    // O_NONBLOCK: a FIFO put in a key file's place must not stall every caller waiting for csOrvIdentity.
    CUniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return KeyFileState::Missing;
        strProblem = StrFormat("cannot read %s: %s", strPath.c_str(), std::strerror(errno));
        return KeyFileState::Refused;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        strProblem = StrFormat("%s is not a regular file", strPath.c_str());
        return KeyFileState::Refused;
    }
    SecureBytes vchText(KEY_TEXT_SIZE);
    size_t nRead = 0;
    while (nRead < vchText.size()) {
        const ssize_t n = ::read(fd.Get(), vchText.data() + nRead, vchText.size() - nRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            strProblem = StrFormat("cannot read %s: %s", strPath.c_str(), std::strerror(errno));
            return KeyFileState::Refused;
        }
        if (n == 0) break;
        nRead += static_cast<size_t>(n);
    }
    if (nRead < KEY_TEXT_SIZE) {
        strProblem = StrFormat("%s holds %zu bytes, not a key of 64 hex digits", strPath.c_str(), nRead);
        return KeyFileState::Refused;
    }
    if (!ParseHexExact(std::string_view(reinterpret_cast<const char*>(vchText.data()), vchText.size()),
                       key)) {
        strProblem = StrFormat("%s does not begin with 64 hex digits", strPath.c_str());
        return KeyFileState::Refused;
    }
    return KeyFileState::Loaded;
}

// Creates strPath holding the key as 64 lowercase hex digits, mode 0600, never over an existing file. The
// text grows in a temporary file beside it and is moved into place only when written and synced, so a
// crash leaves either no key file or a whole one.
bool WriteNewKeyFile(const std::string& strPath, const OrvKey32& key, std::string& strProblem) {
    SecureBytes vchText;
    vchText.reserve(KEY_TEXT_SIZE);
    AppendHex(vchText, key);

    std::string strTemp = strPath + ".XXXXXX";
    CUniqueFd fd(::mkstemp(strTemp.data()));  // created with mode 0600
    if (fd.Get() < 0) {
        strProblem =
            StrFormat("cannot create a key file beside %s: %s", strPath.c_str(), std::strerror(errno));
        return false;
    }
    auto fail = [&](const char* pszWhat) {
        strProblem = StrFormat("%s %s: %s", pszWhat, strPath.c_str(), std::strerror(errno));
        ::unlink(strTemp.c_str());
        return false;
    };
    // The umask could only narrow mkstemp's mode; owner read and write are set outright.
    if (::fchmod(fd.Get(), 0600) != 0) return fail("cannot set the mode of");
    if (!WriteAll(fd.Get(), vchText.data(), vchText.size())) return fail("cannot write");
    if (::fsync(fd.Get()) != 0) return fail("cannot sync");
    if (!fd.Close()) return fail("cannot write");
    // Not rename(): a key file that appeared meanwhile is another identity and must survive.
    if (::renameat2(AT_FDCWD, strTemp.c_str(), AT_FDCWD, strPath.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return fail("cannot create");
        // File systems without RENAME_NOREPLACE: a hard link fails on an existing name just as well.
        if (::link(strTemp.c_str(), strPath.c_str()) != 0) return fail("cannot create");
        ::unlink(strTemp.c_str());
    }
    const std::string strDir = strPath.substr(0, strPath.find_last_of('/') + 1);
    CUniqueFd fdDir(::open(strDir.empty() ? "." : strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.Get() >= 0) ::fsync(fdDir.Get());  // the new name itself survives a crash
    return true;
}

bool NewSigningKey(OrvKey32& key) {
    do {
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
    } while (!IsValidOrvSecretKey(key));
    return true;
}

// Fills the record (not ready, csOrvIdentity held). On failure the caller wipes whatever was filled in.
bool MakeIdentity(OrvIdentity& id, std::string& strProblem) {
    id.ctx = MakeOrvSigningContext();
    if (!id.ctx) {
        strProblem = "cannot create the secp256k1 signing context";
        return false;
    }
    if (sodium_init() < 0) {
        strProblem = "cannot initialise libsodium";
        return false;
    }

    // Both files are judged before either is created, so a refused file never comes with a fresh one.
    const std::string strSigningPath = KeyFilePath(ORV_SIGNING_KEY_FILE);
    const std::string strEncPath = KeyFilePath(ORV_ENCRYPTION_KEY_FILE);
    const KeyFileState signingState = ReadKeyFile(strSigningPath, id.secret, strProblem);
    if (signingState == KeyFileState::Refused) return false;
    if (signingState == KeyFileState::Loaded && !IsValidOrvSecretKey(id.secret)) {
        strProblem = StrFormat("%s does not hold a valid secp256k1 secret key", strSigningPath.c_str());
        return false;
    }
    const KeyFileState encState = ReadKeyFile(strEncPath, id.encSecret, strProblem);
    if (encState == KeyFileState::Refused) return false;

    if (signingState == KeyFileState::Missing) {
        if (!NewSigningKey(id.secret)) {
            strProblem = "cannot draw random bytes for a signing key";
            return false;
        }
        if (!WriteNewKeyFile(strSigningPath, id.secret, strProblem)) return false;
    }
    if (!id.keypair.Set(id.ctx.get(), id.secret) || !id.keypair.XOnlyPublicKey(id.ctx.get(), id.pubkey)) {
        strProblem = "cannot make the signing key pair";
        return false;
    }

    if (encState == KeyFileState::Missing) {
        if (crypto_box_curve25519xchacha20poly1305_keypair(id.encPubkey.data(), id.encSecret.data()) != 0) {
            strProblem = "cannot make an encryption key pair";
            return false;
        }
        if (!WriteNewKeyFile(strEncPath, id.encSecret, strProblem)) return false;
    } else if (crypto_scalarmult_base(id.encPubkey.data(), id.encSecret.data()) != 0) {
        strProblem = StrFormat("%s does not hold a usable curve25519 secret key", strEncPath.c_str());
        return false;
    }

    if (signingState == KeyFileState::Missing)
        WriteLog("EnsureOrvIdentity() : new signing key in %s, .orv address %s\n", strSigningPath.c_str(),
                 OrvAddressFromKey(id.pubkey).c_str());
    if (encState == KeyFileState::Missing)
        WriteLog("EnsureOrvIdentity() : new encryption key in %s\n", strEncPath.c_str());
    // Both public halves, so an operator can hand them to nodes that should dial this one (/orvseed).
    WriteLog("EnsureOrvIdentity() : this node is %s, encryption key %s\n",
             OrvAddressFromKey(id.pubkey).c_str(), HexStr(id.encPubkey).c_str());
    return true;
}

void WipeIdentity(OrvIdentity& id) {
    id.fReady = false;
    id.keypair.Clear();
    WipeMemory(id.secret.data(), id.secret.size());
    WipeMemory(id.encSecret.data(), id.encSecret.size());
    id.pubkey.fill(0);
    id.encPubkey.fill(0);
    id.ctx.reset();
}

}  // namespace

bool EnsureOrvIdentity() {
    LOCK(csOrvIdentity);
    if (orvIdentity.fReady) return true;
    std::string strProblem;
    if (!MakeIdentity(orvIdentity, strProblem)) {
        WipeIdentity(orvIdentity);
        const size_t nHash = std::hash<std::string>{}(strProblem);
        if (nHash != nLastProblemHash) {
            nLastProblemHash = nHash;
            LogError("EnsureOrvIdentity() : %s; the overlay stays off until this is fixed",
                     strProblem.c_str());
        }
        return false;
    }
    nLastProblemHash = 0;
    orvIdentity.fReady = true;
    return true;
}

std::string OwnOrvAddress() {
    LOCK(csOrvIdentity);
    if (!EnsureOrvIdentity()) return "";
    return OrvAddressFromKey(orvIdentity.pubkey);
}

std::string BuildOwnOrvDescriptor(const std::string& strMeetingNode) {
    if (strMeetingNode.empty()) return "";
    LOCK(csOrvIdentity);
    if (!EnsureOrvIdentity()) return "";
    const int64_t nNow = NowSeconds();
    return BuildOrvDescriptor(orvIdentity.ctx.get(), orvIdentity.secret, HexStr(orvIdentity.encPubkey),
                              strMeetingNode, nNow > 0 ? static_cast<uint64_t>(nNow) : 0);
}

bool OrvIdentitySign32(std::span<const unsigned char, 32> msg32, const unsigned char* aux32,
                       OrvSignature& sig, OrvKey32& pubkey) {
    LOCK(csOrvIdentity);
    if (!EnsureOrvIdentity()) return false;
    if (!orvIdentity.keypair.Sign32(orvIdentity.ctx.get(), msg32, aux32, sig)) return false;
    pubkey = orvIdentity.pubkey;
    return true;
}

void ResetOrvIdentity() {
    LOCK(csOrvIdentity);
    WipeIdentity(orvIdentity);
    nLastProblemHash = 0;
}
