// The byte form of every record the node stores, hashes or sends: little-endian integers, count
// prefixes, length-capped collections, and the two streams that carry them (CDataStream in memory,
// CAutoFile over a FILE handle). No globals, no locks: a stream belongs to one thread at a time.
//
// Declaring a record:
//
//     class CDiskTxPos {
//     public:
//         uint32_t nFile = 0xFFFFFFFF, nBlockPos = 0, nTxPos = 0;
//         SERIALIZE_METHODS(obj) { READWRITE(obj.nFile, obj.nBlockPos, obj.nTxPos); }
//     };
//
// The body is written once and runs in both directions; inside it `s` is the stream, `nType` and
// `nVersion` are the stream's type bits and version (so a field can depend on them, e.g.
// `if (!(nType & STREAM_HASH)) READWRITE(nRecordVersion);`), and SER_READ(obj, code) runs code only
// after/while reading. A record that needs different code per direction defines
// `template <typename Stream> void Serialize(Stream& s) const` and `void Unserialize(Stream& s)` itself
// and uses `s << x` / `s >> x` inside them.
//
// Every shortfall or hostile length throws stream_failure (an std::ios_base::failure whose what() is
// exactly the message text).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/handles.h"
#include "runtime/secure.h"

// Stream type bits. Peer message streams use type 0.
constexpr int STREAM_NET = 1;                // network form, used only to measure sizes
constexpr int STREAM_DISK = 2;               // files and databases
constexpr int STREAM_HASH = 4;               // the form that is hashed
constexpr int STREAM_HEADER_ONLY = 0x20000;  // a block without its transactions

// The version written into every stored record and used for hashing.
constexpr int STREAM_VERSION = 101;

// No declared count or length above this is accepted by a reader.
constexpr uint32_t MAX_DECLARED_COUNT = 0x2000000;

// A reader never grows a container by more than this many bytes before the bytes (or elements) that
// justify it have been read, so a forged length costs at most one chunk before "end of data".
constexpr size_t MAX_ALLOCATION_CHUNK = 5000000;

// Stream state bits (the values of std::ios_base's bad, eof and fail bits).
constexpr short STREAM_BADBIT = 1;
constexpr short STREAM_EOFBIT = 2;
constexpr short STREAM_FAILBIT = 4;

// The exception every stream and reader throws. what() is the exact message, without the
// "iostream error" suffix the standard library would append.
class stream_failure : public std::ios_base::failure {
public:
    explicit stream_failure(const std::string& message)
        : std::ios_base::failure(message), message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // reference-counted text: copying the exception cannot throw
};

//
// Count prefix: n < 253 is one byte; up to 0xFFFF is 253 + u16; up to 0xFFFFFFFF is 254 + u32;
// otherwise 255 + u64.
//
constexpr unsigned int CountPrefixLength(uint64_t n) {
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

template <typename Stream>
void WriteCountPrefix(Stream& s, uint64_t n);
// Accepts any of the four forms for any value (non-minimal forms included) and returns the full u64.
template <typename Stream>
uint64_t ReadCountPrefix(Stream& s);
// A collection's count: the low 32 bits of the prefix, rejected above MAX_DECLARED_COUNT with
// stream_failure(pszTooLarge).
template <typename Stream>
uint32_t ReadDeclaredCount(Stream& s, const char* pszTooLarge);

//
// Direction markers handed to SERIALIZE_METHODS bodies.
//
struct CSerActionSerialize {
    static constexpr bool ForRead() { return false; }
};
struct CSerActionUnserialize {
    static constexpr bool ForRead() { return true; }
};

//
// Declarations of every overload first, so that each template below sees all of them whatever the
// nesting (a vector of pairs of strings, a map of vectors, ...).
//
template <typename T>
concept CSerialInteger = std::integral<T> && !std::same_as<T, bool>;

// One-byte element types whose containers are copied as raw bytes.
template <typename T>
concept CSerialByte = std::same_as<T, unsigned char> || std::same_as<T, char> || std::same_as<T, signed char>;

template <typename Stream, CSerialInteger T>
void Serialize(Stream& s, T n);
template <typename Stream, CSerialInteger T>
void Unserialize(Stream& s, T& n);
template <typename Stream>
void Serialize(Stream& s, bool f);
template <typename Stream>
void Unserialize(Stream& s, bool& f);

template <typename Stream>
void Serialize(Stream& s, const std::string& str);
template <typename Stream>
void Unserialize(Stream& s, std::string& str);

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v);

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a);

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const T (&a)[N]);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, T (&a)[N]);
// A string literal would otherwise be written as a fixed array with its terminator; write a
// std::string when a word is meant.
template <typename Stream, size_t N>
void Serialize(Stream& s, const char (&a)[N]) = delete;

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p);
template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p);

