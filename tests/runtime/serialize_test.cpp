// Byte form of values and records, the two streams, the limits on hostile lengths, and the hashes
// computed over serializations.
#include "runtime/serialize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/hash.h"
#include "runtime/hex.h"
#include "runtime/uint256.h"
#include "support/hex.h"
#include "support/test_support.h"

// Readable failure messages.
[[maybe_unused]] static void PrintTo(const uint256& n, std::ostream* os) {
    *os << n.ToHex();
}

namespace {

using orvtest::FromHex;
using orvtest::ToHex;

using Bytes = std::vector<unsigned char>;

// Serializes one object into a fresh stream, so the returned hex is that object's bytes alone.
// nType matters for records whose layout depends on it: CSampleRecord gives four bytes less under
// STREAM_HASH than under the default.
template <typename T>
std::string HexOf(const T& obj, int nType = STREAM_DISK) {
    CDataStream ss(nType);
    ss << obj;
    return ToHex(ss);
}

// Runs fn and returns the what() of the stream_failure it throws ("" if none).
std::string FailureText(const std::function<void()>& fn) {
    // Only ios_base::failure is caught here. An exception of another type leaves this function and
    // fails the calling test instead of being turned into text.
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

// A disk-style record: a version that is not hashed, fields of several kinds, and a value derived on read.
struct CSampleRecord {
    // Goes out as 65000000 on disk streams, which is 101 in little-endian order.
    int32_t nRecordVersion = STREAM_VERSION;
    uint256 hash;
    uint32_t nTime = 0;
    std::string strLabel;
    std::vector<std::pair<std::string, int64_t>> vEntries;
    // A fixed-size array has no count prefix: both sides know the length, so exactly four bytes
    // are written.
    std::array<unsigned char, 4> reserved{};
    size_t nEntriesSeen = 0;  // memory only

    // One body describes both directions, so the order of the READWRITE arguments is the byte
    // format. Moving a field changes what is written and what older bytes are read as, and the
    // expected hex below has to change with it.
    SERIALIZE_METHODS(obj) {
        // Leaving the version out under STREAM_HASH keeps the hash of a record independent of the
        // version it was stored with. The condition holds for reading as well, so a hash-type
        // stream leaves nRecordVersion as it was.
        if (!(nType & STREAM_HASH)) READWRITE(obj.nRecordVersion);
        READWRITE(obj.hash, obj.nTime, obj.strLabel, obj.vEntries, obj.reserved);
        // Runs on reading only, and has to come after vEntries has been read, since it takes its
        // size from there.
        SER_READ(obj, obj.nEntriesSeen = obj.vEntries.size());
    }
    // nEntriesSeen is left out on purpose of the comparison: a record built in memory has 0 there
    // while its copy read from a stream has 2, so comparing it would break the round-trip checks.
    bool operator==(const CSampleRecord& o) const {
        return nRecordVersion == o.nRecordVersion && hash == o.hash && nTime == o.nTime &&
               strLabel == o.strLabel && vEntries == o.vEntries && reserved == o.reserved;
    }
};

struct CDerivedRecord : CSampleRecord {
    bool fFlag = false;
    // The base part comes first with its own rules, including the version that depends on the
    // stream type, and the flag follows as one byte. The inherited operator== does not look at
    // fFlag, so tests check it separately.
    SERIALIZE_METHODS(obj) { READWRITE(AsBase<CSampleRecord>(obj), obj.fFlag); }
};

// A byte vector type with no serialization of its own is written as a byte vector.
struct CScriptLike : std::vector<unsigned char> {
    using std::vector<unsigned char>::vector;
};

// The bytes within the hash, the time and the second entry's number all differ from one another,
// so a wrong byte order cannot pass unnoticed. The -1 covers a negative value at full width.
CSampleRecord MakeSample() {
    CSampleRecord r;
    r.hash = Uint256FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    r.nTime = 0x11223344;
    r.strLabel = "label";
    r.vEntries = {{"a", -1}, {"bc", 0x0102030405060708}};
    r.reserved = {0xde, 0xad, 0xbe, 0xef};
    return r;
}

TEST(Serialize, IntegersAreLittleEndianAtTheirWidth) {
    EXPECT_EQ(HexOf(int8_t{-2}), "fe");
    EXPECT_EQ(HexOf(uint8_t{0x7f}), "7f");
    EXPECT_EQ(HexOf(true), "01");
    EXPECT_EQ(HexOf(false), "00");
    // Negative numbers are written in two's complement: -2 in 16 bits is 0xfffe, low byte first
    // gives fe ff.
    EXPECT_EQ(HexOf(int16_t{-2}), "feff");
    EXPECT_EQ(HexOf(uint16_t{0x1234}), "3412");
    EXPECT_EQ(HexOf(int32_t{-1}), "ffffffff");
    // 4250673343 is 0xfd5c20bf, so the bytes come out as bf 20 5c fd. The value is above
    // INT32_MAX, which a detour through a signed type could spoil.
    EXPECT_EQ(HexOf(uint32_t{4250673343u}), "bf205cfd");
    EXPECT_EQ(HexOf(int64_t{-2}), "feffffffffffffff");
    EXPECT_EQ(HexOf(uint64_t{0x0102030405060708}), "0807060504030201");

    CDataStream ss(0);
    // The extremes of each width share one stream, 1+2+4+8+8+1 = 24 bytes with no padding or type
    // marks. Reading therefore has to name the same types in the same order.
    ss << int8_t{-128} << int16_t{-32768} << int32_t{INT32_MIN} << int64_t{INT64_MIN} << uint64_t{UINT64_MAX}
       << true;
    int8_t a;
    int16_t b;
    int32_t c;
    int64_t d;
    uint64_t e;
    bool f;
    ss >> a >> b >> c >> d >> e >> f;
    EXPECT_EQ(a, -128);
    EXPECT_EQ(b, -32768);
    EXPECT_EQ(c, INT32_MIN);
    EXPECT_EQ(d, INT64_MIN);
    EXPECT_EQ(e, UINT64_MAX);
    EXPECT_TRUE(f);
    EXPECT_TRUE(ss.empty());

    // Any non-zero byte reads as true.
    CDataStream ssBool(FromHex("02"), 0);
    ssBool >> f;
    EXPECT_TRUE(f);
}

TEST(Serialize, CountPrefixForms) {
    struct Case {
        uint64_t n;
        std::string hex;
    };
    // The cases sit on both sides of each change of width. Up to 252 the count is its own single
    // byte; fd, fe and ff announce 2, 4 and 8 more bytes, which is why 253 already needs three
    // bytes: fd, then fd 00.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xFFFF, "fdffff"},
        {0x10000, "fe00000100"},
        {0xFFFFFFFF, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {UINT64_MAX, "ffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        CDataStream ss(0);
        WriteCountPrefix(ss, c.n);
        EXPECT_EQ(ToHex(ss), c.hex);
        // Two hex digits make one byte, so "fdfd00" stands for a length of 3.
        EXPECT_EQ(CountPrefixLength(c.n), c.hex.size() / 2);
        EXPECT_EQ(ReadCountPrefix(ss), c.n);
        EXPECT_TRUE(ss.empty());
    }
}

TEST(Serialize, CountPrefixReaderTakesNonMinimalForms) {
    // The same count, 5, in 1, 3, 5 and 9 bytes. The reader accepts each of them, so the bytes of
    // a count cannot be assumed unique for its value.
    const char* forms[] = {"05", "fd0500", "fe05000000", "ff0500000000000000"};
    for (const char* hex : forms) {
        SCOPED_TRACE(hex);
        CDataStream ss(FromHex(hex), 0);
        EXPECT_EQ(ReadCountPrefix(ss), 5u);
    }
    // A collection uses the low 32 bits of the prefix: FF then 2^32 + 5 is a count of 5.
    CDataStream ss(FromHex("ff0500000001000000"
                           "0102030405"),
                   0);
    // The eight bytes after ff are 0x100000005 in little-endian order. Cut to 32 bits that leaves
    // 5, which matches the five payload bytes that follow.
    Bytes v;
    ss >> v;
    EXPECT_EQ(v, FromHex("0102030405"));
    EXPECT_TRUE(ss.empty());
}

// The cap itself is allowed. A count at the cap passes the check and fails later for lack of data,
// while one more is refused with a text naming the kind of container. The two messages show which
// of the two stages stopped the read.
TEST(Serialize, DeclaredCountCap) {
    struct Case {
        std::string name;
        uint64_t nDeclared;
        // Each case supplies its own reader, because the target type decides both the overload
        // used and the text expected.
        std::function<void(CDataStream&)> read;
        std::string expected;
    };
    const Case cases[] = {
        {"bytes at cap", MAX_DECLARED_COUNT,
         [](CDataStream& s) {
             Bytes v;
             s >> v;
         },
         "CDataStream::read() : end of data"},
        {"bytes over cap", MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             Bytes v;
             s >> v;
         },
         "Vector size too large"},
        {"string at cap", MAX_DECLARED_COUNT,
         [](CDataStream& s) {
             std::string v;
             s >> v;
         },
         "CDataStream::read() : end of data"},
        {"string over cap", MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             std::string v;
             s >> v;
         },
         "String size too large"},
        {"records at cap", MAX_DECLARED_COUNT,
         [](CDataStream& s) {
             std::vector<uint256> v;
             s >> v;
         },
         "CDataStream::read() : end of data"},
        {"records over cap", MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             std::vector<uint256> v;
             s >> v;
         },
         "Vector size too large"},
        {"map over cap", MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             std::map<int, int> v;
             s >> v;
         },
         "Map size too large"},
        {"set over cap", MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             std::set<int> v;
             s >> v;
         },
         "Set size too large"},
        // Only the low 32 bits count, so 2^32 + cap + 1 is over the cap as well.
        {"high bits ignored", 0x100000000 + MAX_DECLARED_COUNT + 1,
         [](CDataStream& s) {
             Bytes v;
             s >> v;
         },
         "Vector size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDataStream ss(0);
        WriteCountPrefix(ss, c.nDeclared);
        // Four bytes are less than one uint256, so the record case at the cap already fails on its
        // first element.
        ss << uint32_t{0xabcdef01};  // a few bytes of the promised payload
        EXPECT_EQ(FailureText([&] { c.read(ss); }), c.expected);
    }
}

