// UnitExchange: one frame to the unit and its reply into the command block, and the
// mapping of the unit's status bytes to result codes. The printer, reader and card
// commands all talk to the unit through it.
#ifndef VORN_UNIT_EXCHANGE_H
#define VORN_UNIT_EXCHANGE_H

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "contract/vornshm.h"
#include "link/icprcore.h"
#include "link/link_protocol.h"

class UnitExchange {
public:
    UnitExchange(icprCore& link, bool logchangesonly);

    // The block every reply is written to; set once the segment is attached.
    void attach(VORNSHM* block) { svorn = block; }

    // One frame out and its reply in (waiting out busy replies unless it is an
    // insert); the reply's length, 0 when none came, -1 when the frame was not taken.
    int arbitrate(unsigned char cmd, unsigned char* data, int len);
    // The reply to a frame already sent: status bytes and data into the block.
    int getresponse(bool wait);
    // Result code of the status in the block: 0 done, 1 working, -1 failed.
    int seterrcode();
    // arbitrate then seterrcode; no reply is ret 0x80.
    int single_printer_command(unsigned char unitcode, unsigned char* data, int len);

    // A frame whose reply is fetched later; false (and the alive bit cleared) when
    // the unit did not take it.
    bool send(unsigned char cmd, unsigned char* data, int len);
    // A raw poll: the unit's reply into reply() without touching the block. A failed
    // poll leaves the reply before it there.
    int poll();
    const unsigned char* reply() const { return rv; }
    // Forgets the last reply, as if none had come since start.
    void clearreply() { std::fill(std::begin(rv), std::end(rv), 0); }
    // How many times the last frame went out (more than one: it may have been carried
    // out more than once).
    int lasttransmissions() const { return icpr.lasttransmissions(); }

    // Marks the replies of the periodic status query, for --log-status-changes.
    void setidlequery(bool on) { idlequery = on; }

    void setaliveflag(bool on);
    void setemptyflag(bool on);
    void setinsertedflag(bool on);

private:
    void logstatus();

    icprCore& icpr;
    VORNSHM* svorn = nullptr;
    unsigned char rv[vornlink::kFrameBufSize] = {};  // the last reply as the unit sent it
    bool logchangesonly;                             // --log-status-changes
    bool idlequery = false;                          // the periodic status query is under way
    bool queriedonce = false;                        // its line has been written at least once
    int32_t laststatus = -1;                         // RPS1-3 of the last status line written, -1 before any
};

#endif
