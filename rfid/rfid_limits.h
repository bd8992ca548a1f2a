// Attempt counts, waits and console lines of the reader code. The counts are the
// number of tries in all; every retry loop of rfid/ is bounded by one of them.
#ifndef VORN_RFID_LIMITS_H
#define VORN_RFID_LIMITS_H

#include <cstdint>

#include "contract/vornshm.h"

namespace rfidlim {

// blockptr value meaning "the reader's pointer must be re-established".
constexpr uint16_t kBlockptrUnknown = VORN_BLOCKPTR_UNKNOWN;

constexpr int kCardBlocks = 256;      // blocks of 8 bytes on a card
constexpr int kBlockBytes = 8;        // data bytes of one write
constexpr int kMaxReaderCommand = 9;  // command byte and at most 8 payload bytes

// Pointer positioning.
constexpr int kSetptAttempts = 7;

// Acquisition of the card at the antenna.
constexpr long kResetSettleMs = 500;  // the reader needs this long after a reset
constexpr int kPositionAttempts = 7;
constexpr long kPositionRetryMs = 100;
constexpr int kCarrierAttempts = 7;
constexpr long kCarrierRetryMs = 10;
constexpr int kAcquireAttempts = 12;  // request and select together
constexpr long kAcquireRetryMs = 10;
constexpr int kAdjustSeqAttempts = 12;
constexpr long kAdjustSeqRetryMs = 50;

// Block primitives.
constexpr int kReadAttempts = 4;
constexpr long kReadRetryMs = 100;
constexpr int kWriteAttempts = 7;
constexpr int kOnelineAttempts = 12;       // retries on 0x3A, 0x2A and 0x4A answers
constexpr int kOnelineAdjustFailures = 7;  // failed re-acquisitions
// A card that keeps losing contact while every re-acquisition succeeds would otherwise
// hold the daemon for ever; this many re-acquisitions in all end the write.
constexpr int kOnelineReacquisitions = 12;
constexpr long kOnelineRetryMs = 100;
constexpr int kCountAttempts = 7;
constexpr long kCountRetryMs = 10;

// Console lines.
constexpr char kLogEnterReq[] = "enter _rfid_req\n";
constexpr char kLogEnterAdjust[] = "enter _rfid_adjust\n";
constexpr char kLogClear[] = "CLEAR\n";
constexpr char kLogCarrierError[] = "carrier-on error\n";
constexpr char kLogReqError[] = "req2 error\n";
constexpr char kLogSelError[] = "sel2 error\n";
constexpr char kLogErrorTreat[] = "enter _rfid_error_treat svorn->ret=%02x svorn->retsub=%02x\n";

}  // namespace rfidlim

#endif