TEST(Serialize, ForgedLengthAllocatesAtMostOneChunk) {
    // The reader fails at the end of the data; the container it was filling never grew past one chunk.
    {
        CDataStream ss(0);
        WriteCountPrefix(ss, MAX_DECLARED_COUNT);
        ss << uint64_t{7};
        Bytes v;
        EXPECT_EQ(FailureText([&] { ss >> v; }), "CDataStream::read() : end of data");
        // Elements are single bytes here, so capacity can be compared with the chunk size
        // directly.
        EXPECT_LE(v.capacity(), MAX_ALLOCATION_CHUNK);
    }
    {
        CDataStream ss(0);
        WriteCountPrefix(ss, MAX_DECLARED_COUNT);
        std::string str;
        EXPECT_EQ(FailureText([&] { ss >> str; }), "CDataStream::read() : end of data");
        EXPECT_LE(str.capacity(), MAX_ALLOCATION_CHUNK + 16);
    }
    {
        CDataStream ss(0);
        WriteCountPrefix(ss, MAX_DECLARED_COUNT);
        // One whole element is present, so the read fails on the second one, after the vector has
        // really started to fill.
        ss << uint256(1);
        std::vector<uint256> v;
        EXPECT_EQ(FailureText([&] { ss >> v; }), "CDataStream::read() : end of data");
        // capacity() counts elements, so it is multiplied by the element size to compare bytes
        // with bytes.
        EXPECT_LE(v.capacity() * sizeof(uint256), MAX_ALLOCATION_CHUNK);
    }
}

