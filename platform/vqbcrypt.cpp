// MD5 through libcrypto's EVP calls; the digest method is fetched once per process.
#include "platform/vqbcrypt.h"

#include <cstring>
#include <mutex>

#include <openssl/evp.h>

namespace {

struct md5_state {
    EVP_MD_CTX *ctx;
};

const EVP_MD *md5_method() {
    static const EVP_MD *method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { method = EVP_MD_fetch(nullptr, "MD5", nullptr); });
    return method;
}

} // namespace

int vqMD5StateSize(void) {
    return static_cast<int>(sizeof(md5_state));
}

int vqMD5Init(void *state) {
    auto *s = static_cast<md5_state *>(state);
    if (!s)
        return -1;
    s->ctx = nullptr;
    const EVP_MD *method = md5_method();
    if (!method)
        return -1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return -1;
    if (EVP_DigestInit_ex(ctx, method, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    s->ctx = ctx;
    return 0;
}

int vqMD5Update(void *state, const void *data, size_t length) {
    auto *s = static_cast<md5_state *>(state);
    if (!s || !s->ctx)
        return -1;
    return EVP_DigestUpdate(s->ctx, data, length) == 1 ? 0 : -1;
}

int vqMD5Final(void *state, uint8_t digest[16]) {
    auto *s = static_cast<md5_state *>(state);
    if (!s || !s->ctx)
        return -1;
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(s->ctx, digest, &n) == 1 && n == 16;
    EVP_MD_CTX_free(s->ctx);
    s->ctx = nullptr;
    return ok ? 0 : -1;
}
