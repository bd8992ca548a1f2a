/*
 * The result list: every code the daemon leaves in VORNSHM::ret, once. Each row is
 *   X(constant, code, name, text, severity)
 * The daemon sets the constants only; the client library builds its table of names
 * (upper case, stable for scripts), one-line texts and severities from the same rows
 * (severity: Ok and Warning mean the command did its work). C and C++ both include it.
 */
#ifndef VORN_RESULTS_H
#define VORN_RESULTS_H

#include <stdint.h>

#define VORN_RESULT_LIST(X)                                                                                          \
    X(RET_OK, 0x00, "OK", "done", Ok)                                                                                \
    X(RET_BUSY, 0x01, "UNIT_WORKING", "unit still working (status 0/3)", Warning)                                    \
    X(RET_STATUS_4, 0x02, "UNIT_STATUS_0_4", "unit status class 0, detail 4", Ok)                                    \
    X(RET_STATUS_5, 0x03, "UNIT_STATUS_0_5", "unit status class 0, detail 5", Ok)                                    \
    X(RET_BLANK, 0x04, "CARD_BLANK", "the card is blank", Ok)                                                        \
    X(RET_INTERIM, 0x05, "CARD_INTERIM", "the card is interim", Ok)                                                  \
    X(RET_READING, 0x06, "READING", "card page reading started", Ok)                                                 \
    X(RET_STOPPED, 0x07, "STOPPED", "sequence stopped (cancel or time limit), unit put back", Cancelled)             \
    X(RET_NOANSWER, 0x80, "NO_ANSWER", "the unit did not take the frame or did not answer", Error)                   \
    X(RET_CLASS_3, 0x81, "UNIT_CLASS_3", "unit status class 3", Error)                                               \
    X(RET_CLASS_5, 0x82, "UNIT_CLASS_5", "unit status class 5", Error)                                               \
    X(RET_CLASS_60, 0x83, "UNIT_CLASS_60", "unit status class 0x60, or the final close failed", Error)               \
    X(RET_CLASS_A, 0x84, "UNIT_CLASS_A", "unit status class a", Error)                                               \
    X(RET_CLASS_B, 0x85, "UNIT_CLASS_B", "unit status class b", Error)                                               \
    X(RET_DETAIL_2, 0x86, "UNIT_STATUS_0_2", "unit status class 0, detail 2", Error)                                 \
    X(RET_NOREADERDATA, 0x87, "READER_NO_DATA", "the unit answered the reader frame without reader data", Error)     \
    X(RET_RW_1A, 0x88, "READER_1A", "reader answered 0x1A (detail in retsub)", Error)                                \
    X(RET_RW_3A, 0x89, "READER_3A", "reader answered 0x3A (detail in retsub)", Error)                                \
    X(RET_RW_2A, 0x8A, "READER_2A", "reader answered 0x2A (detail in retsub)", Error)                                \
    X(RET_RW_4A, 0x8B, "READER_4A", "reader answered 0x4A (detail in retsub)", Error)                                \
    X(RET_RW_5A, 0x8C, "READER_5A", "reader answered 0x5A (detail in retsub)", Error)                                \
    X(RET_RW_CB, 0x8D, "READER_CB", "reader answered 0xCB (detail in retsub)", Error)                                \
    X(RET_OTHERCARD, 0x8E, "OTHER_CARD", "another card is at the antenna than the one read before", Error)           \
    X(RET_VERIFY, 0x8F, "VERIFY_FAILED", "the card does not hold what was written", Error)                           \
    X(RET_BADHEADER, 0x90, "BAD_HEADER", "issuer block or card header not accepted", Error)                          \
    X(RET_VOID, 0x91, "CARD_VOID", "the card is void, or voiding failed", Warning)                                   \
    X(RET_UNFINISHED, 0x92, "UNFINISHED_WRITE", "counter A below counter B: a card write did not complete", Warning) \
    X(RET_PENDING, 0x93, "PENDING", "request submitted, no result yet", Error)                                       \
    X(RET_COUNTERS, 0x94, "BAD_COUNTERS", "counter A above counter B, or a needed counter is 0", Error)              \
    X(RET_CANCELLED, 0x95, "CANCELLED", "stopped by the client's cancel request", Cancelled)                         \
    X(RET_UNKNOWN, 0xFF, "UNSUPPORTED", "command not supported, or unit status outside the tables", Error)

/*
 * RET_PENDING is written by the client into `ret` just before it submits, so that a
 * stale 0xFF from an earlier status query cannot be taken for a refusal. The daemon
 * never sets it.
 */
#define VORN_RESULT_ENUM_ROW(constant, code, name, text, severity) constant = code,
#ifdef __cplusplus
enum VORNRET : uint8_t { VORN_RESULT_LIST(VORN_RESULT_ENUM_ROW) };
#else
enum VORNRET { VORN_RESULT_LIST(VORN_RESULT_ENUM_ROW) };
#endif
#undef VORN_RESULT_ENUM_ROW

#endif /* VORN_RESULTS_H */