TEST(Serialize, CollectionsLargerThanOneChunkRoundTrip) {
    // Longer than two chunks, so the reader has to extend the vector several times and carry on at
    // the right offset each time.
    Bytes vBig(2 * MAX_ALLOCATION_CHUNK + 12345);
    // i * 7 alone would repeat every 256 bytes. The shifted term changes the pattern every 8192
    // bytes, which makes data restored at a wrong offset more likely to show.
    for (size_t i = 0; i < vBig.size(); ++i) vBig[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
    std::vector<uint256> vHashes(MAX_ALLOCATION_CHUNK / sizeof(uint256) + 1000);
    // Multiplying by an odd constant modulo 2^64 maps different indexes to different values, so no
    // two elements are equal and a swapped or repeated one is noticed.
    for (size_t i = 0; i < vHashes.size(); ++i) vHashes[i] = uint256(i * 0x9E3779B97F4A7C15ull);
    // One byte past a chunk, the smallest string that needs a second step.
    const std::string strBig(MAX_ALLOCATION_CHUNK + 1, 'q');

    CDataStream ss(STREAM_DISK);
    ss << vBig << vHashes << strBig;
    // SerializedLength has to agree with what is really written, count prefixes included.
    EXPECT_EQ(ss.size(), SerializedLength(vBig, STREAM_DISK) + SerializedLength(vHashes, STREAM_DISK) +
                             SerializedLength(strBig, STREAM_DISK));
    Bytes vBig2;
    std::vector<uint256> vHashes2;
    std::string strBig2;
    ss >> vBig2 >> vHashes2 >> strBig2;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the large contents.
    EXPECT_TRUE(vBig2 == vBig);
    EXPECT_TRUE(vHashes2 == vHashes);
    EXPECT_TRUE(strBig2 == strBig);
    EXPECT_TRUE(ss.empty());
}

TEST(Serialize, ContainersAndRecordsHaveTheirDeclaredForm) {
    EXPECT_EQ(HexOf(std::string("abc")), "03616263");
    EXPECT_EQ(HexOf(Bytes{}), "00");
    EXPECT_EQ(HexOf(CScriptLike{0x76, 0xa9}), "0276a9");
    // The prefix counts elements, not bytes: two 16-bit values give 02 followed by four bytes.
    EXPECT_EQ(HexOf(std::vector<uint16_t>{1, 0x0203}), "0201000302");
    // A pair adds no prefix of its own: the string as 02 74 78, then the byte 09.
    EXPECT_EQ(HexOf(std::make_pair(std::string("tx"), uint8_t{9})), "02747809");
    // Maps and sets are written in key order, whatever order they were filled in. Key 2 is given
    // first here and still comes out second.
    EXPECT_EQ(HexOf(std::map<uint8_t, std::string>{{2, "b"}, {1, "a"}}), "02010161020162");
    EXPECT_EQ(HexOf(std::set<uint16_t>{5, 1}), "0201000500");
    EXPECT_EQ(HexOf(std::array<uint8_t, 3>{1, 2, 3}), "010203");
    const unsigned char raw[3] = {9, 8, 7};
    EXPECT_EQ(HexOf(raw), "090807");
    // The lowest byte goes first and the width is fixed at 32 bytes: 4 digits plus 60 zeros make
    // 64. For uint160 it is 40 digits, 20 bytes.
    EXPECT_EQ(HexOf(uint256(0x0102)), "0201" + std::string(60, '0'));
    EXPECT_EQ(HexOf(uint160(1)), "01" + std::string(38, '0'));

    const CSampleRecord r = MakeSample();
    // The hash line is the text in MakeSample with its bytes reversed, because hex text shows the
    // most significant byte first while the stream starts with the least significant.
    const std::string body =
        "201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201"  // hash
        "44332211"                                                          // nTime
        "056c6162656c"                                                      // "label"
        "02"
        "0161"
        "ffffffffffffffff"
        "026263"
        "0807060504030201"  // entries
        "deadbeef";         // reserved
    EXPECT_EQ(HexOf(r, STREAM_DISK), "65000000" + body);
    EXPECT_EQ(HexOf(r, STREAM_HASH), body);
    // The extra 4 bytes are the int32_t version that only the non-hash form carries.
    EXPECT_EQ(SerializedLength(r, STREAM_DISK), body.size() / 2 + 4);
    EXPECT_EQ(SerializedLength(r, STREAM_HASH), body.size() / 2);

    CDataStream ss(STREAM_DISK);
    ss << r;
    CSampleRecord r2;
    // A new record already holds the same version as r. Clearing it first means the comparison
    // below passes only if the version came from the stream.
    r2.nRecordVersion = 0;
    ss >> r2;
    EXPECT_EQ(r2, r);
    EXPECT_EQ(r2.nEntriesSeen, 2u);
    EXPECT_TRUE(ss.empty());

    CDerivedRecord d;
    // Assigns the base part alone, so the flag has to be set on its own.
    static_cast<CSampleRecord&>(d) = r;
    d.fFlag = true;
    EXPECT_EQ(HexOf(d, STREAM_HASH), body + "01");
    CDataStream ssd(STREAM_DISK);
    ssd << d;
    CDerivedRecord d2;
    ssd >> d2;
    EXPECT_EQ(static_cast<const CSampleRecord&>(d2), r);
    EXPECT_TRUE(d2.fFlag);
}

TEST(Serialize, ReadingExactlyTheRestEmptiesTheStream) {
    CDataStream ss(0);
    ss << uint32_t{0x01020304} << uint32_t{0x05060708};
    // Remembers where the storage begins, before anything has been consumed.
    const unsigned char* pBufferStart = ss.data();
    uint32_t n;
    ss >> n;
    EXPECT_EQ(ss.size(), 4u);
    ss >> n;  // exactly the remaining bytes
    EXPECT_EQ(n, 0x05060708u);
    EXPECT_TRUE(ss.empty());
    // Taking the last byte is no error; only asking for more than is left sets the fail state.
    EXPECT_TRUE(ss.good());
    // The buffer itself was dropped, not just consumed: new writes start at the front.
    ss << uint8_t{0xaa};
    // Had the eight bytes read merely been skipped, data() would now point behind them.
    EXPECT_EQ(ss.data(), pBufferStart);
    EXPECT_EQ(ss.str(), std::string(1, '\xaa'));
    uint16_t n16;
    // Two bytes are wanted and only the one just written is there.
    EXPECT_EQ(FailureText([&] { ss >> n16; }), "CDataStream::read() : end of data");
    EXPECT_TRUE(ss.fail());
}

TEST(Serialize, ShortReadUnderPermissiveMaskZeroFillsAndEmpties) {
    CDataStream ss(FromHex("aabb"), 0);
    // With an empty exception mask a short read is recorded in the state instead of thrown, so the
    // caller has to look at rdstate() or fail().
    ss.exceptions(0);
    // Filled with ones so that the zeros checked below must have been written by the read.
    unsigned char buf[4] = {1, 1, 1, 1};
    ss.read(buf);
    EXPECT_EQ(buf[0], 0xaa);
    EXPECT_EQ(buf[1], 0xbb);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 0);
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(ss.rdstate(), STREAM_FAILBIT);

    CDataStream ssIgnore(FromHex("aabbcc"), 0);
    ssIgnore.ignore(1);
    EXPECT_EQ(ssIgnore.size(), 2u);
    // Skipping exactly the rest is allowed. The later ignore(2) finds a single byte and throws,
    // since this stream still has its default mask.
    ssIgnore.ignore(2);
    EXPECT_TRUE(ssIgnore.empty());
    ssIgnore << uint8_t{1};
    EXPECT_EQ(FailureText([&] { ssIgnore.ignore(2); }), "CDataStream::ignore() : end of data");
}

