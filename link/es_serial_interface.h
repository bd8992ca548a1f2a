// Non-blocking access to one serial device. Every send and recv asks select() with a
// zero time-out first and never waits: all timing lives one layer up, in icprCore.
#ifndef VORN_ES_SERIAL_INTERFACE_H
#define VORN_ES_SERIAL_INTERFACE_H

#include <cstdint>

struct _sSciParam {
    uint32_t nBaudRate;
    int32_t nStopBits;
    int32_t nParity;
};

class _sSCI {
public:
    _sSCI();
    ~_sSCI();

    void initialize();
    bool open(const char* path);
    bool open(unsigned long nPort);
    bool changeParam(const _sSciParam& param);
    int32_t send(void* buf, unsigned int len);
    int32_t recv(void* buf, unsigned int len);
    void close();
    void terminate();
    void openlog(char*) {}

    int32_t descriptor() const { return fd; }

    static const char* const strDeviceName[2];

private:
    int32_t fd;
};

#endif
