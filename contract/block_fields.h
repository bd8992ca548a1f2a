/* What some fields of the command block hold, for a client that reads them: the unit's
 * status bits as the daemon passes them on, and the scale of an image transfer's
 * progress. C and C++ both include it. */
#ifndef VORN_BLOCK_FIELDS_H
#define VORN_BLOCK_FIELDS_H

/* rps1, the unit's first status byte: bits 0-1 say that a card is inside the unit. */
#define VORN_RPS1_CARD_INSIDE 0x03u
/* `progress` of an image transfer runs from 0 to this once the last chunk is taken. */
#define VORN_IMAGE_PROGRESS_FULL 256

#endif
