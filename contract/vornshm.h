/*
 * The command block shared between vorndaemon and its clients (System V shared
 * memory). It is a wire format between separately built processes, so every field
 * has a fixed width and a fixed offset, checked below on every build, i386 and
 * x86_64 alike. Multi-byte numbers are in host byte order. C and C++ both include it.
 */
#ifndef VORN_VORNSHM_H
#define VORN_VORNSHM_H

#include <stddef.h>
#include <stdint.h>

#include "contract/vorn_commands.h"
#include "contract/vorn_results.h"

#define VORNSHM_KEY 1330
#define VORNSHM_SIZE 30356

/* What a daemon started with no arguments uses, and where its clients look. */
#define VORN_DEFAULT_DEVICE "/dev/tts/1"
#define VORN_DEFAULT_PID_FILE "/tmp/vornd.pid"
/* The client lock of a block: VORN_LOCK_FILE_PREFIX <key> VORN_LOCK_FILE_SUFFIX. */
#define VORN_LOCK_FILE_PREFIX "/tmp/vornd.client."
#define VORN_LOCK_FILE_SUFFIX ".lock"

/* ctrl bits */
#define VORN_CTRL_CANCEL 0x01u /* client asks the running command to stop */
#define VORN_CTRL_HOLD 0x40u   /* client is still filling in the request */
#define VORN_CTRL_BUSY 0x80u   /* daemon is running a command */

/* statflag bits */
#define VORN_STAT_ALIVE 0x01u
#define VORN_STAT_EMPTY 0x02u
#define VORN_STAT_INSERTED 0x04u

/* blockptr: the reader's block pointer is not known and must be re-established */
#define VORN_BLOCKPTR_UNKNOWN 0xFFFFu

/* param of ATOM_WRITEALL: option bits, the first data block in bits 8-15 and the
 * number of data blocks in bits 16-23 (0: to the end of the card). */
#define VORN_WRITE_ALL_BLOCKS 0x01u /* every block of the range on the first pass */
#define VORN_WRITE_STEP_D 0x02u     /* step counter D before the write */
#define VORN_WRITE_NO_VERIFY 0x04u  /* do not read the data back */
#define VORN_WRITE_CLOSE_GAP 0x08u  /* afterwards close a gap between counters A and B */
#define VORN_WRITE_CLIENT_GEN 0x10u /* write appgen as the generation word */
#define VORN_WRITE_START_SHIFT 8
#define VORN_WRITE_COUNT_SHIFT 16
#define VORN_WRITE_FIELD_MASK 0xFFu

#define VORN_RESDATA_SIZE 254
#define VORN_CARDDATA_SIZE 1968
#define VORN_IMAGE_WIDTH 400
#define VORN_IMAGE_HEIGHT 556
#define VORN_IMAGE_STRIDE 50
#define VORN_IMAGE_SIZE (VORN_IMAGE_STRIDE * VORN_IMAGE_HEIGHT)

#pragma pack(push, 1)
typedef struct VORNSHM {
    uint8_t cmd;                          /*     0 */
    uint8_t ret;                          /*     1 */
    uint8_t retsub;                       /*     2 */
    uint8_t ctrl;                         /*     3 */
    uint32_t param;                       /*     4 */
    uint8_t rps1;                         /*     8 */
    uint8_t rps2;                         /*     9 */
    uint8_t rps3;                         /*    10 */
    uint8_t statflag;                     /*    11 */
    uint16_t errcnt1;                     /*    12 */
    uint16_t errcnt2;                     /*    14 */
    uint16_t errcnt3;                     /*    16 */
    uint16_t errcnt4;                     /*    18 */
    uint8_t reqinfo1;                     /*    20 */
    uint8_t reqinfo2;                     /*    21 */
    uint16_t reqinfo3;                    /*    22 */
    uint32_t serialno;                    /*    24 */
    uint32_t cardconf;                    /*    28 */
    uint16_t counta;                      /*    32 */
    uint16_t countb;                      /*    34 */
    uint16_t countc;                      /*    36 */
    uint16_t countd;                      /*    38 */
    uint32_t rfidvalue;                   /*    40 */
    uint8_t apptag[8];                    /*    44 */
    uint16_t progress;                    /*    52 */
    uint16_t blockptr;                    /*    54 */
    uint16_t seqno;                       /*    56 */
    uint16_t appgen;                      /*    58 */
    uint16_t imgx;                        /*    60 */
    uint16_t imgy;                        /*    62 */
    uint16_t imgw;                        /*    64 */
    uint16_t imgh;                        /*    66 */
    uint8_t reserved1;                    /*    68 */
    uint8_t rfidparam[8];                 /*    69 */
    uint8_t reserved2[55];                /*    77 */
    uint8_t reslen;                       /*   132 */
    uint8_t resdata[VORN_RESDATA_SIZE];   /*   133 */
    uint8_t carddata[VORN_CARDDATA_SIZE]; /*   387 */
    uint8_t image[VORN_IMAGE_SIZE];       /*  2355 */
    uint8_t reserved3[201];               /* 30155 */
} VORNSHM;
#pragma pack(pop)

#ifdef __cplusplus
#define VORN_STATIC_ASSERT static_assert
#else
#define VORN_STATIC_ASSERT _Static_assert
#endif

#define VORN_AT(field, off) VORN_STATIC_ASSERT(offsetof(VORNSHM, field) == (off), "VORNSHM." #field " offset")
VORN_AT(cmd, 0);
VORN_AT(ret, 1);
VORN_AT(retsub, 2);
VORN_AT(ctrl, 3);
VORN_AT(param, 4);
VORN_AT(rps1, 8);
VORN_AT(rps2, 9);
VORN_AT(rps3, 10);
VORN_AT(statflag, 11);
VORN_AT(errcnt1, 12);
VORN_AT(errcnt2, 14);
VORN_AT(errcnt3, 16);
VORN_AT(errcnt4, 18);
VORN_AT(reqinfo1, 20);
VORN_AT(reqinfo2, 21);
VORN_AT(reqinfo3, 22);
VORN_AT(serialno, 24);
VORN_AT(cardconf, 28);
VORN_AT(counta, 32);
VORN_AT(countb, 34);
VORN_AT(countc, 36);
VORN_AT(countd, 38);
VORN_AT(rfidvalue, 40);
VORN_AT(apptag, 44);
VORN_AT(progress, 52);
VORN_AT(blockptr, 54);
VORN_AT(seqno, 56);
VORN_AT(appgen, 58);
VORN_AT(imgx, 60);
VORN_AT(imgy, 62);
VORN_AT(imgw, 64);
VORN_AT(imgh, 66);
VORN_AT(reserved1, 68);
VORN_AT(rfidparam, 69);
VORN_AT(reserved2, 77);
VORN_AT(reslen, 132);
VORN_AT(resdata, 133);
VORN_AT(carddata, 387);
VORN_AT(image, 2355);
VORN_AT(reserved3, 30155);
VORN_STATIC_ASSERT(sizeof(VORNSHM) == VORNSHM_SIZE, "VORNSHM size");
#undef VORN_AT

#endif /* VORN_VORNSHM_H */
