// Digests over libcrypto's EVP interface (the low-level calls are deprecated in OpenSSL 3).
// MD5: the caller owns a context of vqMD5StateSize() bytes; it holds the EVP context between
// Init and Final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes of caller memory a context needs.
int vqMD5StateSize(void);
// 0, or -1 when libcrypto cannot make a digest context (nothing is then held).
int vqMD5Init(void *state);
// 0, or -1; the context stays held until vqMD5Final.
int vqMD5Update(void *state, const void *data, size_t length);
// Writes the 16-byte digest and releases the EVP context, whatever happened before: 0, or -1
// (digest then unset).
int vqMD5Final(void *state, uint8_t digest[16]);

// Digests of a kind, over libcrypto's EVP interface. Kind 1 is SHA-256; other kinds are not
// made. A digest is created once and may run init, updates and final again and again.
struct vqDigest;
// NULL for an unknown kind or when libcrypto cannot make a context.
vqDigest *vqNewDigest(int kind);
void vqDeleteDigest(vqDigest *digest); // accepts NULL
// 0, or -1.
int vqDigestInit(vqDigest *digest);
int vqDigestUpdate(vqDigest *digest, const void *data, size_t length);
// Writes vqDigestDigestSize() bytes at out: 0, or -1.
int vqDigestFinal(vqDigest *digest, uint8_t *out);
// Bytes of the digest's result (32 for SHA-256), 0 for NULL.
int vqDigestDigestSize(const vqDigest *digest);

// ---- seam for tests (hidden) ----
// While sink is set, every update of every digest appends the bytes it was fed to *sink.
void vqDigestTestRecord(std::string *sink);
