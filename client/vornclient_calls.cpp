// One call per command of the daemon's table; each names the fields it fills.
#include <cstring>

#include "client/vornclient.h"
#include "contract/card_layout.h"

namespace vornclient {
namespace {

// Writes param, rfidparam and the print window every time; the serial number, tag, generation,
// card data and image only when the request carries them, so an unset one leaves the block's
// current value in place. Each copy takes the size of the block's field, so a given source must
// hold at least that many bytes.
void fill_request(const Request& q, VORNSHM& b) {
    b.param = q.param;
    std::memcpy(b.rfidparam, q.rfidparam.data(), sizeof b.rfidparam);
    b.imgx = q.window.x;
    b.imgy = q.window.y;
    b.imgw = q.window.w;
    b.imgh = q.window.h;
    if (q.serialno) b.serialno = *q.serialno;
    if (q.apptag) std::memcpy(b.apptag, q.apptag->data(), sizeof b.apptag);
    if (q.appgen) b.appgen = *q.appgen;
    if (q.carddata) std::memcpy(b.carddata, q.carddata->data(), sizeof b.carddata);
    if (q.image) std::memcpy(b.image, q.image->data(), sizeof b.image);
}

// Index of a card counter: the daemon reads bits 0-1 of `param`.
constexpr unsigned kCounterMask = cardlay::kCountIndexMask;

// Data pages 1 to 15 follow the header page; bit i of a page mask selects page i + 1.
constexpr uint8_t kLastDataPage = cardlay::kDataPages;
// One low bit per data page, so with 15 data pages the mask is 0x7FFF; it keeps higher bits of
// param out of a page selection.
constexpr uint16_t kPageMaskBits = (1u << cardlay::kDataPages) - 1;

// Keeps the highest page whose bit is set, and returns 0 when no bit is set. Example: mask 0x0005
// (bits 0 and 2) selects pages 1 and 3, so the result is 3.
uint8_t last_selected_page(uint16_t mask) {
    uint8_t last = 0;
    for (uint8_t page = 1; page <= kLastDataPage; ++page)
        if (mask & (1u << (page - 1))) last = page;
    return last;
}

// A page read leaves in `retsub` the last page it read. One that ended short of its
// last page holds only part of the card, whatever `ret` says, and must not pass for
// a complete read, however it was asked for (typed call, exec, the C interface). The
// outputs stay for a caller that wants to look at them.
Reply complete_pages(Reply r, uint8_t last_page) {
    // A failed reply already reports itself, and last_page 0 (an empty selection) has no page to
    // reach, so both pass unchanged. Example: a full read that returns ok with sub 9 when 15 is
    // expected becomes PartialRead.
    if (!r.ok() || last_page == 0 || r.result.sub == last_page) return r;
    const uint8_t reached = r.result.sub;
    r.result = client_failure(ClientError::PartialRead,
                              "last page read " + std::to_string(reached) + " of " + std::to_string(last_page));
    // The failure result replaces the whole result, so the page actually reached is put back into
    // sub for the caller.
    r.result.sub = reached;
    return r;
}

}  // namespace

// The filler lambda holds req by reference and runs inside submit, so the request and any data it
// points at only need to live for this call. Page reads are then checked against the page they had
// to reach.
Reply Client::exec(const Request& req, int timeout_ms) {
    Reply r = submit(
        req.cmd, [&req](VORNSHM& b) { fill_request(req, b); }, timeout_ms);
    if (req.cmd == ATOM_READALL) return complete_pages(std::move(r), kLastDataPage);
    // The last page expected comes from the data-page bits of param only.
    if (req.cmd == ATOM_READSELECT) return complete_pages(std::move(r), last_selected_page(req.param & kPageMaskBits));
    return r;
}

// Serves every command that needs only a code and param; every other request field keeps its
// default.
Reply Client::simple(uint8_t cmd, uint32_t param) {
    Request q;
    q.cmd = cmd;
    q.param = param;
    return exec(q);
}

// Commands without data: each passes only its command code and, where it takes one, a param.
Reply Client::init(uint32_t param) { return simple(CMD_PRT_INIT, param); }
Reply Client::status() { return simple(CMD_PRT_STATUS); }
Reply Client::insert() { return simple(CMD_PRT_INSERT); }
Reply Client::cancel_printer() { return simple(CMD_PRT_CANCEL); }
Reply Client::config(uint32_t bits) { return simple(CMD_PRT_CONFIG, bits); }
Reply Client::eject() { return simple(CMD_PRT_EJECT); }
Reply Client::clean() { return simple(CMD_PRT_CLEAN); }
Reply Client::feed() { return simple(CMD_PRT_FEED); }
Reply Client::open() { return simple(CMD_PRT_OPEN); }
Reply Client::close() { return simple(CMD_PRT_CLOSE); }
Reply Client::adjust() { return simple(CMD_PRT_ADJUST); }
Reply Client::clean_stocker() { return simple(CMD_PRT_CLEANSTOCKER); }
Reply Client::version() { return simple(CMD_PRT_VERSION); }
Reply Client::noop() { return simple(CMD_EXIT); }

// The request holds a pointer to the caller's bitmap; its bytes are copied into the block during
// exec.
Reply Client::print_image(const Bitmap& image) {
    Request q;
    q.cmd = CMD_PRT_IMAGE;
    q.image = &image;
    return exec(q);
}

// The window and param go into the block's imgx..imgh and param fields next to the full bitmap.
Reply Client::print_window(const Bitmap& image, const Window& w, uint32_t param) {
    Request q;
    q.cmd = CMD_PRT_PARTIMAGE;
    q.param = param;
    q.window = w;
    q.image = &image;
    return exec(q);
}

Reply Client::rfid_request() { return simple(CMD_RFID_REQ); }

// With no serial number given, the block's serialno is left as it was.
Reply Client::rfid_select(std::optional<uint32_t> serialno) {
    Request q;
    q.cmd = CMD_RFID_SEL;
    q.serialno = serialno;
    return exec(q);
}

// Example: block 0x0123 gives rfidparam[0] = 0x23 and rfidparam[1] = 0x01.
Reply Client::rfid_read(uint16_t block) {
    Request q;
    q.cmd = CMD_RFID_READ;
    q.rfidparam[0] = static_cast<uint8_t>(block & 0xFF);  // the read takes its address low byte first
    q.rfidparam[1] = static_cast<uint8_t>(block >> 8);
    return exec(q);
}

Reply Client::rfid_write(const RfidParam& data) {
    Request q;
    q.cmd = CMD_RFID_WRITE;
    q.rfidparam = data;
    return exec(q);
}

// Example: 0x0123 blocks gives rfidparam[0] = 0x01 and rfidparam[1] = 0x23, the reverse of
// rfid_read.
Reply Client::rfid_pointer_move(uint16_t blocks) {
    Request q;
    q.cmd = CMD_RFID_PTMV;
    q.rfidparam[0] = static_cast<uint8_t>(blocks >> 8);  // the move takes its count high byte first
    q.rfidparam[1] = static_cast<uint8_t>(blocks & 0xFF);
    return exec(q);
}

Reply Client::rfid_pointer_start() { return simple(CMD_RFID_PTST); }

Reply Client::rfid_halt(std::optional<uint32_t> serialno) {
    Request q;
    q.cmd = CMD_RFID_HALT;
    q.serialno = serialno;
    return exec(q);
}

Reply Client::rfid_count(unsigned index) {
    // An index outside the counter mask, such as 4, is refused here and nothing reaches the
    // daemon.
    if (index > kCounterMask) return Reply{client_failure(ClientError::BadInput, "counter index must be 0 to 3"), {}};
    return simple(CMD_RFID_COUNT, index);
}

Reply Client::rfid_carrier_on() { return simple(CMD_RFID_CARRIER_ON); }
Reply Client::rfid_carrier_off() { return simple(CMD_RFID_CARRIER_OFF); }
Reply Client::rfid_reset() { return simple(CMD_RFID_RESET); }
Reply Client::rfid_status() { return simple(CMD_RFID_STAT); }

Reply Client::wait_insert() { return simple(ATOM_WAITINSERTANDHOLD); }
Reply Client::adjust_to_antenna() { return simple(ATOM_ADJUSTSEQALL); }
Reply Client::read_header() { return simple(ATOM_READHEADER); }
Reply Client::read_all() { return simple(ATOM_READALL); }
Reply Client::read_select(uint16_t page_mask) { return simple(ATOM_READSELECT, page_mask); }

// write_param folds the options and whether a generation is given into param; with no appgen the
// block's generation field is not written.
Reply Client::write_card(const CardData& data, const AppTag& apptag, std::optional<uint16_t> appgen,
                         const WriteOptions& w) {
    Request q;
    q.cmd = ATOM_WRITEALL;
    q.param = write_param(w, appgen.has_value());
    q.carddata = &data;
    q.apptag = apptag;
    q.appgen = appgen;
    return exec(q);
}

// Sets card data and tag only, so the block's generation word stays as it was.
Reply Client::recover_card(const CardData& data, const AppTag& apptag) {
    Request q;
    q.cmd = ATOM_RECOVERCARD;
    q.carddata = &data;
    q.apptag = apptag;
    return exec(q);
}

Reply Client::void_card() { return simple(ATOM_VOIDCARD); }
Reply Client::recover_counter() { return simple(ATOM_RECOVERCOUNTER); }

// Unlike write_card, the generation word is always written.
Reply Client::inherit_card(const CardData& data, const AppTag& apptag, uint16_t appgen) {
    Request q;
    q.cmd = ATOM_INHERITCARD;
    q.carddata = &data;
    q.apptag = apptag;
    q.appgen = appgen;
    return exec(q);
}

Reply Client::eject_and_close() { return simple(ATOM_EJECTANDCLOSE); }
Reply Client::maintenance() { return simple(ATOM_MAINTENANCE); }
Reply Client::feed_new() { return simple(ATOM_FEEDNEW); }
Reply Client::create_interim() { return simple(ATOM_CREATEINTERIM); }

}  // namespace vornclient
