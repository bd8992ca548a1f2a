// The daemon's primitives and inner state, for the tests and fuzz targets that drive
// them one at a time. Clients only see the commands; this is the one way past them.
#ifndef VORN_DAEMON_TEST_ACCESS_H
#define VORN_DAEMON_TEST_ACCESS_H

#include <cstdint>

#include "core/daemon.h"

struct DaemonTestAccess {
    ICCDAEMON& d;

    int stat() { return d._stat(); }
    int prt_waitidle(uint32_t limitms) { return d._prt_waitidle(limitms); }
    int prt_waitclean(uint32_t limitms) { return d._prt_waitclean(limitms); }
    int rfid_req(bool store) { return d._rfid_req(store); }
    void rfid_carrier_off() { d._rfid_carrier_off(); }
    int rfid_ptmv(int n) { return d._rfid_ptmv(n); }
    int rfid_setpt(int block) { return d._rfid_setpt(block); }
    int rfid_adjust(bool newcard) { return d._rfid_adjust(newcard); }
    int rfid_read(int address) { return d._rfid_read(address); }
    int rfid_write(int block, const unsigned char* data) { return d._rfid_write(block, data); }
    int rfid_write_oneline(int block, const unsigned char* data) { return d._rfid_write_oneline(block, data); }
    int rfid_count(int n) { return d._rfid_count(n); }
    int rfid_error_treat() { return d._rfid_error_treat(); }
    int rfid_readdata(int index) { return d._rfid_readdata(index); }
    int rfid_verifydata(int start, int count) { return d._rfid_verifydata(start, count); }
    int rfid_writedata(int mode, int start, int count) { return d._rfid_writedata(mode, start, count); }

    bool& strayed() { return d.strayed; }
    UnitExchange& exchange() { return d.unit; }
    CardImage& cardimage() { return d.card; }
};

#endif
