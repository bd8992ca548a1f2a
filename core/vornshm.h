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

#define VORNSHM_KEY 1330
#define VORNSHM_SIZE 30356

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

#define VORN_RESDATA_SIZE 254
#define VORN_CARDDATA_SIZE 1968
#define VORN_IMAGE_WIDTH 400
#define VORN_IMAGE_HEIGHT 556
#define VORN_IMAGE_STRIDE 50
#define VORN_IMAGE_SIZE (VORN_IMAGE_STRIDE * VORN_IMAGE_HEIGHT)

/* Command codes a client puts in `cmd`. */
enum VORNCMD {
    CMD_PRT_INIT = 0x10,
    CMD_PRT_STATUS = 0x11,
    CMD_PRT_INSERT = 0x12,
    CMD_PRT_CANCEL = 0x13,
    CMD_PRT_CONFIG = 0x14,
    CMD_PRT_IMAGE = 0x15,
    CMD_PRT_PARTIMAGE = 0x16,
    CMD_PRT_EJECT = 0x17,
    CMD_PRT_CLEAN = 0x18,
    CMD_PRT_FEED = 0x19,
    CMD_PRT_OPEN = 0x1A,
    CMD_PRT_CLOSE = 0x1B,
    CMD_PRT_ADJUST = 0x1C,
    CMD_PRT_CLEANSTOCKER = 0x1D,
    CMD_PRT_VERSION = 0x1E,
    CMD_EXIT = 0x1F,
    CMD_RFID_REQ = 0x40,
    CMD_RFID_SEL = 0x41,
    CMD_RFID_READ = 0x42,
    CMD_RFID_WRITE = 0x43,
    CMD_RFID_PTMV = 0x44,
    CMD_RFID_PTST = 0x45,
    CMD_RFID_HALT = 0x46,
    CMD_RFID_COUNT = 0x47,
    CMD_RFID_CARRIER_ON = 0x48,
    CMD_RFID_CARRIER_OFF = 0x49,
    CMD_RFID_RESET = 0x4A,
    CMD_RFID_STAT = 0x4B,
    ATOM_WAITINSERTANDHOLD = 0x80,
    ATOM_ADJUSTSEQALL = 0x81,
    ATOM_READHEADER = 0x82,
    ATOM_READALL = 0x83,
    ATOM_READSELECT = 0x84,
    ATOM_WRITEALL = 0x85,
    ATOM_RECOVERCARD = 0x86,
    ATOM_VOIDCARD = 0x87,
    ATOM_RECOVERCOUNTER = 0x88,
    ATOM_INHERITCARD = 0x89,
    ATOM_EJECTANDCLOSE = 0x8A,
    ATOM_MAINTENANCE = 0x8B,
    ATOM_FEEDNEW = 0x8C,
    ATOM_CREATEINTERIM = 0x8D,
};

#pragma pack(push, 1)
typedef struct VORNSHM {
    uint8_t cmd;           /*     0 */
    uint8_t ret;           /*     1 */
    uint8_t retsub;        /*     2 */
    uint8_t ctrl;          /*     3 */
    uint32_t param;        /*     4 */
    uint8_t rps1;          /*     8 */
    uint8_t rps2;          /*     9 */
    uint8_t rps3;          /*    10 */
    uint8_t statflag;      /*    11 */
    uint16_t errcnt1;      /*    12 */
    uint16_t errcnt2;      /*    14 */
    uint16_t errcnt3;      /*    16 */
    uint16_t errcnt4;      /*    18 */
    uint8_t reqinfo1;      /*    20 */
    uint8_t reqinfo2;      /*    21 */
    uint16_t reqinfo3;     /*    22 */
    uint32_t serialno;     /*    24 */
    uint32_t cardconf;     /*    28 */
    uint16_t counta;       /*    32 */
    uint16_t countb;       /*    34 */
    uint16_t countc;       /*    36 */
    uint16_t countd;       /*    38 */
    uint32_t rfidvalue;    /*    40 */
    uint8_t apptag[8];     /*    44 */
    uint16_t progress;     /*    52 */
    uint16_t blockptr;     /*    54 */
    uint16_t seqno;        /*    56 */
    uint16_t appgen;       /*    58 */
    uint16_t imgx;         /*    60 */
    uint16_t imgy;         /*    62 */
    uint16_t imgw;         /*    64 */
    uint16_t imgh;         /*    66 */
    uint8_t reserved1;     /*    68 */
    uint8_t rfidparam[8];  /*    69 */
    uint8_t reserved2[55]; /*    77 */
    uint8_t reslen;        /*   132 */
    uint8_t resdata[VORN_RESDATA_SIZE];    /*   133 */
    uint8_t carddata[VORN_CARDDATA_SIZE];  /*   387 */
    uint8_t image[VORN_IMAGE_SIZE];        /*  2355 */
    uint8_t reserved3[201];                /* 30155 */
} VORNSHM;
#pragma pack(pop)

#ifdef __cplusplus
#define VORN_STATIC_ASSERT static_assert
#else
#define VORN_STATIC_ASSERT _Static_assert
#endif

#define VORN_AT(field, off) \
    VORN_STATIC_ASSERT(offsetof(VORNSHM, field) == (off), "VORNSHM." #field " offset")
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
