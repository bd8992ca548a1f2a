// The RFC 1321 MD5 interface, taken from libmd. The tag key derivation uses it
// through this one header so the provider can be swapped in one place.
#ifndef VORN_ACKEY_MD5_H
#define VORN_ACKEY_MD5_H

#include <cstddef>
#include <cstdint>

// One-shot MD5 of len bytes into digest[16].
void ackey_md5(const unsigned char* data, size_t len, unsigned char digest[16]);

#endif