template <typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m);
template <typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m);

template <typename Stream, typename K, typename C, typename A>
void Serialize(Stream& s, const std::set<K, C, A>& set);
template <typename Stream, typename K, typename C, typename A>
void Unserialize(Stream& s, std::set<K, C, A>& set);

// Records: anything with Serialize/Unserialize members (SERIALIZE_METHODS or hand-written).
template <typename Stream, typename T>
requires requires(const T& t, Stream& s) {
    t.Serialize(s);
}
void Serialize(Stream& s, const T& obj) {
    obj.Serialize(s);
}
template <typename Stream, typename T>
requires requires(T& t, Stream& s) {
    t.Unserialize(s);
}
void Unserialize(Stream& s, T& obj) {
    obj.Unserialize(s);
}

//
// Integers: little-endian, sizeof(T) bytes.
//
template <typename Stream, CSerialInteger T>
void Serialize(Stream& s, T n) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(n);
    unsigned char buf[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<unsigned char>(u >> (8 * i));
    s.write(std::span<const unsigned char>(buf, sizeof(T)));
}

template <typename Stream, CSerialInteger T>
void Unserialize(Stream& s, T& n) {
    using U = std::make_unsigned_t<T>;
    unsigned char buf[sizeof(T)];
    s.read(std::span<unsigned char>(buf, sizeof(T)));
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(buf[i]) << (8 * i));
    n = static_cast<T>(u);
}

template <typename Stream>
void Serialize(Stream& s, bool f) {
    Serialize(s, static_cast<uint8_t>(f ? 1 : 0));
}

template <typename Stream>
void Unserialize(Stream& s, bool& f) {
    uint8_t c;
    Unserialize(s, c);
    f = c != 0;
}

//
// Count prefixes.
//
template <typename Stream>
void WriteCountPrefix(Stream& s, uint64_t n) {
    if (n < 253) {
        Serialize(s, static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
        Serialize(s, uint8_t{253});
        Serialize(s, static_cast<uint16_t>(n));
    } else if (n <= 0xFFFFFFFF) {
        Serialize(s, uint8_t{254});
        Serialize(s, static_cast<uint32_t>(n));
    } else {
        Serialize(s, uint8_t{255});
        Serialize(s, n);
    }
}

template <typename Stream>
uint64_t ReadCountPrefix(Stream& s) {
    uint8_t chSize;
    Unserialize(s, chSize);
    if (chSize < 253) return chSize;
    if (chSize == 253) {
        uint16_t n;
        Unserialize(s, n);
        return n;
    }
    if (chSize == 254) {
        uint32_t n;
        Unserialize(s, n);
        return n;
    }
    uint64_t n;
    Unserialize(s, n);
    return n;
}

template <typename Stream>
uint32_t ReadDeclaredCount(Stream& s, const char* pszTooLarge) {
    // Only the low 32 bits count: a 9-byte prefix declaring 2^32 + 5 is a count of 5.
    const uint32_t n = static_cast<uint32_t>(ReadCountPrefix(s));
    if (n > MAX_DECLARED_COUNT) throw stream_failure(pszTooLarge);
    return n;
}

namespace serialize_detail {

// Reads nSize raw bytes into a byte container, growing it one chunk at a time so that a length the
// stream cannot back fails with "end of data" after at most one chunk of allocation.
template <typename Stream, typename Container>
void ReadBytesChunked(Stream& s, Container& c, size_t nSize) {
    c.clear();
    size_t nDone = 0;
    while (nDone < nSize) {
        const size_t nChunk = std::min(nSize - nDone, MAX_ALLOCATION_CHUNK);
        c.resize(nDone + nChunk);
        s.read(std::span<unsigned char>(reinterpret_cast<unsigned char*>(c.data()) + nDone, nChunk));
        nDone += nChunk;
    }
}

}  // namespace serialize_detail

//
// Strings and byte vectors: count prefix, then the bytes.
//
template <typename Stream>
void Serialize(Stream& s, const std::string& str) {
    WriteCountPrefix(s, str.size());
    if (!str.empty())
        s.write(
            std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(str.data()), str.size()));
}

template <typename Stream>
void Unserialize(Stream& s, std::string& str) {
    const uint32_t nSize = ReadDeclaredCount(s, "String size too large");
    serialize_detail::ReadBytesChunked(s, str, nSize);
}

