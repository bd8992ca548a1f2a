#include "client/command_codes.h"

#include <iterator>

namespace vornclient {
namespace {

// Time limits, each above the longest the daemon can take for the command: a single
// unit exchange that gets no acknowledgement ends after a few seconds, plus the status
// refresh before it; the waiting sequence allows 35 s for a card; acquiring a card that
// is not there runs through every positioning and request attempt; the printer's own
// waits end after 5 minutes; a card that leaves during a write keeps the write's nested
// retries (passes, re-acquisitions, pointer attempts) going for up to about 10 minutes
// before the daemon gives up and reports it.
constexpr uint32_t kSingle = 30000;
constexpr uint32_t kWaitCard = 60000;
constexpr uint32_t kCardRead = 120000;
constexpr uint32_t kSequence = 330000;
constexpr uint32_t kCardWrite = 900000;

constexpr ProgressField kNone = ProgressField::None;
constexpr ProgressField kImage = ProgressField::Image;
constexpr ProgressField kPages = ProgressField::Pages;

const CommandInfo kCommands[] = {
    {CMD_PRT_INIT, "cmd_prt_init", "initialise the printer", kSingle, false, kNone},
    {CMD_PRT_STATUS, "cmd_prt_status", "printer status query", kSingle, false, kNone},
    {CMD_PRT_INSERT, "cmd_prt_insert", "take in a card", kSingle, false, kNone},
    {CMD_PRT_CANCEL, "cmd_prt_cancel", "cancel the printer operation", kSingle, false, kNone},
    {CMD_PRT_CONFIG, "cmd_prt_config", "set the printer configuration", kSingle, false, kNone},
    {CMD_PRT_IMAGE, "cmd_prt_image", "print the whole image", kCardRead, true, kImage},
    {CMD_PRT_PARTIMAGE, "cmd_prt_partimage", "print a window of the image", kCardRead, true, kImage},
    {CMD_PRT_EJECT, "cmd_prt_eject", "eject the card", kSingle, false, kNone},
    {CMD_PRT_CLEAN, "cmd_prt_clean", "cleaning", kSingle, false, kNone},
    {CMD_PRT_FEED, "cmd_prt_feed", "feed a card", kSingle, false, kNone},
    {CMD_PRT_OPEN, "cmd_prt_open", "open", kSingle, false, kNone},
    {CMD_PRT_CLOSE, "cmd_prt_close", "close", kSingle, false, kNone},
    {CMD_PRT_ADJUST, "cmd_prt_adjust", "printer adjustment", kSingle, false, kNone},
    {CMD_PRT_CLEANSTOCKER, "cmd_prt_cleanstocker", "clean the stocker", kSingle, false, kNone},
    {CMD_PRT_VERSION, "cmd_prt_version", "version query", kSingle, false, kNone},
    {CMD_EXIT, "cmd_exit", "does nothing", kSingle, false, kNone},
    {CMD_RFID_REQ, "cmd_rfid_req", "card request", kSingle, false, kNone},
    {CMD_RFID_SEL, "cmd_rfid_sel", "select the card", kSingle, false, kNone},
    {CMD_RFID_READ, "cmd_rfid_read", "read a page at a block address", kSingle, false, kNone},
    {CMD_RFID_WRITE, "cmd_rfid_write", "write 8 bytes at the block pointer", kSingle, false, kNone},
    {CMD_RFID_PTMV, "cmd_rfid_ptmv", "move the block pointer", kSingle, false, kNone},
    {CMD_RFID_PTST, "cmd_rfid_ptst", "set the block pointer to its start", kSingle, false, kNone},
    {CMD_RFID_HALT, "cmd_rfid_halt", "halt the card", kSingle, false, kNone},
    {CMD_RFID_COUNT, "cmd_rfid_count", "count up one card counter", kCardRead, false, kNone},
    {CMD_RFID_CARRIER_ON, "cmd_rfid_carrier_on", "reader carrier on", kSingle, false, kNone},
    {CMD_RFID_CARRIER_OFF, "cmd_rfid_carrier_off", "reader carrier off", kSingle, false, kNone},
    {CMD_RFID_RESET, "cmd_rfid_reset", "reset the reader", kSingle, false, kNone},
    {CMD_RFID_STAT, "cmd_rfid_stat", "reader status query", kSingle, false, kNone},
    {ATOM_WAITINSERTANDHOLD, "atom_waitinsertandhold", "wait for a card and hold it", kWaitCard, true, kNone},
    {ATOM_ADJUSTSEQALL, "atom_adjustseqall", "bring the card to the antenna", kCardRead, false, kNone},
    {ATOM_READHEADER, "atom_readheader", "read and classify the card header", kCardRead, false, kNone},
    {ATOM_READALL, "atom_readall", "read all data pages", kCardRead, true, kPages},
    {ATOM_READSELECT, "atom_readselect", "read selected data pages", kCardRead, true, kPages},
    {ATOM_WRITEALL, "atom_writeall", "write the card", kCardWrite, true, kNone},
    {ATOM_RECOVERCARD, "atom_recovercard", "recover an interrupted card write", kCardWrite, true, kNone},
    {ATOM_VOIDCARD, "atom_voidcard", "void the card", kCardRead, false, kNone},
    {ATOM_RECOVERCOUNTER, "atom_recovercounter", "bring the counters back in step", kCardWrite, false, kNone},
    {ATOM_INHERITCARD, "atom_inheritcard", "carry a card's data over to this card", kCardWrite, true, kNone},
    {ATOM_EJECTANDCLOSE, "atom_ejectandclose", "eject the card and close", kSequence, false, kNone},
    {ATOM_MAINTENANCE, "atom_maintenance", "cleaning sequence", kSequence, true, kNone},
    {ATOM_FEEDNEW, "atom_feednew", "feed a new card and read its header", kCardRead, false, kNone},
    {ATOM_CREATEINTERIM, "atom_createinterim", "mark the card as interim", kCardWrite, false, kNone},
};

}  // namespace

const CommandInfo* command_info(uint8_t code) {
    for (const CommandInfo& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

const CommandInfo* command_table_begin() { return std::begin(kCommands); }
const CommandInfo* command_table_end() { return std::end(kCommands); }

}  // namespace vornclient
