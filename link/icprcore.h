// icprCore: the framed, acknowledged, ENQ-polled link with the unit, plus the
// millisecond clock and sleep that every wait of the daemon uses.
#ifndef VORN_ICPRCORE_H
#define VORN_ICPRCORE_H

#include <cstdint>
#include <string>

#include "link/es_serial_interface.h"

class icprCore {
public:
    // device: path of the unit's serial line.
    explicit icprCore(const char* device);
    ~icprCore();
    icprCore(const icprCore&) = delete;
    icprCore& operator=(const icprCore&) = delete;

    // (Re)opens the port at device and sets the unit's line parameters;
    // false if either step failed. The constructor does this, ignoring the result.
    bool open(const char* device);
    // Opens the device of the constructor again when the port could not be opened or
    // set up, or has failed since; true when the port is ready for frames. A working
    // port is left as it is.
    bool ensureopen();
    const std::string& devicename() const { return devicepath; }
    // Why the port could not be opened or set up (an errno value), 0 when it could.
    int openerror() const { return sci->lasterror(); }

    static void sleep(long ms);
    static uint32_t _clk();
    // Called before every wait, when set: one command (a card write, the wait for a card,
    // a busy unit) may wait for minutes, and a supervisor watching the service loop must
    // still hear that the daemon makes progress. Unset, a wait costs one pointer test more.
    static void (*wait_hook)();
#ifdef VORN_FUZZ_FAST_CLOCK
    // Fuzz builds only, never the daemon: _clk is a virtual clock that moves only when
    // the daemon sleeps, so every time limit runs out at machine speed. Each sleep calls
    // the hook, if set, so a harness can pace a peer thread or feed the line.
    static void (*fuzz_sleep_hook)(long ms);
#endif

    void settimeorigin();
    bool istimeout(int ms) const;
    void sendenq();
    int flushrx();
    int waitack(int ms);
    bool send(unsigned char cmd, unsigned char* data, int n);
    bool readresponse(int ms);
    int getresponse(unsigned char* buf);

    void settrace(bool on) { trace = on; }
    // How many times the last send() put its frame on the line: more than one means
    // the unit may have carried the command out more than once.
    int lasttransmissions() const { return transmissions; }

private:
    bool readbyte(unsigned char* b);
    bool readbyte_within(unsigned char* b, int windowms, int pollms);
    bool writeall_once(unsigned char* buf, int len);
    // Reads and drops up to cap waiting bytes, keeping them in kept if not null.
    int discardinput(unsigned char* kept, int cap);
    void dropstale();

    sSCI* sci;
    std::string devicepath;
    bool ready;
    int32_t rxlen;
    uint32_t timeorigin;
    unsigned char rxbuf[256];
    int transmissions;
    bool trace;
};

#endif
