// Tag key derivation: the 32-bit key that selects a card is derived from its serial
// number each time (salt, MD5, digit permutation, fold); it is never stored.
#ifndef VORN_ACKEY_H
#define VORN_ACKEY_H

#include <cstdint>

constexpr uint32_t ACKEY_SALT = 0x3C6E5A17u;
constexpr const char ACKEY_PROJECT[] = "01016";
constexpr const char ACKEY_PERMUTATION[] = "5B0E93C7A1F4286D";

int hex2int(char c);
int project_hash(const char* permutation, const unsigned char* digest, unsigned char* out);
int ACKEY_CreateIcKey(uint32_t serial, const char* project, const char* permutation, uint32_t* result);

#endif