TEST(Serialize, StreamFailureIsAnIosFailureWithTheExactText) {
    CDataStream ss(0);
    try {
        uint8_t c;
        ss >> c;
        FAIL() << "no exception";
    } catch (const std::ios_base::failure& e) {
        // Some standard libraries add their own error text to what() of a plain ios_base::failure.
        // The strict comparison makes sure that nothing is added to the stream's message, which
        // callers may compare or log.
        EXPECT_STREQ(e.what(), "CDataStream::read() : end of data");
    }
}

TEST(Serialize, DataStreamBufferEditing) {
    CDataStream ss(0, 90);
    EXPECT_EQ(ss.GetVersion(), 90);
    ss << std::string("hello") << uint32_t{0};
    ss.ignore(1);  // the length byte
    // begin() and operator[] count from the read position, so after the skipped length byte index
    // 0 is the 'h' and index 5 the first byte of the number.
    EXPECT_EQ(std::string(ss.begin(), ss.begin() + 5), "hello");
    ss[5] = 0x2a;  // patch a field in place
    ss.Compact();
    // Compacting does not change the unread content: 5 letters and 4 bytes of the number.
    EXPECT_EQ(ss.size(), 9u);
    const size_t nOld = ss.size();
    ss.resize(nOld + 3);  // room for bytes arriving from a socket
    std::memcpy(ss.data() + nOld, "xyz", 3);
    ss.resize(nOld + 2);  // only two arrived
    // The length 11 is passed explicitly because the text contains zero bytes, and a plain C
    // string would end at the first: 5 + 4 + 2.
    EXPECT_EQ(ss.str(), std::string("hello\x2a\0\0\0xy", 11));
    CDataStream copy(ss);  // copies are independent values
    ss.clear();
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(copy.size(), 11u);
}

