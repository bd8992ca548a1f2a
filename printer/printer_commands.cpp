// Single printer commands: one frame to the unit, its reply into the block.
#include "core/daemon.h"
#include "printer/printer_payloads.h"

int ICCDAEMON::cmd_prt_status() {
    if (_stat() <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    return unit.seterrcode();
}

// The common shape: payload from the table row, the feed flag where the card moves,
// then one exchange with the unit.
int ICCDAEMON::run_printer_command(uint8_t code) {
    const vornprt::SingleCommand* row = vornprt::find_single_command(code);
    if (row == nullptr) {
        svorn->ret = RET_UNKNOWN;
        return -1;
    }
    // Set before sending: even a failed insert or feed may have moved the card.
    if (row->setsfeed) card.needfeedforantenna = true;
    vornprt::Payload p = row->build(vornprt::PayloadInput{svorn->param, card.needfeedforantenna});
    return unit.single_printer_command(row->unitcode, p.bytes, p.len);
}

int ICCDAEMON::cmd_prt_init() { return run_printer_command(CMD_PRT_INIT); }
int ICCDAEMON::cmd_prt_insert() { return run_printer_command(CMD_PRT_INSERT); }
int ICCDAEMON::cmd_prt_cancel() { return run_printer_command(CMD_PRT_CANCEL); }
int ICCDAEMON::cmd_prt_config() { return run_printer_command(CMD_PRT_CONFIG); }
int ICCDAEMON::cmd_prt_eject() { return run_printer_command(CMD_PRT_EJECT); }
int ICCDAEMON::cmd_prt_clean() { return run_printer_command(CMD_PRT_CLEAN); }
int ICCDAEMON::cmd_prt_feed() { return run_printer_command(CMD_PRT_FEED); }
int ICCDAEMON::cmd_prt_open() { return run_printer_command(CMD_PRT_OPEN); }
int ICCDAEMON::cmd_prt_close() { return run_printer_command(CMD_PRT_CLOSE); }
int ICCDAEMON::cmd_prt_adjust() { return run_printer_command(CMD_PRT_ADJUST); }
int ICCDAEMON::cmd_prt_cleanstocker() { return run_printer_command(CMD_PRT_CLEANSTOCKER); }
int ICCDAEMON::cmd_prt_version() { return run_printer_command(CMD_PRT_VERSION); }
