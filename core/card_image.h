// CardImage: what the daemon knows of the card at the antenna between requests: its
// bytes as last read or composed, which blocks the last verification found different,
// and whether the card may have moved since the antenna was adjusted to it.
#ifndef VORN_CARD_IMAGE_H
#define VORN_CARD_IMAGE_H

#include <cstdint>

#include "contract/card_layout.h"

struct CardImage {
    unsigned char cardbuf[cardlay::kCardBytes] = {};
    // One word a page: bit i set when block i of the page differed from cardbuf; 1 when
    // the page could not be read.
    uint16_t verifyflag[cardlay::kPages] = {};
    // Set by everything that may move the card; cleared once the antenna is adjusted.
    bool needfeedforantenna = true;
};

#endif
