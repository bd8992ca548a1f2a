/*
 * Runs libmd's init, update and final steps over the buffer into digest.
 */
#include "rfid/ackey_md5.h"

#include <sys/types.h>

#include <md5.h>

void ackey_md5(const unsigned char* data, size_t len, unsigned char digest[16]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}
