// MD5 digests over libcrypto's EVP interface (the low-level MD5 calls are deprecated in
// OpenSSL 3). The caller owns a context of vqMD5StateSize() bytes; it holds the EVP context
// between Init and Final.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of caller memory a context needs.
int vqMD5StateSize(void);
// 0, or -1 when libcrypto cannot make a digest context (nothing is then held).
int vqMD5Init(void *state);
// 0, or -1; the context stays held until vqMD5Final.
int vqMD5Update(void *state, const void *data, size_t length);
// Writes the 16-byte digest and releases the EVP context, whatever happened before: 0, or -1
// (digest then unset).
int vqMD5Final(void *state, uint8_t digest[16]);
