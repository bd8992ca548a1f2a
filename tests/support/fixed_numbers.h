// The numbers the line and the card fix, written out here as literals and not taken
// from the daemon's own constants: a test that computes its expectation from the code's
// constant moves with it, so a wrong constant would pass. Every test that states a
// window, a pause, an attempt count or a poll count takes it from this one table.
#ifndef VORN_TESTS_FIXED_NUMBERS_H
#define VORN_TESTS_FIXED_NUMBERS_H

namespace vorntest {
namespace fixed {

// The framed exchange with the unit.
constexpr long kAckWindowMs = 1200;       // the unit's ACK must come within this
constexpr int kSendTransmissions = 3;     // a request frame goes out at most this often
constexpr long kStxWindowMs = 1200;       // STX after each ENQ
constexpr long kByteWindowMs = 1200;      // each reply byte after the one before
constexpr int kReplyAttempts = 6;         // ENQs for one reply before the exchange fails
constexpr long kReplyRetrySleepMs = 100;  // after each failed reply attempt, the last too
constexpr int kNoiseSkipped = 1024;       // bytes before STX one reply attempt skips
constexpr long kAnswerDelayMs = 100;      // from the ACK to the ENQ for the reply

// The service loop: the status query goes out on this idle poll, not one before.
constexpr int kIdlePollsToStatusQuery = 2001;

// Printer sequences.
constexpr long kInsertWaitMs = 35000;  // the wait for a card offered at the slot
constexpr long kPollPauseMs = 100;     // between status polls of a unit at work
constexpr long kSettleMs = 1000;       // before the close that ends an eject or a cleaning

// The reader: attempts and the pauses between them.
constexpr long kResetSettleMs = 500;
constexpr int kPositionAttempts = 7;
constexpr long kPositionRetryMs = 100;
constexpr int kCarrierAttempts = 7;
constexpr int kAcquireAttempts = 12;  // request and select together
constexpr int kAdjustSeqAttempts = 12;
constexpr long kAdjustSeqRetryMs = 50;
constexpr int kReadAttempts = 4;
constexpr long kReadRetryMs = 100;
constexpr int kWriteAttempts = 7;
constexpr long kOnelineRetryMs = 100;
constexpr int kPointerAttempts = 7;
constexpr int kCountAttempts = 7;

// Card operations.
constexpr int kPageReadAttempts = 12;  // failures of one page in a row end a multi-page read
constexpr int kDataPasses = 4;
constexpr int kHeaderWriteAttempts = 4;
constexpr int kInterimAttempts = 4;

}  // namespace fixed
}  // namespace vorntest

#endif
