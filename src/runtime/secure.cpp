/*
 * Wipes through OpenSSL; a null pointer or zero length does nothing.
 */
#include "runtime/secure.h"

#include <openssl/crypto.h>

void WipeMemory(void* p, size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}
