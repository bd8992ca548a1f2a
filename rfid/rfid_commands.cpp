// The client's reader commands (0x40-0x4B but 0x47): one reader command each, the
// parameters taken from the command block, the answer left there by rfid().
#include <cstdio>

#include "contract/byte_order.h"
#include "core/daemon.h"
#include "link/reader_codes.h"
#include "link/unit_codes.h"
#include "rfid/ackey.h"
#include "rfid/rfid_limits.h"

int ICCDAEMON::_rfid_req(bool store) {
    std::fputs(rfidlim::kLogEnterReq, stderr);
    static const unsigned char kZeros[8] = {0};
    const int r = send_reader(rwcmd::REQUEST, kZeros, sizeof kZeros);
    if (r != 0) return r;
    // A request answer too short to hold the identity would store a serial of zeros
    // and make the stored card look like another one: refuse it, store nothing.
    if (svorn->reslen < rwans::REQ_ANSWER_LEN) {
        svorn->ret = RET_NOREADERDATA;
        svorn->retsub = 0;
        return -1;
    }
    if (store) {
        svorn->reqinfo1 = svorn->resdata[rwans::REQ_INFO1_AT];
        svorn->reqinfo2 = svorn->resdata[rwans::REQ_INFO2_AT];
        svorn->reqinfo3 = vornbytes::get_be16(svorn->resdata + rwans::REQ_INFO3_AT);
        svorn->serialno = vornbytes::get_be32(svorn->resdata + rwans::REQ_SERIAL_AT);
    }
    return 0;
}

void ICCDAEMON::_rfid_carrier_off() {
    unsigned char c = rwcmd::CARRIER_OFF;
    unit.arbitrate(unitcmd::RFID, &c, 1);  // the answer is deliberately not examined
}

int ICCDAEMON::cmd_rfid_req() { return _rfid_req(true); }

int ICCDAEMON::cmd_rfid_sel() {
    unsigned char p[8];
    uint32_t key = 0;
    // Cannot fail with the fixed permutation string.
    ACKEY_CreateIcKey(svorn->serialno, ACKEY_PROJECT, ACKEY_PERMUTATION, &key);
    vornbytes::put_be32(p, svorn->serialno);
    vornbytes::put_be32(p + 4, key);
    return send_reader(rwcmd::SELECT, p, sizeof p);
}

// The client gives the block address low byte first; the reader wants it high first.
int ICCDAEMON::cmd_rfid_read() {
    const unsigned char p[2] = {svorn->rfidparam[1], svorn->rfidparam[0]};
    return send_reader(rwcmd::READ, p, sizeof p);
}

int ICCDAEMON::cmd_rfid_write() { return send_reader(rwcmd::WRITE, svorn->rfidparam, rfidlim::kBlockBytes); }

// The block count comes high byte first, as the reader wants it.
int ICCDAEMON::cmd_rfid_ptmv() {
    const unsigned char p[2] = {svorn->rfidparam[0], svorn->rfidparam[1]};
    return send_reader(rwcmd::PTMV, p, sizeof p);
}

int ICCDAEMON::cmd_rfid_ptst() { return send_reader(rwcmd::PTST); }

int ICCDAEMON::cmd_rfid_halt() {
    unsigned char p[4];
    vornbytes::put_be32(p, svorn->serialno);
    return send_reader(rwcmd::HALT, p, sizeof p);
}

int ICCDAEMON::cmd_rfid_carrier_on() { return send_reader(rwcmd::CARRIER_ON); }
int ICCDAEMON::cmd_rfid_carrier_off() { return send_reader(rwcmd::CARRIER_OFF); }
int ICCDAEMON::cmd_rfid_reset() { return send_reader(rwcmd::RESET); }
