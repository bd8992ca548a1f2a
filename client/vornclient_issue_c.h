/*
 * C interface to the issuing of one card (card_issue.h): feed and classify, interim
 * mark, verified write, read-back compare, print, eject, under one client lock.
 *
 *   vorn_issue_input in; vorn_issue_input_init(&in);
 *   in.carddata = data;                           // VORN_CARDDATA_SIZE bytes
 *   memcpy(in.apptag, "HLD00042", 8); in.appgen = 1;
 *   vorn_issue_policy pol; vorn_issue_policy_init(&pol);
 *   // or, from holder fields (the rule vornctl and the station use):
 *   //   uint8_t data[VORN_CARDDATA_SIZE];
 *   //   vorn_issue_input_holder(&in, data, tag, 8, 1, record, reclen, why, sizeof why);
 *   vorn_issue_result res;
 *   if (vorn_issue(c, &in, &pol, NULL, NULL, &res) == VORN_ISSUED) ...
 *   else printf("%s\n", res.reason);
 */
#ifndef VORN_CLIENT_VORNCLIENT_ISSUE_C_H
#define VORN_CLIENT_VORNCLIENT_ISSUE_C_H

#include <stddef.h>
#include <stdint.h>

#include "client/vornclient_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Verdicts, returned by vorn_issue and kept in vorn_issue_result.verdict. */
enum { VORN_ISSUED = 0, VORN_ISSUE_FAILED = 1, VORN_ISSUE_CANCELLED = 2, VORN_ISSUE_BAD_INPUT = -1 };

/* Card classes, as bits of vorn_issue_policy.allowed_classes. */
enum {
    VORN_CLASS_UNKNOWN = 0,
    VORN_CLASS_BLANK = 1,
    VORN_CLASS_INTERIM = 2,
    VORN_CLASS_ISSUED = 3,
    VORN_CLASS_VOID = 4,
    VORN_CLASS_UNFINISHED = 5,
    VORN_CLASS_INCONSISTENT = 6
};
#define VORN_CLASS_BIT(c) (1u << (c))

typedef struct vorn_issue_policy {
    uint32_t allowed_classes; /* VORN_CLASS_BIT of each class; default blank and interim */
    int verify;               /* daemon verify and read-back compare; default 1 */
    int print_first;          /* print before the card is encoded; default 0 */
    int max_refused;          /* refused cards before the job fails */
    int hopper_wait_ms;       /* how long an empty hopper is waited for */
} vorn_issue_policy;

typedef struct vorn_issue_input {
    const uint8_t* carddata; /* VORN_CARDDATA_SIZE bytes; required */
    uint8_t apptag[8];
    uint16_t appgen;
    const uint8_t* image; /* VORN_IMAGE_SIZE bytes, or NULL: nothing printed */
    int has_window;       /* print only the window imgx, imgy, imgw, imgh */
    uint16_t imgx, imgy, imgw, imgh;
    uint32_t window_param;
} vorn_issue_input;

#define VORN_ISSUE_MAX_STEPS 32
#define VORN_ISSUE_REASON_SIZE 160

typedef struct vorn_issue_step {
    int step;  /* vorn_issue_step_name() */
    int error; /* VORN_E_* */
    uint8_t ret, retsub;
    uint32_t ms;
} vorn_issue_step;

typedef struct vorn_issue_result {
    int verdict;
    int class_before; /* VORN_CLASS_* */
    int card_state;   /* vorn_issue_card_state_name() */
    uint32_t serialno;
    uint16_t counta, countb, countc, countd;
    int first_bad_block; /* -1 unless a read-back differed */
    int refused;
    uint32_t total_ms;
    int nsteps; /* steps kept; the first VORN_ISSUE_MAX_STEPS */
    vorn_issue_step steps[VORN_ISSUE_MAX_STEPS];
    char reason[VORN_ISSUE_REASON_SIZE];
} vorn_issue_result;

/* Called before each step (finished 0) and after it (finished 1). */
typedef void (*vorn_issue_callback)(void* user, int step, int finished, uint32_t serialno, const char* note);

void vorn_issue_input_init(vorn_issue_input* in);

/* Sets the content of in from a holder's fields: tag (taglen bytes, at most 8; the rest
 * of the application block 0) and the generation word gen (0 to 65535); record (reclen
 * bytes, at most VORN_CARDDATA_SIZE) at the start of carddata, the caller's buffer of
 * VORN_CARDDATA_SIZE bytes, and 0x00 after it. in->carddata then points at carddata.
 * Returns 0, or VORN_ISSUE_BAD_INPUT with the reason in why (why_size bytes, may be
 * NULL) and in and carddata unchanged. */
int vorn_issue_input_holder(vorn_issue_input* in, uint8_t* carddata, const uint8_t* tag, size_t taglen, uint32_t gen,
                            const uint8_t* record, size_t reclen, char* why, size_t why_size);
void vorn_issue_policy_init(vorn_issue_policy* p);

/* Runs the job; vorn_cancel() from another thread or a signal handler stops it.
 * policy and cb may be NULL. Returns the verdict, or VORN_ISSUE_BAD_INPUT. */
int vorn_issue(vorn_client* c, const vorn_issue_input* in, const vorn_issue_policy* policy, vorn_issue_callback cb,
               void* user, vorn_issue_result* out);

const char* vorn_issue_step_name(int step);
const char* vorn_issue_class_name(int cls);
const char* vorn_issue_card_state_name(int state);

#ifdef __cplusplus
}
#endif

#endif
