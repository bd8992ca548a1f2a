// Diagnostic hook of the serial layer. It deliberately prints nothing: the serial
// layer's messages exist for a debugger breakpoint, not for the console.
#ifndef VORN_ES_DEBUG_H
#define VORN_ES_DEBUG_H

class _sDebug {
public:
    static void putConsole(const char* format, ...);
};

#endif