//
// Vectors: element count, then the elements; byte vectors (CScript included) as raw bytes.
//
template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no byte form");
    WriteCountPrefix(s, v.size());
    if constexpr (CSerialByte<T>) {
        if (!v.empty())
            s.write(
                std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(v.data()), v.size()));
    } else {
        for (const T& elem : v) Serialize(s, elem);
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no byte form");
    const uint32_t nSize = ReadDeclaredCount(s, "Vector size too large");
    if constexpr (CSerialByte<T>) {
        serialize_detail::ReadBytesChunked(s, v, nSize);
    } else {
        // Grow by at most one chunk's worth of elements (by their in-memory size) ahead of the data.
        constexpr size_t nPerChunk = std::max<size_t>(1, MAX_ALLOCATION_CHUNK / sizeof(T));
        v.clear();
        size_t nDone = 0;
        while (nDone < nSize) {
            const size_t nTarget = nDone + std::min<size_t>(nSize - nDone, nPerChunk);
            v.resize(nTarget);
            for (; nDone < nTarget; ++nDone) Unserialize(s, v[nDone]);
        }
    }
}

//
// Fixed-size arrays: the elements only, no count.
//
template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a) {
    if constexpr (CSerialByte<T>) {
        s.write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(a.data()), N));
    } else {
        for (const T& elem : a) Serialize(s, elem);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a) {
    if constexpr (CSerialByte<T>) {
        s.read(std::span<unsigned char>(reinterpret_cast<unsigned char*>(a.data()), N));
    } else {
        for (T& elem : a) Unserialize(s, elem);
    }
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const T (&a)[N]) {
    if constexpr (CSerialByte<T>) {
        s.write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(a), N));
    } else {
        for (const T& elem : a) Serialize(s, elem);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, T (&a)[N]) {
    if constexpr (CSerialByte<T>) {
        s.read(std::span<unsigned char>(reinterpret_cast<unsigned char*>(a), N));
    } else {
        for (T& elem : a) Unserialize(s, elem);
    }
}

//
// Pairs: first, then second.
//
template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p) {
    Serialize(s, p.first);
    Serialize(s, p.second);
}

template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p) {
    Unserialize(s, p.first);
    Unserialize(s, p.second);
}

//
// Ordered maps and sets: count, then the entries in order. Nodes are allocated one per entry read,
// so a forged count runs out of data before it runs out of memory.
//
template <typename Stream, typename K, typename V, typename C, typename A>
void Serialize(Stream& s, const std::map<K, V, C, A>& m) {
    WriteCountPrefix(s, m.size());
    for (const auto& entry : m) {
        Serialize(s, entry.first);
        Serialize(s, entry.second);
    }
}

template <typename Stream, typename K, typename V, typename C, typename A>
void Unserialize(Stream& s, std::map<K, V, C, A>& m) {
    const uint32_t nSize = ReadDeclaredCount(s, "Map size too large");
    m.clear();
    for (uint32_t i = 0; i < nSize; ++i) {
        std::pair<K, V> entry;
        Unserialize(s, entry);
        m.insert(m.end(), std::move(entry));
    }
}

template <typename Stream, typename K, typename C, typename A>
void Serialize(Stream& s, const std::set<K, C, A>& set) {
    WriteCountPrefix(s, set.size());
    for (const K& key : set) Serialize(s, key);
}

template <typename Stream, typename K, typename C, typename A>
void Unserialize(Stream& s, std::set<K, C, A>& set) {
    const uint32_t nSize = ReadDeclaredCount(s, "Set size too large");
    set.clear();
    for (uint32_t i = 0; i < nSize; ++i) {
        K key;
        Unserialize(s, key);
        set.insert(set.end(), std::move(key));
    }
}

//
// Record declaration support.
//
template <typename Stream, typename... Args>
void SerReadWriteMany(Stream& s, CSerActionSerialize, const Args&... args) {
    (Serialize(s, args), ...);
}
template <typename Stream, typename... Args>
void SerReadWriteMany(Stream& s, CSerActionUnserialize, Args&&... args) {
    (Unserialize(s, args), ...);
}

template <typename Stream, typename Type, typename Fn>
void SerRead(Stream&, CSerActionSerialize, Type&&, Fn&&) {}
template <typename Stream, typename Type, typename Fn>
void SerRead(Stream& s, CSerActionUnserialize, Type&& obj, Fn&& fn) {
    fn(s, std::forward<Type>(obj));
}
template <typename Stream, typename Type, typename Fn>
void SerWrite(Stream& s, CSerActionSerialize, Type&& obj, Fn&& fn) {
    fn(s, std::forward<Type>(obj));
}
template <typename Stream, typename Type, typename Fn>
void SerWrite(Stream&, CSerActionUnserialize, Type&&, Fn&&) {}

