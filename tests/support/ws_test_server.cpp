/*
 * Serves scripted WebSocket connections on a loopback port, plain or over TLS, and makes the
 * certificates the TLS form needs. The server's accept thread gives each connection its own
 * thread, which does the TLS handshake, runs the test's script on a WsTestConnection and then
 * closes the socket. A script usually calls AcceptUpgrade first and then exchanges frames; these
 * calls all end in ReadExact and WriteAll, which choose between the SSL object and the bare
 * socket. The set of open sockets, the thread list and the finished count are shared under cs_.
 * Stop relies on that set to wake blocked scripts before it joins their threads.
 */
#include "support/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "runtime/sockets.h"

namespace orvtest {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
    void operator()(FILE* p) const { fclose(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Limits the request head, so a client that does not send the closing blank line cannot make
// ReadRequest grow without end.
constexpr size_t MAX_REQUEST = 65536;
// Equals 67108864 bytes (64 MiB), checked before ReadFrame allocates the payload.
constexpr uint64_t MAX_READ_FRAME = 64u << 20;

bool AddExtension(X509* pCert, X509* pIssuer, int nNid, const std::string& strValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid" are computed from the certificates in this context, so the
    // subject's public key must already be set, and for "keyid" the issuer needs its own key
    // identifier.
    X509V3_set_ctx(&ctx, pIssuer, pCert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nNid, const_cast<char*>(strValue.c_str())));
    // X509_add_ext stores a copy, so ext still frees its own object. Position -1 appends.
    return ext && X509_add_ext(pCert, ext.get(), -1) == 1;
}

// A certificate for key under the subject name strCommonName, issued by pIssuer (itself when null) and
// signed with issuerKey; the extensions are (nid, value) pairs in OpenSSL's configuration syntax.
X509Ptr MakeCertificate(EVP_PKEY* pKey, const std::string& strCommonName, X509* pIssuer, EVP_PKEY* pIssuerKey,
                        const std::vector<std::pair<int, std::string>>& vExtensions) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[4];
    if (RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
    // Clearing the top bit keeps the number positive and setting the lowest keeps it from being
    // zero: bytes FF 00 00 02 give 0x7F000003.
    const long nSerial = ((serial[0] & 0x7F) << 24) | (serial[1] << 16) | (serial[2] << 8) | serial[3] | 1;
    X509_NAME* pName = X509_get_subject_name(cert.get());
    // The value 2 stands for X.509 version 3, which extensions require. Validity runs from an hour
    // ago to a day ahead. The steps run left to right, and the common name must be in place before
    // a self-issued certificate copies pName as its issuer.
    const bool fOk = X509_set_version(cert.get(), 2) == 1 &&
                     ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nSerial) == 1 &&
                     X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
                     X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) &&
                     X509_set_pubkey(cert.get(), pKey) == 1 &&
                     X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>(strCommonName.c_str()),
                                                -1, -1, 0) == 1 &&
                     X509_set_issuer_name(cert.get(), pIssuer ? X509_get_subject_name(pIssuer) : pName) == 1;
    if (!fOk) return nullptr;
    X509* pActualIssuer = pIssuer ? pIssuer : cert.get();
    for (const auto& [nNid, strValue] : vExtensions)
        if (!AddExtension(cert.get(), pActualIssuer, nNid, strValue)) return nullptr;
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert.get(), pIssuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Writes the certificate when there is one and otherwise the key, so a call passes one of the two.
// The key is stored without encryption.
bool WritePem(const std::string& strPath, X509* pCert, EVP_PKEY* pKey) {
    std::unique_ptr<FILE, FileClose> file(fopen(strPath.c_str(), "w"));
    if (!file) return false;
    if (pCert) return PEM_write_X509(file.get(), pCert) == 1;
    return PEM_write_PrivateKey(file.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

std::string Base64(const unsigned char* p, size_t n) {
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. A 20-byte digest needs
    // 4 * 7 + 1 = 29 bytes, and the resize then leaves 28 characters.
    std::string str(4 * ((n + 2) / 3) + 1, '\0');
    const int nLen = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(str.data()), p, static_cast<int>(n));
    str.resize(nLen < 0 ? 0 : static_cast<size_t>(nLen));
    return str;
}

std::string HeaderValue(const std::string& strRequest, const std::string& strName) {
    // The leading line break makes the whole header name match rather than the tail of a longer
    // one. The match is case-sensitive and expects one space after the colon.
    const std::string strNeedle = "\r\n" + strName + ": ";
    const size_t nStart = strRequest.find(strNeedle);
    if (nStart == std::string::npos) return "";
    const size_t nValue = nStart + strNeedle.size();
    return strRequest.substr(nValue, strRequest.find("\r\n", nValue) - nValue);
}

}  // namespace

