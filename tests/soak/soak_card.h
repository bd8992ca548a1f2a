// The card checks of the soak: a full read of the card (header, then all data pages)
// compared with the ledger, and the recovery of a write that was left unfinished.
// Used by the writer, by the other clients (compare only) and by the final check.
#ifndef VORN_SOAK_CARD_H
#define VORN_SOAK_CARD_H

#include <cstdint>

#include "client/vornclient.h"
#include "tests/soak/soak_shared.h"

namespace vornsoak {

struct FullRead {
    bool ok = false;     // both reads gave the card's content
    uint8_t header = 0;  // result of the header read: 0, 4, 5, 0x91 or 0x92
    Content data{};
    Tag tag{};
};

inline bool header_usable(const vornclient::Reply& r) {
    if (r.result.error != vornclient::ClientError::None) return false;
    const uint8_t c = r.result.code;
    return c == RET_OK || c == RET_BLANK || c == RET_INTERIM || c == RET_VOID || c == RET_UNFINISHED;
}

// A header read of a blank or interim card reports no tag.
inline bool reports_tag(uint8_t header) { return header != RET_BLANK && header != RET_INTERIM; }

inline bool holds(const FullRead& r, const Content& data, const Tag& tag) {
    return r.data == data && (!reports_tag(r.header) || r.tag == tag);
}

// What a client sees of the card right now. `run` sends one request and counts it.
template <typename Run>
FullRead read_card(vornclient::Client& c, Run run) {
    FullRead out;
    const vornclient::Reply h = run("read header", [&] { return c.read_header(); });
    if (!header_usable(h)) return out;
    const vornclient::Reply all = run("read all", [&] { return c.read_all(); });
    if (all.result.error != vornclient::ClientError::None || all.result.code != RET_OK) return out;
    out.ok = true;
    out.header = h.result.code;
    out.data = all.out.carddata;
    out.tag = h.out.apptag;
    return out;
}

// Compares a full read with the ledger; it can judge only while no failed write is
// being sorted out. False when the card was found to hold something else.
inline bool compare_read(Shared& sh, const FullRead& r, const char* who) {
    const Ledger& l = sh.ledger;
    if (!r.ok || l.state == CardState::Failed) return true;
    sh.checks.fetch_add(1);
    const bool done = l.state == CardState::Done;
    if (r.header == RET_UNFINISHED) {
        sh.fail("%s: the card reports an unfinished write, but %s", who,
                done ? "the last write was reported done" : "no write was left unfinished");
        return false;
    }
    if (!holds(r, done ? l.intended : l.content, done ? l.intended_tag : l.tag)) {
        sh.fail("%s: the card does not hold what %s", who,
                done ? "a write reported done put there" : "the last write left");
        return false;
    }
    return true;
}

// After a reported fault the ledger takes what the card holds, so one fault is
// reported once.
inline void adopt(Ledger& l, const FullRead& r) {
    l.content = r.data;
    if (reports_tag(r.header)) l.tag = r.tag;
    l.state = CardState::Stable;
    if (r.header == RET_UNFINISHED) {
        // Let the writer recover it to what it holds now.
        l.intended = l.content;
        l.intended_tag = l.tag;
        l.state = CardState::Failed;
    }
}

// The writer's judgement of a full read: settles the ledger, recovering the card when
// a failed write left it unfinished. Returns true when the ledger is Stable again.
template <typename Run>
bool settle(Shared& sh, vornclient::Client& c, const FullRead& r, Run run, const char* who) {
    Ledger& l = sh.ledger;
    if (!r.ok) return false;
    if (l.state != CardState::Failed) {
        if (!compare_read(sh, r, who)) {
            adopt(l, r);
            return l.state == CardState::Stable;
        }
        if (l.state == CardState::Done) {
            l.content = l.intended;
            l.tag = l.intended_tag;
        }
        l.state = CardState::Stable;
        return true;
    }
    sh.checks.fetch_add(1);
    if (r.header == RET_UNFINISHED) {
        sh.unfinished_seen.fetch_add(1);
        const vornclient::Reply rec = run("recover", [&] { return c.recover_card(l.intended, l.intended_tag); });
        if (rec.result.error == vornclient::ClientError::None && rec.result.code == RET_OK) {
            sh.recoveries.fetch_add(1);
            l.state = CardState::Done;  // the next read must find the intended content
        }
        return false;
    }
    if (holds(r, l.intended, l.intended_tag)) {
        l.content = l.intended;
        l.tag = l.intended_tag;
    } else if (!holds(r, l.content, l.tag)) {
        sh.fail(
            "%s: a failed write left content that is neither the old nor the new, "
            "and the card does not report it unfinished",
            who);
        adopt(l, r);
    }
    l.state = CardState::Stable;
    return true;
}

}  // namespace vornsoak

#endif
