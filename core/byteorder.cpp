// Numbers in frames, reader commands and card memory are big-endian; the command
// block holds host order. These helpers do the conversion.
#include "core/daemon.h"

void ICCDAEMON::setdword(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void ICCDAEMON::setword(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

uint32_t ICCDAEMON::getdword_r(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t ICCDAEMON::getdword_r(uint32_t v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

uint16_t ICCDAEMON::getword_r(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint16_t ICCDAEMON::getword_r(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
