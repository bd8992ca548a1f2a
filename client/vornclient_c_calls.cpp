// The C API's typed calls: single commands, whole-card sequences on dumps, and the
// picture to print bitmap conversion, each over the C++ library.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "client/bitmap_load.h"
#include "client/card_dump.h"
#include "client/vornclient_c_handle.h"

using namespace vornclient;

namespace {

static_assert(VORN_CARD_SIZE == kCardSize, "the C API's card is the dump files' card");

Reply no_handle() { return Reply{client_failure(ClientError::BadInput, "no client handle"), {}}; }

// Runs `call` on the handle's client, or reports the missing handle.
template <typename Call>
int run(vorn_client* c, vorn_reply* out, Call call) {
    return to_c_result(c ? call(c->client) : no_handle(), out);
}

// Holds the client lock over the commands of one card, so no other client swaps the
// card or the block's image in between.
class Session {
public:
    explicit Session(Client& c) : c_(c), result_(c.lock_session()) {}
    ~Session() {
        if (held()) c_.unlock_session();
    }
    bool held() const { return result_.error == ClientError::None; }
    Reply failure() const { return Reply{result_, {}}; }

private:
    Client& c_;
    Result result_;
};

// Header read and full read, the start of every whole-card sequence; false with the
// failing step's reply in *end.
bool read_card(Client& c, Reply* header, Reply* data, Reply* end) {
    *header = c.read_header();
    if (!header->ok()) {
        *end = *header;
        return false;
    }
    *data = c.read_all();
    if (!data->ok()) {
        *end = *data;
        return false;
    }
    return true;
}

// Copies a dump the caller gave, refusing any size but a card's.
bool take_dump(const uint8_t* bytes, size_t size, CardDump* dump, Reply* end) {
    if (!bytes || size != kCardSize) {
        *end = Reply{client_failure(ClientError::BadInput, "a card dump has " + std::to_string(kCardSize) +
                                                               " bytes, not " + std::to_string(bytes ? size : 0)),
                     {}};
        return false;
    }
    std::memcpy(dump->data(), bytes, kCardSize);
    return true;
}

WriteOptions to_write_options(const vorn_write_options& w) {
    WriteOptions o;
    o.all_blocks = w.all_blocks != 0;
    o.step_counter_d = w.step_counter_d != 0;
    o.skip_verify = w.skip_verify != 0;
    o.close_gap = w.close_gap != 0;
    o.start = w.start;
    o.count = w.count;
    return o;
}

}  // namespace

void vornclient::copy_text(const std::string& text, char* to, size_t size) {
    if (!to || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

extern "C" {

int vorn_status(vorn_client* c, vorn_reply* out) {
    return run(c, out, [](Client& cl) { return cl.status(); });
}

int vorn_read_header(vorn_client* c, vorn_reply* out) {
    return run(c, out, [](Client& cl) { return cl.read_header(); });
}

int vorn_count(vorn_client* c, unsigned index, vorn_reply* out) {
    return run(c, out, [index](Client& cl) { return cl.rfid_count(index); });
}

int vorn_void_card(vorn_client* c, vorn_reply* out) {
    return run(c, out, [](Client& cl) { return cl.void_card(); });
}

int vorn_print_bitmap(vorn_client* c, const uint8_t* bitmap, vorn_reply* out) {
    if (!bitmap) return to_c_result(Reply{client_failure(ClientError::BadInput, "no bitmap"), {}}, out);
    return run(c, out, [bitmap](Client& cl) { return cl.print_image(*reinterpret_cast<const Bitmap*>(bitmap)); });
}

int vorn_read_dump(vorn_client* c, uint8_t* dump, vorn_reply* out) {
    return run(c, out, [dump](Client& cl) {
        Session s(cl);
        if (!s.held()) return s.failure();
        Reply header, data, end;
        if (!read_card(cl, &header, &data, &end)) return end;
        const CardDump d = dump_from_reads(header.out, data.out);
        if (dump) std::memcpy(dump, d.data(), d.size());
        return data;
    });
}

int vorn_write_dump(vorn_client* c, const uint8_t* dump, size_t size, const vorn_write_options* w, vorn_reply* out) {
    CardDump d;
    Reply refused;
    if (!take_dump(dump, size, &d, &refused)) return to_c_result(refused, out);
    const vorn_write_options none{};
    const vorn_write_options& opts = w ? *w : none;
    return run(c, out, [&d, &opts](Client& cl) {
        Session s(cl);
        if (!s.held()) return s.failure();
        // The full read puts the card's present content in the daemon's image, so
        // that only the blocks that differ from the dump are written.
        Reply header, data, end;
        if (!read_card(cl, &header, &data, &end)) return end;
        std::optional<uint16_t> gen;
        if (!opts.keep_gen) gen = dump_appgen(d);
        return cl.write_card(dump_carddata(d), dump_apptag(d), gen, to_write_options(opts));
    });
}

int vorn_recover_dump(vorn_client* c, const uint8_t* dump, size_t size, vorn_reply* out) {
    CardDump d;
    Reply refused;
    const bool from_dump = dump != nullptr;
    if (from_dump && !take_dump(dump, size, &d, &refused)) return to_c_result(refused, out);
    return run(c, out, [&d, from_dump](Client& cl) {
        Session s(cl);
        if (!s.held()) return s.failure();
        // Without a dump the card's own content is read and written back, so only the
        // counters and the recovery mark change.
        Reply header, data, end;
        if (from_dump) {
            header = cl.read_header();
            if (!header.ok()) return header;
            return cl.recover_card(dump_carddata(d), dump_apptag(d));
        }
        if (!read_card(cl, &header, &data, &end)) return end;
        return cl.recover_card(data.out.carddata, header.out.apptag);
    });
}

int vorn_picture_bitmap(const uint8_t* bytes, size_t size, int threshold, uint8_t* bitmap, char* why, size_t why_size) {
    std::string reason;
    GrayImage img;
    Bitmap b;
    const std::vector<uint8_t> data = bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{};
    if (!bitmap) {
        reason = "no bitmap to fill";
    } else if (decode_picture(data, "picture", &img, &reason) &&
               to_card_bitmap(img, threshold < 0 ? kDefaultThreshold : threshold, nullptr, &b, &reason)) {
        std::memcpy(bitmap, b.data(), b.size());
        copy_text("", why, why_size);
        return VORN_E_NONE;
    }
    copy_text(reason, why, why_size);
    return VORN_E_BAD_INPUT;
}

}  // extern "C"
