/*
 * Finishes in-memory reads and skips that take all unread bytes or more, and moves raw bytes
 * between the file stream and its handle.
 */
#include "runtime/serialize.h"

void CDataStream::ReadTail(std::span<unsigned char> bytes) {
    const size_t nAvailable = size();
    if (bytes.size() > nAvailable) {
        // A throw here leaves the unread bytes and the read position untouched.
        setstate(STREAM_FAILBIT, "CDataStream::read() : end of data");
        std::memset(bytes.data(), 0, bytes.size());
    }
    // With 4 bytes left and 10 wanted, a mask that lets the shortfall pass yields those 4, then 6
    // zeros.
    if (nAvailable != 0) std::memcpy(bytes.data(), vch.data() + nReadPos, nAvailable);
    clear();
}

void CDataStream::IgnoreTail(size_t n) {
    if (n > size()) setstate(STREAM_FAILBIT, "CDataStream::ignore() : end of data");
    clear();
}

void CAutoFile::read(std::span<unsigned char> bytes) {
    if (!file_) throw stream_failure("CAutoFile::read : file handle is NULL");
    if (bytes.empty()) return;
    if (std::fread(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        setstate(STREAM_FAILBIT,
                 std::feof(file_.get()) ? "CAutoFile::read : end of file" : "CAutoFile::read : fread failed");
    }
}

void CAutoFile::write(std::span<const unsigned char> bytes) {
    if (!file_) throw stream_failure("CAutoFile::write : file handle is NULL");
    if (bytes.empty()) return;
    // A full count means stdio accepted the bytes; they may still be buffered.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        setstate(STREAM_FAILBIT, "CAutoFile::write : write failed");
    }
}