TEST(Serialize, AutoFileRoundTripAndFailureTexts) {
    orvtest::TempDir dir;
    const std::string path = dir.file("records.dat");
    {
        CAutoFile file(std::fopen(path.c_str(), "wb"), STREAM_DISK);
        ASSERT_FALSE(file.IsNull());
        // The enclosing block ends right after this, which closes the file and flushes it before
        // the next block opens it for reading.
        file << MakeSample() << uint32_t{77};
    }
    {
        CAutoFile file(std::fopen(path.c_str(), "rb"), STREAM_DISK);
        CSampleRecord r;
        uint32_t n = 0;
        file >> r >> n;
        EXPECT_EQ(r, MakeSample());
        EXPECT_EQ(n, 77u);
        // Both records have been consumed, so this read meets the true end of the file, which has
        // a text different from that of a failed fread.
        EXPECT_EQ(FailureText([&] { file >> n; }), "CAutoFile::read : end of file");
        EXPECT_TRUE(file.fail());
    }
    {
        // Reading a handle opened for writing fails without being at the end of the file.
        CAutoFile file(std::fopen(path.c_str(), "ab"), STREAM_DISK);
        uint8_t c;
        EXPECT_EQ(FailureText([&] { file.read(std::span<unsigned char>(&c, 1)); }),
                  "CAutoFile::read : fread failed");
    }
    {
        CAutoFile file(std::fopen(path.c_str(), "rb"), STREAM_DISK);
        EXPECT_EQ(FailureText([&] { file << uint32_t{1}; }), "CAutoFile::write : write failed");
    }
    CAutoFile null(nullptr, STREAM_DISK);
    uint8_t c = 0;
    EXPECT_EQ(FailureText([&] { null.read(std::span<unsigned char>(&c, 1)); }),
              "CAutoFile::read : file handle is NULL");
    EXPECT_EQ(FailureText([&] { null.write(std::span<const unsigned char>(&c, 1)); }),
              "CAutoFile::write : file handle is NULL");
    // operator<< tests the handle itself and names itself in the text, so the message differs from
    // that of a direct write().
    EXPECT_EQ(FailureText([&] { null << c; }), "CAutoFile::operator<< : file handle is NULL");
}

