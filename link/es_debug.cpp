/*
 * Gives the serial layer's diagnostic hook an empty body, so messages are dropped.
 */
#include "link/es_debug.h"

// Neither the format nor any argument is read.
void _sDebug::putConsole(const char* /*format*/, ...) {}
