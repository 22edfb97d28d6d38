// Owners for the C handles that several subsystems open: a stdio FILE*, a POSIX file descriptor and an
// OpenSSL BN_CTX scratch context. Each closes or frees its handle when the owner ends. No globals, no
// locks; an owner belongs to one thread at a time. Sockets are not owned here: they are opened and
// closed through the socket accounting of runtime/sockets.h.
#pragma once

#include <openssl/types.h>

#include <cstdio>
#include <memory>
#include <utility>

// Closes the file with fclose (a unique_ptr never hands its deleter a null handle).
struct FileCloser {
    void operator()(FILE* pFile) const noexcept;
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// The same, except that stdin, stdout and stderr are left open: an owner handed a standard stream only
// borrows it (CAutoFile).
struct FileCloserKeepStd {
    void operator()(FILE* pFile) const noexcept;
};
using UniqueFileKeepStd = std::unique_ptr<FILE, FileCloserKeepStd>;

// A file descriptor, closed when the owner ends; -1 means none. Move-only.
class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) noexcept : fd_(fd) {}
    ~CUniqueFd() { Close(); }
    CUniqueFd(CUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return fd_; }

    // Closes now and leaves the owner empty. True when a descriptor was open and close() succeeded; a
    // caller that wrote to the file checks it, since close() may be the first call to report a failed
    // write.
    bool Close() noexcept;

private:
    int fd_ = -1;
};

// Frees an OpenSSL big-number scratch context.
struct BnCtxFree {
    void operator()(BN_CTX* pCtx) const noexcept;
};
using UniqueBnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