TEST(Serialize, AutoFileClosesItsHandleButNotStandardStreams) {
    orvtest::TempDir dir;
    int fd = -1;
    {
        CAutoFile file(std::fopen(dir.file("x").c_str(), "wb"), STREAM_DISK);
        ASSERT_FALSE(file.IsNull());
        // The number is kept because the FILE is gone once the block ends. fcntl then reports -1
        // for a closed descriptor; opening another file before that check could reuse the number
        // and hide the result.
        fd = fileno(file.Get());
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    {
        // Both objects are destroyed at the end of this block and must leave the standard streams
        // open, or the rest of the process, test output included, would lose them.
        CAutoFile err(stderr, STREAM_DISK);
        CAutoFile out(stdout, STREAM_DISK);
    }
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_EQ(std::fflush(stdout), 0);
    EXPECT_GE(std::fputs("", stderr), 0);

    // release() hands the handle over: the object no longer closes it.
    FILE* raw = nullptr;
    {
        CAutoFile file(std::fopen(dir.file("y").c_str(), "wb"), STREAM_DISK);
        raw = file.release();
        EXPECT_TRUE(file.IsNull());
    }
    // Stops the test here on a null handle, since fclose must not be given one.
    ASSERT_NE(raw, nullptr);
    // A result of 0 shows that the handle was still open after its former owner was destroyed.
    EXPECT_EQ(std::fclose(raw), 0);
}

TEST(Hash, KnownAnswers) {
    EXPECT_EQ(Hash256(std::string_view("")).ToHex(),
              "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d");
    const uint256 hEmpty = Hash256(std::span<const unsigned char>());
    // The digest's first byte is the least significant byte.
    EXPECT_EQ(hEmpty.data()[0], 0x5d);
    EXPECT_EQ(hEmpty.data()[31], 0x56);
    EXPECT_EQ(Hash256(std::string_view("abc")).ToHex(),
              "58636c3ec08c12d55aedda056d602d5bcca72d8df6a69b519b72d32dc2428b4f");
    Bytes v80(80);
    for (size_t i = 0; i < v80.size(); ++i) v80[i] = static_cast<unsigned char>(i);
    const uint256 h80 = Hash256(v80);
    // Compares the bytes in storage order. ToHex() would show the same digest reversed, so this
    // text cannot be swapped with one in the style used above.
    EXPECT_EQ(Bytes(h80.begin(), h80.end()),
              FromHex("852c98044fb00507122ff63bda7b529566348fc204f72b00dff1afd7b40501e4"));

    const Sha256Digest sha = Sha256(std::string_view("abc"));
    // The plain digests are byte arrays in their usual printed order, with no reversal as in
    // uint256.
    EXPECT_EQ(Bytes(sha.begin(), sha.end()),
              FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    const Bytes abc{'a', 'b', 'c'};
    const Ripemd160Digest rmd = Ripemd160(abc);
    EXPECT_EQ(Bytes(rmd.begin(), rmd.end()), FromHex("8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"));
    const Sha1Digest sha1 = Sha1(abc);
    EXPECT_EQ(Bytes(sha1.begin(), sha1.end()), FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    const uint160 h160 = Hash160(abc);
    EXPECT_EQ(Bytes(h160.begin(), h160.end()), FromHex("bb1be98c142444d7a56aa3981c3942a978e4dc33"));

    // One flipped bit gives an unrelated hash.
    Bytes tampered = v80;
    // Changes the lowest bit of the last byte only, so the very end of the input is shown to
    // count.
    tampered[79] ^= 1;
    EXPECT_NE(Hash256(tampered), h80);
}

TEST(Hash, StreamingWriterMatchesHashOfTheBytes) {
    // Sizes around the writer's internal buffer, written in many small and a few large pieces.
    for (size_t nLen : {0u, 1u, 80u, 255u, 256u, 257u, 1000u, 70000u}) {
        SCOPED_TRACE(nLen);
        Bytes v(nLen);
        for (size_t i = 0; i < nLen; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
        CHash256Writer hw(STREAM_HASH, STREAM_VERSION);
        size_t pos = 0, step = 1;
        while (pos < nLen) {
            // The last piece is cut to what remains, so the span never runs past v.
            const size_t n = std::min(step, nLen - pos);
            hw.write(std::span<const unsigned char>(v.data() + pos, n));
            pos += n;
            // Piece sizes run 1, 4, 13, 40, 121, 364, 96, 289 and so on. The + 1 keeps the step
            // above zero, without which the loop could stop advancing.
            step = step * 3 % 997 + 1;
        }
        EXPECT_EQ(hw.GetHash(), Hash256(v));

        // Hashing two spans has to equal hashing them joined. With a length of 1 the first half is
        // empty, and with 0 both are.
        const size_t half = nLen / 2;
        EXPECT_EQ(Hash256(std::span<const unsigned char>(v.data(), half),
                          std::span<const unsigned char>(v.data() + half, nLen - half)),
                  Hash256(v));
    }

    CSha256 sha;
    sha.Write(Bytes{'a'}).Write(Bytes{'b', 'c'});
    EXPECT_EQ(sha.Finalize(), Sha256(std::string_view("abc")));
    EXPECT_EQ(sha.Finalize(), Sha256(std::string_view("")));  // Finalize starts over
}

TEST(Hash, HashOfSerializationUsesTheHashingForm) {
    const CSampleRecord r = MakeSample();
    CDataStream ss(STREAM_HASH, STREAM_VERSION);
    ss << r;
    // The helper has to match the bytes written under STREAM_HASH, so records that differ only in
    // nRecordVersion have the same hash.
    EXPECT_EQ(HashOfSerialization(r), Hash256(ss));
    CDataStream ssDisk(STREAM_DISK, STREAM_VERSION);
    ssDisk << r;
    // The disk form starts with the version, four bytes the hashing form lacks. Hashing a record's
    // stored bytes directly therefore gives another value.
    EXPECT_NE(HashOfSerialization(r), Hash256(ssDisk));
}

}  // namespace
