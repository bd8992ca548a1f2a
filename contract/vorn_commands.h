/*
 * The command list: every code a client may put in VORNSHM::cmd, once. Each row is
 *   X(constant, code, handler, text, client time-out, cancellable, progress field)
 * The daemon builds its dispatch table `functbl` from it (handler: the member of
 * ICCDAEMON that runs the command), the client library its table of names, texts and
 * time-outs, and vornshm.h the constants. C and C++ both include it.
 */
#ifndef VORN_COMMANDS_H
#define VORN_COMMANDS_H

/*
 * How long a client waits by default, each above the longest the daemon can take for
 * the command: a single unit exchange that gets no acknowledgement ends after a few
 * seconds, plus the status refresh before it; the waiting sequence allows 35 s for a
 * card; acquiring a card that is not there runs through every positioning and request
 * attempt; the printer's own waits end after 5 minutes; a card that leaves during a
 * write keeps the write's nested retries (passes, re-acquisitions, pointer attempts)
 * going for up to about 10 minutes before the daemon gives up and reports it.
 */
#define VORN_TIMEOUT_SINGLE_MS 30000u
#define VORN_TIMEOUT_WAITCARD_MS 60000u
#define VORN_TIMEOUT_CARDREAD_MS 120000u
#define VORN_TIMEOUT_SEQUENCE_MS 330000u
#define VORN_TIMEOUT_CARDWRITE_MS 900000u

/* progress field: None; Image, `progress` counts the picture sent; Pages, `retsub`
 * counts the pages read. */
