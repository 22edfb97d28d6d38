// Throughput of the serializer and of the hashes built on it. Prints one line per figure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/hash.h"
#include "runtime/serialize.h"
#include "runtime/uint256.h"

namespace {

// Shaped like a transaction input and output pair: a hash, small integers, a script-sized byte vector.
struct CBenchRecord {
    uint256 hashPrev;
    uint32_t nIndex = 0;
    std::vector<unsigned char> vchScript;
    uint32_t nSequence = 0xFFFFFFFF;
    int64_t nValue = 0;
    std::vector<unsigned char> vchScriptPubKey;

    // Writing, reading and length counting below all go through this one field list, so its order
    // is the stream layout and a field left out would drop from every figure.
    SERIALIZE_METHODS(obj) {
        READWRITE(obj.hashPrev, obj.nIndex, obj.vchScript, obj.nSequence, obj.nValue, obj.vchScriptPubKey);
    }
};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps results alive so the optimiser cannot drop the measured work.
volatile uint64_t g_sink = 0;

}  // namespace

// Each section builds its inputs first and restarts the clock just before its loop, so set-up
// stays out of the rates, which are per wall-clock second.
int main() {
    std::vector<CBenchRecord> vRecords(6000);
    for (size_t i = 0; i < vRecords.size(); ++i) {
        CBenchRecord& r = vRecords[i];
        // The multiplier is odd, so the products stay distinct modulo 2^64; record 0 gets zero.
        r.hashPrev = uint256(i * 0x9E3779B97F4A7C15ull);
        r.nIndex = static_cast<uint32_t>(i % 7);
        // Lengths cycle through 72 to 75 bytes and the fill is the low byte of i: record 300 gets
        // 72 bytes of value 44.
        r.vchScript.assign(72 + i % 4, static_cast<unsigned char>(i));
        r.nValue = static_cast<int64_t>(i) * 100000000;
        r.vchScriptPubKey.assign(67, static_cast<unsigned char>(i >> 3));
    }
    const size_t nBytes = SerializedLength(vRecords, STREAM_DISK);
    const double dMB = static_cast<double>(nBytes) / 1e6;
    std::printf("serialize: %zu records, %.2f MB per pass\n", vRecords.size(), dMB);

    const int nPasses = 200;
    CDataStream ss(STREAM_DISK);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < nPasses; ++i) {
        // Without this the stream would grow by nBytes each pass and no longer hold just one copy
        // of the records.
        ss.clear();
        ss << vRecords;
        // The volatile read and write in each pass make the result count as used.
        g_sink = g_sink + ss.size();
    }
    double dSeconds = SecondsSince(start);
    std::printf("serialize   (CDataStream <<): %8.1f MB/s\n", dMB * nPasses / dSeconds);

    CDataStream ssSource(STREAM_DISK);
    ssSource << vRecords;
    start = Clock::now();
    for (int i = 0; i < nPasses; ++i) {
        // Extraction consumes the stream, so each pass reads from its own copy and ssSource stays
        // full.
        CDataStream ssRead(ssSource);
        std::vector<CBenchRecord> vRead;
        ssRead >> vRead;
        g_sink = g_sink + vRead.size();
    }
    dSeconds = SecondsSince(start);
    std::printf("deserialize (CDataStream >>): %8.1f MB/s (includes copying the source stream)\n",
                dMB * nPasses / dSeconds);

    start = Clock::now();
    for (int i = 0; i < nPasses; ++i) g_sink = g_sink + SerializedLength(vRecords, STREAM_DISK);
    dSeconds = SecondsSince(start);
    std::printf("SerializedLength:             %8.1f MB/s\n", dMB * nPasses / dSeconds);

    start = Clock::now();
    // Runs 200 / 4 = 50 passes; the rate below must use the same quotient.
    for (int i = 0; i < nPasses / 4; ++i) g_sink = g_sink + HashOfSerialization(vRecords).GetLow64();
    dSeconds = SecondsSince(start);
    std::printf("HashOfSerialization:          %8.1f MB/s\n", dMB * (nPasses / 4) / dSeconds);

    // Block-header-sized inputs.
    std::vector<unsigned char> vHeader(80);
    for (size_t i = 0; i < vHeader.size(); ++i) vHeader[i] = static_cast<unsigned char>(i);
    const int nHeaderHashes = 1000000;
    start = Clock::now();
    for (int i = 0; i < nHeaderHashes; ++i) {
        // Consecutive inputs differ, though the byte wraps, so the same 256 headers recur.
        vHeader[76] = static_cast<unsigned char>(i);
        g_sink = g_sink + Hash256(vHeader).GetLow64();
    }
    dSeconds = SecondsSince(start);
    std::printf("Hash256 80 bytes:             %8.0f hashes/s, %6.1f MB/s\n", nHeaderHashes / dSeconds,
                80.0 * nHeaderHashes / dSeconds / 1e6);

    std::vector<unsigned char> vBig(1000000);
    for (size_t i = 0; i < vBig.size(); ++i) vBig[i] = static_cast<unsigned char>(i * 13);
    const int nBigHashes = 300;
    start = Clock::now();
    for (int i = 0; i < nBigHashes; ++i) {
        vBig[0] = static_cast<unsigned char>(i);
        g_sink = g_sink + Hash256(vBig).GetLow64();
    }
    dSeconds = SecondsSince(start);
    // A buffer is 1000000 bytes, exactly 1 MB here, so buffers per second already equals MB/s;
    // another buffer size would need a factor.
    std::printf("Hash256 1 MB buffers:         %8.1f MB/s\n", nBigHashes / dSeconds);
    return 0;
}
