// The command table: client command code -> handler, built from the command list.
// Ends with code 0.
#include "core/daemon.h"

const ICCDAEMON::functbl_row ICCDAEMON::functbl[] = {
#define VORN_FUNCTBL_ROW(constant, code, handler, text, timeout, cancellable, progress) {constant, &ICCDAEMON::handler},
    VORN_COMMAND_LIST(VORN_FUNCTBL_ROW)
#undef VORN_FUNCTBL_ROW
        {0, nullptr},
};
