// The fixed block contents that tell a card of ours and its state: the issuer block,
// the application tag of a blank card and of an interim one, and the blocks a new card
// comes with. The daemon writes and compares them; the classification reads them.
#ifndef VORN_CARD_MARKS_H
#define VORN_CARD_MARKS_H

namespace cardmark {

// Block 2 of every card of ours.
inline constexpr unsigned char kIssuer[8] = {'R', 'Z', 'T', 0x20, 0x00, 0x00, 0x00, 0x00};
// Block 8 of a blank card.
inline constexpr unsigned char kBlankTag[8] = {'T', 'o', 'r', 'v', 'a', 'n', 'e', 'K'};
// Block 8 of an interim card: the blank tag with the case of every letter inverted.
inline constexpr unsigned char kInterimTag[8] = {'t', 'O', 'R', 'V', 'A', 'N', 'E', 'k'};
// Block 9 of a card that was never issued.
inline constexpr unsigned char kNewGenBlock[8] = {0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Blocks 10-15 of a card that was never issued.
inline constexpr unsigned char kNewDataBlock[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace cardmark

#endif