#define VORN_COMMAND_LIST(X)                                                                                  \
    X(CMD_PRT_INIT, 0x10, cmd_prt_init, "initialise the printer", SINGLE, 0, None)                            \
    X(CMD_PRT_STATUS, 0x11, cmd_prt_status, "printer status query", SINGLE, 0, None)                          \
    X(CMD_PRT_INSERT, 0x12, cmd_prt_insert, "take in a card", SINGLE, 0, None)                                \
    X(CMD_PRT_CANCEL, 0x13, cmd_prt_cancel, "cancel the printer operation", SINGLE, 0, None)                  \
    X(CMD_PRT_CONFIG, 0x14, cmd_prt_config, "set the printer configuration", SINGLE, 0, None)                 \
    X(CMD_PRT_IMAGE, 0x15, cmd_prt_image, "print the whole image", CARDREAD, 1, Image)                        \
    X(CMD_PRT_PARTIMAGE, 0x16, cmd_prt_partimage, "print a window of the image", CARDREAD, 1, Image)          \
    X(CMD_PRT_EJECT, 0x17, cmd_prt_eject, "eject the card", SINGLE, 0, None)                                  \
    X(CMD_PRT_CLEAN, 0x18, cmd_prt_clean, "cleaning", SINGLE, 0, None)                                        \
    X(CMD_PRT_FEED, 0x19, cmd_prt_feed, "feed a card", SINGLE, 0, None)                                       \
    X(CMD_PRT_OPEN, 0x1A, cmd_prt_open, "open", SINGLE, 0, None)                                              \
    X(CMD_PRT_CLOSE, 0x1B, cmd_prt_close, "close", SINGLE, 0, None)                                           \
    X(CMD_PRT_ADJUST, 0x1C, cmd_prt_adjust, "printer adjustment", SINGLE, 0, None)                            \
    X(CMD_PRT_CLEANSTOCKER, 0x1D, cmd_prt_cleanstocker, "clean the stocker", SINGLE, 0, None)                 \
    X(CMD_PRT_VERSION, 0x1E, cmd_prt_version, "version query", SINGLE, 0, None)                               \
    X(CMD_EXIT, 0x1F, cmd_exit, "does nothing", SINGLE, 0, None)                                              \
    X(CMD_RFID_REQ, 0x40, cmd_rfid_req, "card request", SINGLE, 0, None)                                      \
    X(CMD_RFID_SEL, 0x41, cmd_rfid_sel, "select the card", SINGLE, 0, None)                                   \
    X(CMD_RFID_READ, 0x42, cmd_rfid_read, "read a page at a block address", SINGLE, 0, None)                  \
    X(CMD_RFID_WRITE, 0x43, cmd_rfid_write, "write 8 bytes at the block pointer", SINGLE, 0, None)            \
    X(CMD_RFID_PTMV, 0x44, cmd_rfid_ptmv, "move the block pointer", SINGLE, 0, None)                          \
    X(CMD_RFID_PTST, 0x45, cmd_rfid_ptst, "set the block pointer to its start", SINGLE, 0, None)              \
    X(CMD_RFID_HALT, 0x46, cmd_rfid_halt, "halt the card", SINGLE, 0, None)                                   \
    X(CMD_RFID_COUNT, 0x47, cmd_rfid_count, "count up one card counter", CARDREAD, 0, None)                   \
    X(CMD_RFID_CARRIER_ON, 0x48, cmd_rfid_carrier_on, "reader carrier on", SINGLE, 0, None)                   \
    X(CMD_RFID_CARRIER_OFF, 0x49, cmd_rfid_carrier_off, "reader carrier off", SINGLE, 0, None)                \
    X(CMD_RFID_RESET, 0x4A, cmd_rfid_reset, "reset the reader", SINGLE, 0, None)                              \
    X(CMD_RFID_STAT, 0x4B, cmd_rfid_stat, "reader status query", SINGLE, 0, None)                             \
    X(ATOM_WAITINSERTANDHOLD, 0x80, atom_waitinsertandhold, "wait for a card and hold it", WAITCARD, 1, None) \
    X(ATOM_ADJUSTSEQALL, 0x81, atom_adjustseqall, "bring the card to the antenna", CARDREAD, 0, None)         \
    X(ATOM_READHEADER, 0x82, atom_readheader, "read and classify the card header", CARDREAD, 0, None)         \
    X(ATOM_READALL, 0x83, atom_readall, "read all data pages", CARDREAD, 1, Pages)                            \
    X(ATOM_READSELECT, 0x84, atom_readselect, "read selected data pages", CARDREAD, 1, Pages)                 \
    X(ATOM_WRITEALL, 0x85, atom_writeall, "write the card", CARDWRITE, 1, None)                               \
    X(ATOM_RECOVERCARD, 0x86, atom_recovercard, "recover an interrupted card write", CARDWRITE, 1, None)      \
    X(ATOM_VOIDCARD, 0x87, atom_voidcard, "void the card", CARDREAD, 0, None)                                 \
    X(ATOM_RECOVERCOUNTER, 0x88, atom_recovercounter, "bring the counters back in step", CARDWRITE, 0, None)  \
    X(ATOM_INHERITCARD, 0x89, atom_inheritcard, "carry a card's data over to this card", CARDWRITE, 1, None)  \
    X(ATOM_EJECTANDCLOSE, 0x8A, atom_ejectandclose, "eject the card and close", SEQUENCE, 0, None)            \
    X(ATOM_MAINTENANCE, 0x8B, atom_maintenance, "cleaning sequence", SEQUENCE, 1, None)                       \
    X(ATOM_FEEDNEW, 0x8C, atom_feednew, "feed a new card and read its header", CARDREAD, 0, None)             \
    X(ATOM_CREATEINTERIM, 0x8D, atom_createinterim, "mark the card as interim", CARDWRITE, 0, None)

/* Command codes a client puts in `cmd`. */
#define VORN_COMMAND_ENUM_ROW(constant, code, handler, text, timeout, cancellable, progress) constant = code,
enum VORNCMD { VORN_COMMAND_LIST(VORN_COMMAND_ENUM_ROW) };
#undef VORN_COMMAND_ENUM_ROW

#endif /* VORN_COMMANDS_H */
