// The command table: client command code -> handler. Ends with code 0.
#include "core/daemon.h"

const ICCDAEMON::functbl_row ICCDAEMON::functbl[] = {
    {0x11, &ICCDAEMON::cmd_prt_status},
    {0x1F, &ICCDAEMON::cmd_exit},
    {0x40, &ICCDAEMON::cmd_rfid_req},
    {0x41, &ICCDAEMON::cmd_rfid_sel},
    {0x42, &ICCDAEMON::cmd_rfid_read},
    {0x43, &ICCDAEMON::cmd_rfid_write},
    {0x44, &ICCDAEMON::cmd_rfid_ptmv},
    {0x45, &ICCDAEMON::cmd_rfid_ptst},
    {0x46, &ICCDAEMON::cmd_rfid_halt},
    {0x48, &ICCDAEMON::cmd_rfid_carrier_on},
    {0x49, &ICCDAEMON::cmd_rfid_carrier_off},
    {0x4A, &ICCDAEMON::cmd_rfid_reset},
    {0x4B, &ICCDAEMON::cmd_rfid_stat},
    {0x81, &ICCDAEMON::atom_adjustseqall},
    {0, nullptr},
};