// Serializes or reads a derived record's base-class part: READWRITE(AsBase<CTransaction>(obj)).
template <typename Base, typename Derived>
Base& AsBase(Derived& x) {
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}
template <typename Base, typename Derived>
const Base& AsBase(const Derived& x) {
    static_assert(std::is_base_of_v<Base, Derived>);
    return x;
}

// Defines Serialize and Unserialize from one body; see the header comment. The body's parameters are
// obj (the record, const when writing), s (the stream), ser_action, nType and nVersion.
#define SERIALIZE_METHODS(obj)                                                                           \
    template <typename Stream>                                                                           \
    void Serialize(Stream& s) const {                                                                    \
        SerializationOps(*this, s, CSerActionSerialize{}, s.GetType(), s.GetVersion());                  \
    }                                                                                                    \
    template <typename Stream>                                                                           \
    void Unserialize(Stream& s) {                                                                        \
        SerializationOps(*this, s, CSerActionUnserialize{}, s.GetType(), s.GetVersion());                \
    }                                                                                                    \
    template <typename Stream, typename Type, typename Operation>                                        \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action, [[maybe_unused]] int nType, \
                                 [[maybe_unused]] int nVersion)

// Reads or writes the listed fields in order.
#define READWRITE(...) (::SerReadWriteMany(s, ser_action, __VA_ARGS__))
// Runs code only when reading (SER_READ) or only when writing (SER_WRITE); inside it obj is the record
// (mutable when reading) and s the stream.
#define SER_READ(obj, code) \
    ::SerRead(s, ser_action, obj, [&]([[maybe_unused]] Stream& s, std::remove_const_t<Type>& obj) { code; })
#define SER_WRITE(obj, code) \
    ::SerWrite(s, ser_action, obj, [&]([[maybe_unused]] Stream& s, const Type& obj) { code; })

//
// Size of a serialization, computed without writing.
//
class CSizeComputer {
public:
    CSizeComputer(int nTypeIn, int nVersionIn) : nType(nTypeIn), nVersion(nVersionIn) {}
    void write(std::span<const unsigned char> bytes) { nSize += bytes.size(); }
    template <typename T>
    CSizeComputer& operator<<(const T& obj) {
        Serialize(*this, obj);
        return *this;
    }
    size_t size() const { return nSize; }
    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }

private:
    size_t nSize = 0;
    int nType;
    int nVersion;
};

template <typename T>
size_t SerializedLength(const T& obj, int nType, int nVersion = STREAM_VERSION) {
    CSizeComputer sc(nType, nVersion);
    sc << obj;
    return sc.size();
}

//
// State bits and the exception mask shared by the two streams: a shortfall sets a bit and throws when
// the mask selects it.
//
class CStreamState {
public:
    short rdstate() const { return state; }
    bool good() const { return state == 0; }
    bool eof() const { return (state & STREAM_EOFBIT) != 0; }
    bool fail() const { return (state & (STREAM_BADBIT | STREAM_FAILBIT)) != 0; }
    bool bad() const { return (state & STREAM_BADBIT) != 0; }
    // Replaces the state bits; nothing is thrown.
    void clearstate(short bits = 0) { state = bits; }
    short exceptions() const { return exceptmask; }
    // Sets which bits throw; returns the previous mask. Bits already set do not throw retroactively.
    short exceptions(short mask) {
        const short prev = exceptmask;
        exceptmask = mask;
        return prev;
    }
    // Sets the bits and throws stream_failure(psz) when the mask selects any of them.
    void setstate(short bits, const char* psz) {
        state = static_cast<short>(state | bits);
        if (state & exceptmask) throw stream_failure(psz);
    }

protected:
    short state = 0;
    short exceptmask = STREAM_BADBIT | STREAM_FAILBIT;
};

//
// In-memory stream. Writes append; reads consume from nReadPos. The unread part is what size(), empty(),
// begin()/end(), data() and str() see. The buffer is wiped when released.
//
class CDataStream : public CStreamState {
public:
    using vector_type = SecureBytes;
    using iterator = vector_type::iterator;
    using const_iterator = vector_type::const_iterator;
    using value_type = unsigned char;
    using size_type = size_t;