// Makes a fresh authority and a server certificate signed by it, then writes three PEM files. The
// authority's private key is not written, so no further certificates can be issued from it later.
// files is assigned only after all three writes succeed.
bool MakeTestCertificate(const std::string& strDir, const std::string& strName,
                         const std::vector<std::string>& vDnsNames,
                         const std::vector<std::string>& vIpAddresses, TestCertificateFiles& files) {
    PkeyPtr caKey(EVP_EC_gen("P-256"));
    PkeyPtr leafKey(EVP_EC_gen("P-256"));
    if (!caKey || !leafKey) return false;
    X509Ptr ca = MakeCertificate(caKey.get(), strName + " test authority", nullptr, caKey.get(),
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    if (!ca) return false;
    std::string strAltNames;
    for (const std::string& str : vDnsNames) strAltNames += (strAltNames.empty() ? "DNS:" : ",DNS:") + str;
    for (const std::string& str : vIpAddresses) strAltNames += (strAltNames.empty() ? "IP:" : ",IP:") + str;
    std::vector<std::pair<int, std::string>> vLeafExtensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_authority_key_identifier, "keyid"},
    };
    // With no names at all the extension is left out, as it would have no value to parse.
    if (!strAltNames.empty()) vLeafExtensions.emplace_back(NID_subject_alt_name, strAltNames);
    X509Ptr leaf =
        MakeCertificate(leafKey.get(), strName + " test relay", ca.get(), caKey.get(), vLeafExtensions);
    if (!leaf) return false;

    TestCertificateFiles out;
    out.strCaFile = strDir + "/" + strName + "-ca.pem";
    out.strCertFile = strDir + "/" + strName + "-cert.pem";
    out.strKeyFile = strDir + "/" + strName + "-key.pem";
    if (!WritePem(out.strCaFile, ca.get(), nullptr) || !WritePem(out.strCertFile, leaf.get(), nullptr) ||
        !WritePem(out.strKeyFile, nullptr, leafKey.get()))
        return false;
    files = out;
    return true;
}

// ---- WsTestConnection ----

