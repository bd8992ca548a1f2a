/*
 * C interface to libvornclient, for programs and language bindings that cannot use
 * the C++ classes. One opaque handle per command block; the handle serialises
 * requests with the same client lock as the C++ library (see vornclient.h).
 *
 *   vorn_client *c = vorn_open(-1, -1);          // key from VORN_SHM_KEY or 1330
 *   vorn_params p; vorn_params_init(&p); p.param = 1;
 *   vorn_reply r;
 *   int e = vorn_exec(c, CMD_PRT_INIT, &p, &r);  // 0: the daemon answered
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

#include <stddef.h>
#include <stdint.h>

#include "contract/vornshm.h"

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
    VORN_E_SYSTEM = 10,
    VORN_E_UNIT_LOST = 11,
    VORN_E_DAEMON_GONE = 12,
    VORN_E_PARTIAL_READ = 13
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
    const uint8_t* carddata; /* VORN_CARDDATA_SIZE bytes, or NULL to leave the block's */
    const uint8_t* image;    /* VORN_IMAGE_SIZE bytes, or NULL to leave the block's */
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
vorn_client* vorn_open(int key, int timeout_ms);
void vorn_close(vorn_client* c);

void vorn_params_init(vorn_params* p);

/* Runs one command and waits for it. p may be NULL (all parameters 0). */
int vorn_exec(vorn_client* c, uint8_t cmd, const vorn_params* p, vorn_reply* out);

/* Safe to call from a signal handler or another thread. The request stays
 * cancelled (later requests end VORN_E_WITHDRAWN) until vorn_reset_cancel(). */
void vorn_cancel(vorn_client* c);
void vorn_reset_cancel(vorn_client* c);

/* Progress of the running request, reported from inside the waiting call (on its
 * thread) whenever it changes: image transfer 0..256, the page of a card read. */
typedef struct vorn_progress {
    uint8_t cmd;
    uint8_t started; /* 1 once the daemon runs the command */
    uint16_t progress;
    uint8_t retsub;
} vorn_progress;
typedef void (*vorn_progress_fn)(const vorn_progress* p, void* user);
/* fn NULL: no reports. */
void vorn_set_progress(vorn_client* c, vorn_progress_fn fn, void* user);

/* The sizes this library was built with, for bindings that lay the structs out
 * themselves: they take the array sizes from here and check the struct sizes. */
typedef struct vorn_sizes {
    size_t params, reply;     /* sizeof(vorn_params), sizeof(vorn_reply) */
    size_t resdata, carddata; /* VORN_RESDATA_SIZE, VORN_CARDDATA_SIZE */
    size_t image, card;       /* VORN_IMAGE_SIZE, VORN_CARD_SIZE */
} vorn_sizes;
void vorn_get_sizes(vorn_sizes* out);

/* --- Typed calls. Each returns what vorn_exec returns and fills out like it. */
int vorn_status(vorn_client* c, vorn_reply* out);
int vorn_read_header(vorn_client* c, vorn_reply* out);
int vorn_count(vorn_client* c, unsigned index, vorn_reply* out); /* index 0..3 */
int vorn_void_card(vorn_client* c, vorn_reply* out);
/* bitmap: VORN_IMAGE_SIZE bytes, as vorn_picture_bitmap makes it. */
int vorn_print_bitmap(vorn_client* c, const uint8_t* bitmap, vorn_reply* out);

/* --- Whole cards, as dumps of VORN_CARD_SIZE bytes in card order. Each holds the
 * client lock for its whole sequence; out is the reply of the step that ended it.
 * A dump of any other size is refused (VORN_E_BAD_INPUT) before anything is sent. */
#define VORN_CARD_SIZE 2048

/* Header read and full read; dump receives the card. */
int vorn_read_dump(vorn_client* c, uint8_t* dump, vorn_reply* out);

typedef struct vorn_write_options {
    uint8_t all_blocks;     /* write every block, not only those that differ */
    uint8_t step_counter_d; /* step counter D before the write */
    uint8_t skip_verify;    /* do not read the data blocks back */
    uint8_t close_gap;      /* close a gap between counters A and B afterwards */
    uint8_t keep_gen;       /* leave the card's generation word as it is */
    uint8_t start, count;   /* data blocks to write; count 0: to the end */
} vorn_write_options;
/* Reads the card (so that only blocks that differ are written), then writes the dump.
 * w NULL: all options 0. */
int vorn_write_dump(vorn_client* c, const uint8_t* dump, size_t size, const vorn_write_options* w, vorn_reply* out);
/* Recovery after a torn write; dump NULL: the card's own content is written back. */
int vorn_recover_dump(vorn_client* c, const uint8_t* dump, size_t size, vorn_reply* out);

/* --- Pictures. Decodes PBM (or PNG when the library has it) and turns it into the
 * print bitmap (400 x 556, a pixel darker than threshold prints; threshold < 0: the
 * default). Returns 0, or VORN_E_BAD_INPUT with the reason in why (may be NULL). */
int vorn_picture_bitmap(const uint8_t* bytes, size_t size, int threshold, uint8_t* bitmap, char* why, size_t why_size);

/* How a daemon result reads: OK and WARNING mean the command did its work. */
enum { VORN_SEV_OK = 0, VORN_SEV_WARNING = 1, VORN_SEV_CANCELLED = 2, VORN_SEV_ERROR = 3 };
int vorn_result_severity(int code);

/* The library's release, as "1.0.0"; never NULL. */
const char* vorn_version(void);

/* Names and texts; never NULL. */
const char* vorn_result_name(int code);
const char* vorn_result_text(int code);
const char* vorn_error_name(int error);
const char* vorn_error_text(int error);
const char* vorn_command_name(int cmd); /* NULL for a code the daemon does not know */

#ifdef __cplusplus
}
#endif

#endif
