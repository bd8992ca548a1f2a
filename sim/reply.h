// Reply frames of the unit, well-formed or deliberately damaged.
#ifndef VORNSIM_REPLY_H
#define VORNSIM_REPLY_H

#include <cstdint>
#include <vector>

namespace vornsim {

struct ReplyStatus {
    uint8_t code = 0;  // reply code byte: the last command's code
    uint8_t rps1 = 0, rps2 = 0, rps3 = 0;
    std::vector<uint8_t> data;
};

// How a reply is damaged on its way out.
struct ReplyDamage {
    int noise = 0;  // bytes sent before STX
    uint8_t noise_byte = 0;
    bool bad_check = false;  // check byte inverted
    int short_length = -1;   // >= 0: this length byte, and only that many bytes after it
};

// STX, length N, code, RPS1..3, data, ETX, check (XOR of length through ETX). Data
// beyond what a 256-byte frame holds is cut off.
std::vector<uint8_t> build_reply(const ReplyStatus& st, const ReplyDamage& damage = ReplyDamage());

}  // namespace vornsim

#endif
