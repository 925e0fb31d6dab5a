// MD5 and the digests of a kind through libcrypto's EVP calls; each method is fetched once
// per process.
#include "platform/vqbcrypt.h"

#include <cstring>
#include <atomic>
#include <mutex>
#include <new>

#include <openssl/evp.h>

namespace {

// Computes MD5 over a state block supplied by the caller, and SHA-256 through an allocated
// vqDigest. vqMD5Init borrows the thread's kept context or makes a new one, and vqMD5Final hands
// it back or frees it, so both have to run on the same thread and a successful Init needs its
// Final. A vqDigest owns its context from vqNewDigest to vqDeleteDigest and needs vqDigestInit
// before data.
struct md5_state {
    EVP_MD_CTX *ctx;
    bool cached; // the thread's kept context
};

const EVP_MD *md5_method() {
    static const EVP_MD *method = nullptr;
    static std::once_flag once;
    // A failed fetch is not retried: the flag is spent, and every later call returns the same
    // null.
    std::call_once(once, [] { method = EVP_MD_fetch(nullptr, "MD5", nullptr); });
    return method;
}

const EVP_MD *sha256_method() {
    static const EVP_MD *method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { method = EVP_MD_fetch(nullptr, "SHA256", nullptr); });
    return method;
}

std::atomic<std::string *> record_sink{nullptr};

// One digest context per thread, kept between digests: making and freeing one per key
// costs more than the digest of a few words. A second context open on the same thread at
// the same time gets one of its own.
struct cached_ctx {
    EVP_MD_CTX *ctx = nullptr;
    bool busy = false;
    ~cached_ctx() { EVP_MD_CTX_free(ctx); }
};
thread_local cached_ctx t_cache;

} // namespace

int vqMD5Init(void *state) {
    auto *s = static_cast<md5_state *>(state);
    if (!s)
        return -1;
    s->ctx = nullptr;
    s->cached = false;
    const EVP_MD *method = md5_method();
    if (!method)
        return -1;
    EVP_MD_CTX *ctx = nullptr;
    if (!t_cache.busy) {
        if (!t_cache.ctx)
            t_cache.ctx = EVP_MD_CTX_new();
        ctx = t_cache.ctx;
        s->cached = ctx != nullptr;
    }
    if (!ctx)
        ctx = EVP_MD_CTX_new();
    if (!ctx)
        return -1;
    if (EVP_DigestInit_ex(ctx, method, nullptr) != 1) {
        // The kept context stays with the thread for the next try; only one made for this call is
        // freed.
        if (!s->cached)
            EVP_MD_CTX_free(ctx);
        s->cached = false;
        return -1;
    }
    // Marked busy only after the start succeeded, so a failed Init leaves the kept context
    // available.
    if (s->cached)
        t_cache.busy = true;
    s->ctx = ctx;
    return 0;
}

int vqMD5StateSize(void) {
    // The caller provides the memory for the state, so it needs this size without seeing the type.
    return static_cast<int>(sizeof(md5_state));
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
    if (s->cached)
        t_cache.busy = false;
    else
        EVP_MD_CTX_free(s->ctx);
    // Clearing the pointer makes a further Update or Final return -1 until the next Init.
    s->ctx = nullptr;
    s->cached = false;
    return ok ? 0 : -1;
}

struct vqDigest {
    EVP_MD_CTX *ctx;
    const EVP_MD *method;
};

vqDigest *vqNewDigest(int kind) {
    // Kind 1 is SHA-256; any other kind yields no digest.
    const EVP_MD *method = kind == 1 ? sha256_method() : nullptr;
    if (!method)
        return nullptr;
    auto *d = new (std::nothrow) vqDigest{EVP_MD_CTX_new(), method};
    if (d && !d->ctx) {
        delete d;
        d = nullptr;
    }
    return d;
}

void vqDeleteDigest(vqDigest *digest) {
    if (!digest)
        return;
    EVP_MD_CTX_free(digest->ctx);
    delete digest;
}

int vqDigestInit(vqDigest *digest) {
    if (!digest)
        return -1;
    return EVP_DigestInit_ex(digest->ctx, digest->method, nullptr) == 1 ? 0 : -1;
}

int vqDigestUpdate(vqDigest *digest, const void *data, size_t length) {
    if (!digest || (!data && length))
        return -1;
    // The sink receives the bytes before they are hashed, so it grows even if the update then
    // fails. The MD5 calls do not record.
    if (std::string *sink = record_sink.load(std::memory_order_relaxed))
        sink->append(static_cast<const char *>(data), length);
    return EVP_DigestUpdate(digest->ctx, data, length) == 1 ? 0 : -1;
}

int vqDigestFinal(vqDigest *digest, uint8_t *out) {
    if (!digest || !out)
        return -1;
    unsigned int n = 0;
    // The caller's buffer must hold the method's full size, 32 bytes for SHA-256, as no length is
    // passed in.
    return EVP_DigestFinal_ex(digest->ctx, out, &n) == 1 &&
                   static_cast<int>(n) == EVP_MD_get_size(digest->method)
               ? 0
               : -1;
}

int vqDigestDigestSize(const vqDigest *digest) {
    return digest ? EVP_MD_get_size(digest->method) : 0;
}

void vqDigestTestRecord(std::string *sink) {
    // The string stays the caller's and must outlive its use here; a null sink stops the
    // recording.
    record_sink.store(sink, std::memory_order_relaxed);
}
