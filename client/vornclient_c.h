/*
 * C interface to libvornclient, for programs and language bindings that cannot use
 * the C++ classes. One opaque handle per command block; the handle serialises
 * requests with the same client lock as the C++ library (see vornclient.h).
 *
 *   vorn_client *c = vorn_open(-1, -1);          // key from VORN_SHM_KEY or 1330
 *   vorn_params p; vorn_params_init(&p); p.param = 1;
 *   vorn_reply r;
 *   int e = vorn_exec(c, 0x10, &p, &r);          // 0: the daemon answered
 *   if (e == 0) printf("%s\n", vorn_result_name(r.ret));
 *   else        printf("%s\n", vorn_error_text(e));
 *   vorn_close(c);
 *
 * ABI promise: within one soname (libvornclient.so.1) functions are only added, never
 * removed or changed, and the structs below keep their layout (new fields come as new
 * structs and functions), so a program built against an older 1.x runs with any newer. A
 * change that breaks this raises the soname (client/CMakeLists.txt). The C++ classes
 * of vornclient.h carry no such promise: rebuild C++ programs with each release.
 */
#ifndef VORN_CLIENT_VORNCLIENT_C_H
#define VORN_CLIENT_VORNCLIENT_C_H

#include <stdint.h>

#include "core/vornshm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_client vorn_client;

/* Values of vorn_exec and vorn_reply.error: 0 when the daemon ran the command
 * (its result code is then in ret), otherwise why there is no result. */
enum {
    VORN_E_NONE = 0,
    VORN_E_NO_BLOCK = 1,
    VORN_E_NOT_RUNNING = 2,
    VORN_E_NOT_ANSWERING = 3,
    VORN_E_BUSY = 4,
    VORN_E_LOCKED = 5,
    VORN_E_TIMED_OUT = 6,
    VORN_E_REFUSED = 7,
    VORN_E_WITHDRAWN = 8,
    VORN_E_BAD_INPUT = 9,
    VORN_E_SYSTEM = 10
};

/* Which optional fields of vorn_params are written into the block. */
#define VORN_SET_SERIALNO 0x01u
#define VORN_SET_APPTAG 0x02u
#define VORN_SET_APPGEN 0x04u

typedef struct vorn_params {
    uint32_t param;
    uint8_t rfidparam[8];
    uint16_t imgx, imgy, imgw, imgh;
    uint32_t set; /* VORN_SET_* bits */
    uint32_t serialno;
    uint8_t apptag[8];
    uint16_t appgen;
    const uint8_t *carddata; /* VORN_CARDDATA_SIZE bytes, or NULL to leave the block's */
    const uint8_t *image;    /* VORN_IMAGE_SIZE bytes, or NULL to leave the block's */
} vorn_params;

typedef struct vorn_reply {
    int error; /* VORN_E_* */
    uint8_t ret, retsub;
    uint8_t rps1, rps2, rps3, statflag;
    uint16_t errcnt[4];
    uint8_t reqinfo1, reqinfo2;
    uint16_t reqinfo3;
    uint32_t serialno, cardconf;
    uint16_t counta, countb, countc, countd;
    uint32_t rfidvalue;
    uint8_t apptag[8];
    uint16_t progress, blockptr, appgen;
    uint8_t reslen;
    uint8_t resdata[VORN_RESDATA_SIZE];
    uint8_t carddata[VORN_CARDDATA_SIZE];
} vorn_reply;

/* key < 0: VORN_SHM_KEY or 1330; timeout_ms < 0: each command's default.
 * Returns NULL only when out of memory; a missing daemon shows on vorn_exec. */
vorn_client *vorn_open(int key, int timeout_ms);
void vorn_close(vorn_client *c);

void vorn_params_init(vorn_params *p);

/* Runs one command and waits for it. p may be NULL (all parameters 0). */
int vorn_exec(vorn_client *c, uint8_t cmd, const vorn_params *p, vorn_reply *out);

/* Safe to call from a signal handler or another thread. */
void vorn_cancel(vorn_client *c);

/* The library's release, as "1.0.0"; never NULL. */
const char *vorn_version(void);

/* Names and texts; never NULL. */
const char *vorn_result_name(int code);
const char *vorn_result_text(int code);
const char *vorn_error_name(int error);
const char *vorn_error_text(int error);
const char *vorn_command_name(int cmd); /* NULL for a code the daemon does not know */

#ifdef __cplusplus
}
#endif

#endif
