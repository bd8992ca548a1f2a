// The reader is reached only through unit command 0xD1: its command travels as the
// frame's data and its answer comes back as the reply data, response code first.
#include <cstdio>

#include "core/daemon.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "rfid/reader_command.h"

namespace {

constexpr uint32_t kRfidValueNone = 0x10000;

enum class Effect { None, Value, Pointer };

struct AnswerRow {
    uint8_t code;
    uint8_t ret;  // 0: keep what the unit status gave
    bool detail;  // retsub = the reader's detail byte
    Effect effect;
    int result;
};

// Reader response code -> result; codes not listed are a plain success.
const AnswerRow kAnswerTable[] = {
    {rwans::ERR_1A, RET_RW_1A, true, Effect::None, -1}, {rwans::ERR_3A, RET_RW_3A, true, Effect::None, -1},
    {rwans::ERR_2A, RET_RW_2A, true, Effect::None, -1}, {rwans::ERR_4A, RET_RW_4A, true, Effect::None, -1},
    {rwans::ERR_5A, RET_RW_5A, true, Effect::None, -1}, {rwans::ERR_CB, RET_RW_CB, true, Effect::None, -1},
    {rwans::VALUE, 0, false, Effect::Value, 0},         {rwans::POINTER, 0, false, Effect::Pointer, 0},
    {rwans::OK_2B, 0, false, Effect::None, 0},          {rwans::STATUS, 0, true, Effect::None, 0},
    {rwans::QUIET, 0, false, Effect::None, 0},
};

const AnswerRow kOtherAnswer = {0, 0, false, Effect::None, 0};

const AnswerRow& answer_row(uint8_t code) {
    for (const AnswerRow& row : kAnswerTable)
        if (row.code == code) return row;
    return kOtherAnswer;
}

}  // namespace

int ICCDAEMON::rfid(unsigned char* data, int len) {
    if (unit.arbitrate(unitcmd::RFID, data, len) <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    const int st = unit.seterrcode();
    if (st != 0) return st;
    if (svorn->reslen == 0) {
        svorn->ret = RET_NOREADERDATA;
        return -1;
    }
    svorn->rfidvalue = kRfidValueNone;
    const uint8_t* a = svorn->resdata;
    const AnswerRow& row = answer_row(a[0]);
    if (row.ret != 0) svorn->ret = row.ret;
    if (row.detail) svorn->retsub = a[1];
    const uint16_t value = static_cast<uint16_t>(a[1] * 256 + a[2]);
    if (row.effect == Effect::Value) svorn->rfidvalue = value;
    if (row.effect == Effect::Pointer) svorn->blockptr = value;
    if (a[0] != rwans::QUIET) std::fprintf(stderr, "r/w response = %02x %02x %02x\n", a[0], a[1], a[2]);
    return row.result;
}

int ICCDAEMON::send_reader(unsigned char cmd, const unsigned char* payload, int n) {
    unsigned char buf[rfidlim::kMaxReaderCommand];
    const int len = build_reader_command(buf, cmd, payload, n);
    if (len < 0) {
        svorn->ret = RET_UNKNOWN;
        svorn->retsub = 0;
        return -1;
    }
    return rfid(buf, len);
}

int ICCDAEMON::cmd_rfid_stat() { return send_reader(rwcmd::STATUS); }
