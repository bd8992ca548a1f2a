// ICCDAEMON: the one object of the daemon. Every command handler is a member; the
// definitions live in the subsystem folders (core/, printer/, rfid/, card/). Frames to
// the unit go through its UnitExchange, and the card code works on its CardImage.
#ifndef VORN_DAEMON_H
#define VORN_DAEMON_H

#include <cstdint>

#include "contract/vornshm.h"
#include "core/card_image.h"
#include "core/settings.h"
#include "core/zmSharedMem.h"
#include "exchange/unit_exchange.h"
#include "link/icprcore.h"

namespace vornprt {
struct ImageJob;
}
namespace cardops {
struct PassRules;
}
namespace cardrange {
struct WriteRequest;
}

class ICCDAEMON {
public:
    typedef int (ICCDAEMON::*handler_t)();
    struct functbl_row {
        int code;
        handler_t handler;
    };

    explicit ICCDAEMON(const vorn::Settings& settings = vorn::Settings());
    ~ICCDAEMON();

    // --- unit bring-up and the idle status query (core/daemon_bringup.cpp)
    bool hotstart();
    int keepalive();
    bool isalive() const { return alive; }

    // --- command block (core/daemon_block.cpp)
    bool isupdated() const;
    void update();
    bool lock();
    bool unlock();
    bool iscancelled() const;
    void setaliveflag(bool on) { unit.setaliveflag(on); }

    // --- dispatch (core/daemon_dispatch.cpp)
    // announce: write the console line "exec" for this request (the service loop does,
    // once per new request).
    int exec(bool announce = false);
    int cmd_exit();

    // --- printer commands (printer/)
    int cmd_prt_init();
    int cmd_prt_status();
    int cmd_prt_insert();
    int cmd_prt_cancel();
    int cmd_prt_config();
    int cmd_prt_image();
    int cmd_prt_partimage();
    int cmd_prt_eject();
    int cmd_prt_clean();
    int cmd_prt_feed();
    int cmd_prt_open();
    int cmd_prt_close();
    int cmd_prt_adjust();
    int cmd_prt_cleanstocker();
    int cmd_prt_version();
    int atom_waitinsertandhold();
    int atom_ejectandclose();
    int atom_maintenance();

    // --- reader commands (rfid/)
    int cmd_rfid_req();
    int cmd_rfid_sel();
    int cmd_rfid_read();
    int cmd_rfid_write();
    int cmd_rfid_ptmv();
    int cmd_rfid_ptst();
    int cmd_rfid_halt();
    int cmd_rfid_carrier_on();
    int cmd_rfid_carrier_off();
    int cmd_rfid_reset();
    int cmd_rfid_stat();
    int atom_adjustseqall();

    // --- card data (card/)
    int atom_readheader();
    int atom_readall();
    int atom_readselect();
    int atom_feednew();
    int atom_writeall();
    int atom_createinterim();
    int atom_recovercard();
    int atom_recovercounter();
    int atom_inheritcard();
    int atom_voidcard();
    int cmd_rfid_count();

    // The attached command block (the service loop and the clients' tests read it).
    VORNSHM* block() { return svorn; }
    icprCore& link() { return icpr; }

    static const functbl_row functbl[];

private:
    // The tests drive the primitives below one at a time through it.
    friend struct DaemonTestAccess;

    // --- primitives the handlers build on
    int _stat();
    // Raw polls until the unit is idle (0), or -1 with ret 0x80 on a failed poll or
    // once limitms have passed.
    int _prt_waitidle(uint32_t limitms);
    // Raw polls until the cleaning is done (0); 1 when the client cancelled; -1 with
    // ret 0x80 on the twelfth failed poll or once limitms have passed.
    int _prt_waitclean(uint32_t limitms);
    int _rfid_req(bool store);
    void _rfid_carrier_off();
    int _rfid_ptmv(int n);
    int _rfid_setpt(int block);
    int _rfid_adjust(bool newcard);
    int _rfid_read(int address);
    int _rfid_write(int block, const unsigned char* data);
    int _rfid_write_oneline(int block, const unsigned char* data);
    int _rfid_count(int n);
    int _rfid_error_treat();
    // Set when a write was seen to land more than once, so blocks past it may hold its
    // bytes; the card operations clear it when they begin and refuse to complete
    // while it is set.
    bool strayed = false;
    int _rfid_readheader(bool noimage);
    int _rfid_readdata(int index);
    int _rfid_verifyheader();
    int _rfid_verifydata(int start, int count);
    int _rfid_writeheader();
    int _rfid_writedata(int mode, int start, int count);
    UnitExchange& exchange() { return unit; }
    CardImage& cardimage() { return card; }

    // Steps several card operations share (card/, rfid/).
    static int read_pages(ICCDAEMON& d, uint32_t mask);
    static int close_gap(ICCDAEMON& d);
    static int finish_recovery(ICCDAEMON& d);
    static int close_gap_counted(ICCDAEMON& d);
    static int write_card(ICCDAEMON& d, const cardrange::WriteRequest& w);
    // At most the pass limit of write (and verify) over data blocks [start, start + count).
    static int data_passes(ICCDAEMON& d, const cardops::PassRules& rules, int start, int count);
    // Writes the header up to `attempts` times, then verifies it once; fails as
    // no_stray_writes does.
    static int write_header(ICCDAEMON& d, int attempts);
    // A write seen to land more than once may have left its bytes in blocks that no
    // verification reads: the operation must not complete (ret 0x8F), so a card write
    // stays marked unfinished for a recovery.
    static int no_stray_writes(ICCDAEMON& d);
    static int request_and_select(ICCDAEMON& d, bool newcard);

    // Used only by the handlers themselves.
    // True when the serial port can carry frames, after opening it again if it could
    // not be opened or has failed; says once per cause why the device cannot be opened.
    bool portready();
    bool islocked() const;
    void clearcancelflag();
    int rfid(unsigned char* data, int len);
    // One reader command (rfid/reader_command.h) through the tunnel; a payload no
    // reader command takes is refused with ret 0xFF before anything is sent.
    int send_reader(unsigned char cmd, const unsigned char* payload = nullptr, int n = 0);
    int _rfid_ptst();
    // After a write or pointer command: true when it got no answer or went out more
    // than once, so the reader may have carried it out any number of times.
    bool pointer_in_doubt(int r) const;
    // Where a block write left the reader's pointer (rfid/rfid_blocks.cpp).
    int judge_write(int r, int block);

    // printer/: a single printer command from its table row; one image transfer.
    int run_printer_command(uint8_t code);
    int send_image(const vornprt::ImageJob& job);

    zmSharedMem* shmobj;
    icprCore icpr;
    UnitExchange unit;  // every frame to the unit goes through it
    CardImage card;     // the card at the antenna, as the card commands left it
    VORNSHM* svorn;
    uint16_t seqcopy;
    bool alive;
    bool everup;          // a bring-up has succeeded since start
    int reportedopenerr;  // cause last said of a device that cannot be opened, 0 none
};

#endif
