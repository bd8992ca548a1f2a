// The command table: client command code -> handler. Ends with code 0.
#include "core/daemon.h"

const ICCDAEMON::functbl_row ICCDAEMON::functbl[] = {
    {0x11, &ICCDAEMON::cmd_prt_status},
    {0x1F, &ICCDAEMON::cmd_exit},
    {0x4B, &ICCDAEMON::cmd_rfid_stat},
    {0, nullptr},
};
