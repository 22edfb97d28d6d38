// A WebSocket server on 127.0.0.1 for tests of relay clients: plain (ws://) or TLS (wss://) with a
// certificate made at test time, listening on a port the system picks. Each accepted connection runs a
// test's script on a thread of its own; the script answers the upgrade (or does not), sends frames of
// any shape and reads what the client sent. Every read and write gives up after the connection timeout,
// and Stop (or the destructor) wakes and joins every thread, so no test can hang on it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvtest {

// PEM files of a test certificate authority and one server certificate it signed.
struct TestCertificateFiles {
    std::string strCaFile;    // the authority's certificate: what a client adds to its trust
    std::string strCertFile;  // the server's certificate
    std::string strKeyFile;   // the server's private key
};

// Makes a fresh authority and a server certificate (EC P-256, valid from an hour ago for a day) for the
// DNS names and IP addresses given, as files strDir/strName-{ca,cert,key}.pem. False when a step fails.
bool MakeTestCertificate(const std::string& strDir, const std::string& strName,
                         const std::vector<std::string>& vDnsNames,
                         const std::vector<std::string>& vIpAddresses, TestCertificateFiles& files);

// One frame as it arrived from the client.
struct WsFrame {
    bool fFin = false;
    unsigned char nOpcode = 0;
    bool fMasked = false;
    std::array<unsigned char, 4> mask{};
    std::vector<unsigned char> vHeader;  // the first byte, the length byte and any extended length bytes
    std::string strPayload;              // unmasked
};

// How a sent frame states its length: the shortest form, or the 16-bit or 64-bit form whatever the length.
enum class WsLengthForm { Shortest, Short16, Long64 };

constexpr unsigned char WS_TEST_OP_CONTINUATION = 0x0;
constexpr unsigned char WS_TEST_OP_TEXT = 0x1;
constexpr unsigned char WS_TEST_OP_CLOSE = 0x8;
constexpr unsigned char WS_TEST_OP_PING = 0x9;
constexpr unsigned char WS_TEST_OP_PONG = 0xA;

// One accepted client, handed to the script on the connection's thread. Server frames are unmasked.
class WsTestConnection {
public:
    WsTestConnection(int hSocket, SSL* pSsl) : hSocket_(hSocket), pSsl_(pSsl) {}
    WsTestConnection(const WsTestConnection&) = delete;
    WsTestConnection& operator=(const WsTestConnection&) = delete;

    // Reads the HTTP request up to and including its blank line, a byte at a time so that frames after it
    // stay unread. False on close, timeout or a request over 64 KiB.
    bool ReadRequest(std::string& strRequest);
    // ReadRequest, then "HTTP/1.1 101 Switching Protocols" with the accept header for the request's key.
    bool AcceptUpgrade(std::string* pRequest = nullptr);

    bool SendRaw(const std::string& strBytes);
    bool SendFrame(unsigned char nOpcode, const std::string& strPayload, bool fFin = true,
                   WsLengthForm form = WsLengthForm::Shortest);
    bool SendText(const std::string& strText) { return SendFrame(WS_TEST_OP_TEXT, strText); }
    // A frame's bytes up to its payload, announcing nLength bytes; what follows is up to the script.
    static std::string FrameHeader(unsigned char nOpcode, uint64_t nLength, bool fFin, WsLengthForm form);

    // Reads one frame; false on close, timeout or an announced length over 64 MiB.
    bool ReadFrame(WsFrame& frame);
    // Reads one frame and expects a whole text frame; its payload in strText.
    bool ReadText(std::string& strText);
    // Discards whatever arrives until the client closes (true) or nSeconds pass (false).
    bool WaitForClose(int nSeconds);
    // Makes the connection end with a reset instead of an orderly close when the script returns, so the
    // client's next write fails at once rather than only its next read.
    void ResetOnEnd();

    bool IsTls() const { return pSsl_ != nullptr; }

private:
    bool ReadExact(void* p, size_t n);
    bool WriteAll(const void* p, size_t n);

    int hSocket_;
    SSL* pSsl_;  // the server's, null on a plain connection
};

class WsTestServer {
public:
    // A plain server.
    WsTestServer();
    // A TLS server presenting the certificate chain and key of the files.
    WsTestServer(const std::string& strCertFile, const std::string& strKeyFile);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    // False when the listener (or the TLS context) could not be set up; nothing is served then.
    bool IsListening() const { return hListen_ != -1; }
    uint16_t Port() const { return nPort_; }
    // "ws://HOST:PORT" or "wss://HOST:PORT", then strPath.
    std::string Url(const std::string& strPath = "", const std::string& strHost = "127.0.0.1") const;

    // Read and write timeout of connections accepted after the call; 10 seconds unless set.
    void SetConnectionTimeout(int nSeconds) { nConnectionTimeout_ = nSeconds; }

    // Starts accepting; each connection runs script on a thread of its own (after the TLS handshake on a
    // TLS server; a failed handshake is counted and the script is not run). Call once. The script may
    // run on several threads at once when clients connect in parallel.
    void Serve(std::function<void(WsTestConnection&)> script);

    // Waits up to nSeconds until nCount connections have finished (script returned or handshake failed).
    bool WaitForFinished(int nCount, int nSeconds);
    int Accepted() const { return nAccepted_; }
    int TlsHandshakesFailed() const { return nTlsFailed_; }

    // Stops accepting, cuts every open connection and joins every thread. Idempotent.
    void Stop();

private:
    void AcceptLoop();
    void RunConnection(int hSocket);

    struct SslCtxFree {
        void operator()(SSL_CTX* p) const;
    };

    int hListen_ = -1;
    uint16_t nPort_ = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> pSslCtx_;
    std::atomic<int> nConnectionTimeout_{10};
    std::function<void(WsTestConnection&)> script_;
    std::atomic<bool> fStop_{false};
    std::thread acceptThread_;

    std::mutex cs_;
    std::condition_variable cvFinished_;
    std::vector<std::thread> vConnectionThreads_;  // guarded by cs_
    std::set<int> setOpenSockets_;                 // guarded by cs_
    int nFinished_ = 0;                            // guarded by cs_
    std::atomic<int> nAccepted_{0};
    std::atomic<int> nTlsFailed_{0};
};

}  // namespace orvtest