    explicit CDataStream(int nTypeIn, int nVersionIn = STREAM_VERSION)
        : nType(nTypeIn), nVersion(nVersionIn) {}
    CDataStream(std::span<const unsigned char> bytes, int nTypeIn, int nVersionIn = STREAM_VERSION)
        : vch(bytes.begin(), bytes.end()), nType(nTypeIn), nVersion(nVersionIn) {}

    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }
    void SetType(int n) { nType = n; }
    void SetVersion(int n) { nVersion = n; }

    // The unread bytes.
    size_t size() const { return vch.size() - nReadPos; }
    bool empty() const { return vch.size() == nReadPos; }
    iterator begin() { return vch.begin() + static_cast<std::ptrdiff_t>(nReadPos); }
    iterator end() { return vch.end(); }
    const_iterator begin() const { return vch.begin() + static_cast<std::ptrdiff_t>(nReadPos); }
    const_iterator end() const { return vch.end(); }
    unsigned char* data() { return vch.data() + nReadPos; }
    const unsigned char* data() const { return vch.data() + nReadPos; }
    unsigned char& operator[](size_t i) { return vch[nReadPos + i]; }
    const unsigned char& operator[](size_t i) const { return vch[nReadPos + i]; }
    std::string str() const { return std::string(begin(), end()); }

    // Sets the number of unread bytes: truncates, or appends zero bytes (e.g. room for a recv()).
    void resize(size_t n) { vch.resize(nReadPos + n); }
    void reserve(size_t n) { vch.reserve(nReadPos + n); }
    // Drops everything, read and unread; the capacity is kept.
    void clear() {
        vch.clear();
        nReadPos = 0;
    }
    // Drops the bytes already read so the unread part starts the buffer.
    void Compact() {
        vch.erase(vch.begin(), vch.begin() + static_cast<std::ptrdiff_t>(nReadPos));
        nReadPos = 0;
    }

    void write(std::span<const unsigned char> bytes) { vch.insert(vch.end(), bytes.begin(), bytes.end()); }

    // Copies bytes.size() unread bytes out. Taking the last unread byte empties the buffer and resets
    // the read position, so a stream that is appended to and drained does not grow. A shortfall sets
    // the fail bit and throws "CDataStream::read() : end of data"; under a mask that lets it pass,
    // the destination is zeroed and receives what remained.
    void read(std::span<unsigned char> bytes) {
        if (bytes.size() < size()) {
            if (!bytes.empty()) std::memcpy(bytes.data(), vch.data() + nReadPos, bytes.size());
            nReadPos += bytes.size();
            return;
        }
        ReadTail(bytes);
    }

    // Skips n unread bytes by the rules of read(); the shortfall text is
    // "CDataStream::ignore() : end of data".
    void ignore(size_t n) {
        if (n < size()) {
            nReadPos += n;
            return;
        }
        IgnoreTail(n);
    }

    template <typename T>
    CDataStream& operator<<(const T& obj) {
        Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    CDataStream& operator>>(T&& obj) {
        Unserialize(*this, obj);
        return *this;
    }

private:
    void ReadTail(std::span<unsigned char> bytes);
    void IgnoreTail(size_t n);

    vector_type vch;
    size_t nReadPos = 0;
    int nType;
    int nVersion;
};

//
// Stream over a FILE handle. Owns the handle and closes it when the object ends, except standard input,
// output and error. Failures: a null handle throws "CAutoFile::read : file handle is NULL" (or the
// write/operator<< variant); a short read sets the fail bit and throws "CAutoFile::read : end of file"
// at the end of the file or "CAutoFile::read : fread failed" otherwise; a short write throws
// "CAutoFile::write : write failed".
//
class CAutoFile : public CStreamState {
public:
    CAutoFile(FILE* file, int nTypeIn, int nVersionIn = STREAM_VERSION)
        : file_(file), nType(nTypeIn), nVersion(nVersionIn) {}
    CAutoFile(CAutoFile&&) noexcept = default;
    CAutoFile& operator=(CAutoFile&&) noexcept = default;

    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }
    void SetType(int n) { nType = n; }
    void SetVersion(int n) { nVersion = n; }

    FILE* Get() const { return file_.get(); }
    bool IsNull() const { return file_ == nullptr; }
    explicit operator bool() const { return file_ != nullptr; }
    // Gives up ownership; the caller closes the handle.
    FILE* release() { return file_.release(); }
    // Closes now (unless a standard stream) and leaves the object null.
    void fclose() { file_.reset(); }

    void read(std::span<unsigned char> bytes);
    void write(std::span<const unsigned char> bytes);

    template <typename T>
    CAutoFile& operator<<(const T& obj) {
        if (!file_) throw stream_failure("CAutoFile::operator<< : file handle is NULL");
        Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    CAutoFile& operator>>(T&& obj) {
        if (!file_) throw stream_failure("CAutoFile::operator>> : file handle is NULL");
        Unserialize(*this, obj);
        return *this;
    }

private:
    UniqueFileKeepStd file_;
    int nType;
    int nVersion;
};