bool WsTestConnection::ReadExact(void* p, size_t n) {
    // Loops because one read may return less than asked. A length of 0 succeeds without touching
    // the socket, which empty payloads rely on. False covers end of stream, an error and the
    // receive time-out alike.
    auto* pBytes = static_cast<unsigned char*>(p);
    while (n > 0) {
        // The cap of 1 MiB per call keeps the length within the int that SSL_read takes.
        const long nDone = pSsl_ ? SSL_read(pSsl_, pBytes, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                                 : recv(hSocket_, pBytes, n, 0);
        if (nDone <= 0) return false;
        pBytes += nDone;
        n -= static_cast<size_t>(nDone);
    }
    return true;
}

bool WsTestConnection::WriteAll(const void* p, size_t n) {
    const auto* pBytes = static_cast<const unsigned char*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE on
        // the plain path.
        const long nDone = pSsl_ ? SSL_write(pSsl_, pBytes, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                                 : send(hSocket_, pBytes, n, MSG_NOSIGNAL);
        if (nDone <= 0) return false;
        pBytes += nDone;
        n -= static_cast<size_t>(nDone);
    }
    return true;
}

bool WsTestConnection::ReadRequest(std::string& strRequest) {
    strRequest.clear();
    while (!strRequest.ends_with("\r\n\r\n")) {
        char c;
        // Reads one byte at a time so that nothing after the blank line is consumed; frames sent
        // right behind the request stay for ReadFrame.
        if (strRequest.size() >= MAX_REQUEST || !ReadExact(&c, 1)) return false;
        strRequest.push_back(c);
    }
    return true;
}

bool WsTestConnection::AcceptUpgrade(std::string* pRequest) {
    std::string strRequest;
    if (!ReadRequest(strRequest)) return false;
    // The WebSocket handshake proves itself by returning the client's key joined with this fixed
    // GUID, hashed with SHA-1 and encoded in base64.
    const std::string strKey =
        HeaderValue(strRequest, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    if (EVP_Digest(strKey.data(), strKey.size(), digest, &nDigest, EVP_sha1(), nullptr) != 1) return false;
    // Handed over before the reply is sent, so the caller has the request even if that write
    // fails.
    if (pRequest) *pRequest = strRequest;
    return SendRaw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        Base64(digest, nDigest) + "\r\n\r\n");
}

bool WsTestConnection::SendRaw(const std::string& strBytes) {
    return WriteAll(strBytes.data(), strBytes.size());
}

// Builds the header of an unmasked frame, as servers send them. A final text frame of 5 bytes
// starts 81 05; one of 300 bytes starts 81 7E 01 2C. Asking for Short16 or Long64 keeps that form
// even where a shorter one would do, which lets a script send an encoding that is not minimal.
std::string WsTestConnection::FrameHeader(unsigned char nOpcode, uint64_t nLength, bool fFin,
                                          WsLengthForm form) {
    std::string str;
    str.push_back(static_cast<char>((fFin ? 0x80 : 0x00) | (nOpcode & 0x0F)));
    // Resolves the automatic choice: up to 125 fits the second byte, up to 65535 takes 16 bits,
    // and the rest takes 64.
    if (form == WsLengthForm::Shortest)
        form = nLength < 126 ? WsLengthForm::Shortest
                             : (nLength <= 0xFFFF ? WsLengthForm::Short16 : WsLengthForm::Long64);
    if (form == WsLengthForm::Shortest) {
        str.push_back(static_cast<char>(nLength));
    } else if (form == WsLengthForm::Short16) {
        str.push_back(126);
        str.push_back(static_cast<char>(nLength >> 8));
        str.push_back(static_cast<char>(nLength));
    } else {
        str.push_back(127);
        // Most significant byte first, as in the 16-bit form.
        for (int nShift = 56; nShift >= 0; nShift -= 8) str.push_back(static_cast<char>(nLength >> nShift));
    }
    return str;
}

bool WsTestConnection::SendFrame(unsigned char nOpcode, const std::string& strPayload, bool fFin,
                                 WsLengthForm form) {
    return SendRaw(FrameHeader(nOpcode, strPayload.size(), fFin, form) + strPayload);
}

// Keeps the raw length bytes in vHeader as well as the decoded fields, so a test can check how the
// client encoded them. The payload comes back unmasked. After a failure, frame may be partly
// filled.
bool WsTestConnection::ReadFrame(WsFrame& frame) {
    frame = WsFrame();
    unsigned char header[2];
    if (!ReadExact(header, 2)) return false;
    frame.vHeader.assign(header, header + 2);
    frame.fFin = (header[0] & 0x80) != 0;
    frame.nOpcode = header[0] & 0x0F;
    frame.fMasked = (header[1] & 0x80) != 0;
    uint64_t nLength = header[1] & 0x7F;
    if (nLength >= 126) {
        // A 7-bit value of 126 announces 2 length bytes and 127 announces 8.
        const size_t nExtra = nLength == 126 ? 2 : 8;
        unsigned char ext[8];
        if (!ReadExact(ext, nExtra)) return false;
        frame.vHeader.insert(frame.vHeader.end(), ext, ext + nExtra);
        nLength = 0;
        // Bytes 01 2C become 1 and then 1 * 256 + 44 = 300.
        for (size_t i = 0; i < nExtra; ++i) nLength = (nLength << 8) | ext[i];
    }
    if (nLength > MAX_READ_FRAME) return false;
    if (frame.fMasked && !ReadExact(frame.mask.data(), 4)) return false;
    frame.strPayload.resize(static_cast<size_t>(nLength));
    if (!ReadExact(frame.strPayload.data(), frame.strPayload.size())) return false;
    if (frame.fMasked)
        for (size_t i = 0; i < frame.strPayload.size(); ++i) frame.strPayload[i] ^= frame.mask[i % 4];
    return true;
}

bool WsTestConnection::ReadText(std::string& strText) {
    WsFrame frame;
    // A fragment or a control frame such as a ping also gives false, and that frame has been
    // consumed by then.
    if (!ReadFrame(frame) || !frame.fFin || frame.nOpcode != WS_TEST_OP_TEXT) return false;
    strText = std::move(frame.strPayload);
    return true;
}

void WsTestConnection::ResetOnEnd() {
    // A zero linger time makes close() drop what is unsent and answer with RST.
    const linger noLinger{1, 0};
    // Takes effect only when RunConnection closes the socket after the script returns.
    setsockopt(hSocket_, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
}

bool WsTestConnection::WaitForClose(int nSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    for (;;) {
        // Data that OpenSSL has already decrypted does not show up in poll, so the wait is skipped
        // while some is pending.
        if (!pSsl_ || SSL_pending(pSsl_) == 0) {
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (nLeft.count() <= 0) return false;
            pollfd pfd{hSocket_, POLLIN, 0};
            const int nReady = poll(&pfd, 1, static_cast<int>(nLeft.count()));
            if (nReady == 0) return false;
            // An interrupted poll goes round again with the time left recomputed.
            if (nReady < 0) continue;
        }
        char buf[4096];
        const long nDone = pSsl_ ? SSL_read(pSsl_, buf, sizeof(buf)) : recv(hSocket_, buf, sizeof(buf), 0);
        // End of stream and a read error both count as closed; data that arrives before that is
        // thrown away.
        if (nDone <= 0) return true;
    }
}

// ---- WsTestServer ----

void WsTestServer::SslCtxFree::operator()(SSL_CTX* p) const {
    SSL_CTX_free(p);
}

WsTestServer::WsTestServer() {
    IgnoreSigPipe();
    const int hListen = socket(AF_INET, SOCK_STREAM, 0);
    if (hListen == -1) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below. That way
    // parallel test programs do not compete for a fixed number.
    addr.sin_port = 0;
    socklen_t nLen = sizeof(addr);
    if (bind(hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(hListen, 16) != 0 ||
        getsockname(hListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        close(hListen);
        return;
    }
    nPort_ = ntohs(addr.sin_port);
    // Set only once the socket is listening. Clients can connect from here on and wait in the
    // backlog until Serve starts accepting.
    hListen_ = hListen;
}

// Opens the listener through the plain constructor first. If the certificate or key cannot be
// loaded, or they do not match, the listener is closed again and Serve does nothing.
WsTestServer::WsTestServer(const std::string& strCertFile, const std::string& strKeyFile) : WsTestServer() {
    pSslCtx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!pSslCtx_ || SSL_CTX_use_certificate_chain_file(pSslCtx_.get(), strCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pSslCtx_.get(), strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(pSslCtx_.get()) != 1) {
        ERR_clear_error();
        if (hListen_ != -1) close(hListen_);
        hListen_ = -1;
    }
}

WsTestServer::~WsTestServer() {
    Stop();
}

std::string WsTestServer::Url(const std::string& strPath, const std::string& strHost) const {
    return std::string(pSslCtx_ ? "wss://" : "ws://") + strHost + ":" + std::to_string(nPort_) + strPath;
}

void WsTestServer::Serve(std::function<void(WsTestConnection&)> script) {
    // Does nothing without a listener or when a script is already being served, so the first
    // script stays.
    if (hListen_ == -1 || acceptThread_.joinable()) return;
    // Stored before the thread starts, so connection threads can read it without the lock.
    // Connections run it concurrently, so state it captures needs its own locking.
    script_ = std::move(script);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void WsTestServer::AcceptLoop() {
    while (!fStop_) {
        pollfd pfd{hListen_, POLLIN, 0};
        // The 100 ms limit is how often fStop_ is looked at, and so bounds how long Stop waits for
        // an idle accept thread.
        if (poll(&pfd, 1, 100) <= 0) continue;
        const int hSocket = accept(hListen_, nullptr, nullptr);
        if (hSocket == -1) continue;
        ++nAccepted_;
        timeval tv{};
        tv.tv_sec = nConnectionTimeout_;
        // Both time-outs bound a single blocking call, including those made during the TLS
        // handshake, so a silent client does not hold its thread forever.
        setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::lock_guard<std::mutex> lock(cs_);
        setOpenSockets_.insert(hSocket);
        vConnectionThreads_.emplace_back([this, hSocket] { RunConnection(hSocket); });
    }
}

void WsTestServer::RunConnection(int hSocket) {
    std::unique_ptr<SSL, SslFree> ssl;
    bool fReady = true;
    if (pSslCtx_) {
        ssl.reset(SSL_new(pSslCtx_.get()));
        // The handshake runs on the connection's own thread, so a slow client does not delay
        // accepting others.
        fReady = ssl && SSL_set_fd(ssl.get(), hSocket) == 1 && SSL_accept(ssl.get()) == 1;
        if (!fReady) ++nTlsFailed_;
    }
    if (fReady) {
        WsTestConnection conn(hSocket, ssl.get());
        try {
            script_(conn);
        } catch (...) {
            // A failing script shows in the test's own checks; the connection still ends cleanly.
        }
        if (ssl) SSL_shutdown(ssl.get());
    }
    // The SSL object goes before its descriptor. SSL_set_fd leaves ownership of the socket here,
    // so close is still needed below.
    ssl.reset();
    ERR_clear_error();
    // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
    // has been closed and reused.
    std::lock_guard<std::mutex> lock(cs_);
    setOpenSockets_.erase(hSocket);
    close(hSocket);
    // Failed handshakes and scripts that threw are counted too.
    ++nFinished_;
    cvFinished_.notify_all();
}

// nCount is the total since the server was made, not since this call, so it returns at once when
// that many have already ended.
bool WsTestServer::WaitForFinished(int nCount, int nSeconds) {
    std::unique_lock<std::mutex> lock(cs_);
    return cvFinished_.wait_for(lock, std::chrono::seconds(nSeconds), [&] { return nFinished_ >= nCount; });
}

// The order matters: once the accept thread has ended, no new connection can be added while the
// open ones are shut down. Calling it again, as the destructor does after an explicit Stop, finds
// nothing left to join or close.
void WsTestServer::Stop() {
    fStop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> vThreads;
    {
        std::lock_guard<std::mutex> lock(cs_);
        // Wakes scripts blocked in a read or write; each thread still closes its own descriptor.
        for (const int hSocket : setOpenSockets_) shutdown(hSocket, SHUT_RDWR);
        vThreads.swap(vConnectionThreads_);
    }
    // Joined with cs_ released, because each connection thread takes it to finish; holding it here
    // would deadlock.
    for (std::thread& thread : vThreads) thread.join();
    if (hListen_ != -1) close(hListen_);
    hListen_ = -1;
}

}  // namespace orvtest
