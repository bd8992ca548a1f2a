// Non-blocking access to one serial device. Every send and recv asks select() with a
// zero time-out first and never waits: all timing lives one layer up, in icprCore.
// The open descriptor carries an exclusive lock, so two daemons never share a line;
// a device that went away (I/O error, hang-up) is remembered as failed until reopened.
#ifndef VORN_ES_SERIAL_INTERFACE_H
#define VORN_ES_SERIAL_INTERFACE_H

#include <cstdint>

struct sSciParam {
    uint32_t nBaudRate;
    int32_t nStopBits;
    int32_t nParity;
};

class sSCI {
public:
    sSCI();
    ~sSCI();

    void initialize();
    bool open(const char* path);
    bool changeParam(const sSciParam& param);
    int32_t send(void* buf, unsigned int len);
    int32_t recv(void* buf, unsigned int len);
    void close();
    void terminate();

    int32_t descriptor() const { return fd; }
    // False once the port is closed, failed to open, or has failed since (I/O error,
    // device gone, line hung up).
    bool usable() const;
    // Why the last open or set-up failed (an errno value; EBUSY when another process
    // holds the device), 0 after a good one.
    int lasterror() const { return openerr; }

private:
    void notefailure(bool hangup);

    int32_t fd;
    int openerr;
    bool failed;
};

#endif
