/*
 * Releases C handles for their owners; only CUniqueFd::Close reports the outcome.
 */
#include "runtime/handles.h"

#include <openssl/bn.h>
#include <unistd.h>

void FileCloser::operator()(FILE* pFile) const noexcept {
    std::fclose(pFile);
}

void FileCloserKeepStd::operator()(FILE* pFile) const noexcept {
    if (pFile != stdin && pFile != stdout && pFile != stderr) std::fclose(pFile);
}

bool CUniqueFd::Close() noexcept {
    if (fd_ < 0) return false;
    // Emptied before close(), so a failed close is not repeated on a number the system may have
    // reused.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
}

void BnCtxFree::operator()(BN_CTX* pCtx) const noexcept {
    BN_CTX_free(pCtx);
}
