// Attempt counts and fixed points of the card operations. Every loop of card/ is bounded
// by one of these.
#ifndef VORN_CARD_LIMITS_H
#define VORN_CARD_LIMITS_H

namespace cardlim {

// A page of a multi-page read is tried this often in a row, each retry after an
// antenna adjustment.
constexpr int kPageReadAttempts = 12;

// Write, then verify: at most this many passes over the data blocks.
constexpr int kDataPasses = 4;
// Header writes of a card write or an inheritance.
constexpr int kHeaderWriteAttempts = 4;
// Interim marking: write the tag, read the header back.
constexpr int kInterimAttempts = 4;
// Steps of counter C while voiding.
constexpr int kVoidSteps = 5;

// A data write polls the client's cancel request only after these data blocks, so a
// short write is never left half done by a cancel.
constexpr int kWriteCancelPoints[] = {31, 151, 235};

// Closing the gap between counters A and B steps counter B and reads it back. A card
// that takes the step without the gap shrinking would keep that going for ever; the
// gap found at the start plus this margin is the most steps allowed.
constexpr int kGapStepMargin = 2;
// Every write that stops half-way leaves counter A one further below B. A gap larger
// than this is not taken for the trace of interrupted writes: stepping B once per unit
// of a gap of tens of thousands would hold the daemon for hours (each step is a count
// and a header read, about a quarter of a second; this many take about a minute).
constexpr int kMaxCounterGap = 256;

// Data write modes (bits of the mode argument).
constexpr int kModeChanged = 0;  // only blocks that differ from the image
constexpr int kModeAll = 1;      // every block of the range
constexpr int kModeFlagged = 2;  // also the blocks the last verification flagged

}  // namespace cardlim

#endif
