/*
 * Bridges the C issuing interface to the C++ issue_card job. vorn_issue turns the caller's input
 * and policy structs into an IssueRequest, wraps an optional C callback as the request's on_step
 * hook, and runs the job on the handle's client; the IssueResult is then flattened into the
 * fixed-size C result. The verdict and class values are cast straight between the C and C++ enums,
 * and the static checks tie the listed values together. The init functions take their defaults
 * from default-constructed C++ objects, so C callers get the same defaults as C++ callers. The
 * name lookups bounds-check an int before casting it to an enum.
 */
#include "client/vornclient_issue_c.h"

#include <cstdio>
#include <cstring>

#include "client/card_issue.h"
#include "client/holder_content.h"
#include "client/vornclient_c_handle.h"

using namespace vornclient;

// The C++ client behind a handle (vornclient_c.cpp).
vornclient::Client* vorn_client_cpp(vorn_client* c);

namespace {

// A drift between the listed C constants and the C++ enum values stops the build instead of
// misreading the casts below.
static_assert(static_cast<int>(IssueVerdict::Issued) == VORN_ISSUED, "C verdicts follow IssueVerdict");
static_assert(static_cast<int>(IssueVerdict::Failed) == VORN_ISSUE_FAILED, "C verdicts follow IssueVerdict");
static_assert(static_cast<int>(IssueVerdict::Cancelled) == VORN_ISSUE_CANCELLED, "C verdicts follow IssueVerdict");
static_assert(static_cast<int>(CardClass::Inconsistent) == VORN_CLASS_INCONSISTENT, "C classes follow CardClass");

// Counts taken as the last enumerator plus one; they bound the name lookups at the end of the
// file.
constexpr int kSteps = static_cast<int>(IssueStep::Done) + 1;
constexpr int kStates = static_cast<int>(CardState::Unknown) + 1;
constexpr int kClasses = static_cast<int>(CardClass::Inconsistent) + 1;

// The int flags become bools (any nonzero is true); allowed_classes passes through as the class
// bit mask.
IssuePolicy to_policy(const vorn_issue_policy& p) {
    IssuePolicy o;
    o.allowed = p.allowed_classes;
    o.verify = p.verify != 0;
    o.print_first = p.print_first != 0;
    o.max_refused = p.max_refused;
    o.hopper_wait_ms = p.hopper_wait_ms;
    return o;
}

// The struct is zeroed first, so unused step slots and the reason tail are 0. Steps past
// VORN_ISSUE_MAX_STEPS are dropped: a job of 40 steps leaves nsteps 32. snprintf cuts the reason
// to the buffer and always ends it.
void to_c_result(const IssueResult& r, vorn_issue_result* o) {
    std::memset(o, 0, sizeof *o);
    o->verdict = static_cast<int>(r.verdict);
    o->class_before = static_cast<int>(r.class_before);
    o->card_state = static_cast<int>(r.card);
    o->serialno = r.serial;
    o->counta = r.after.counta;
    o->countb = r.after.countb;
    o->countc = r.after.countc;
    o->countd = r.after.countd;
    o->first_bad_block = r.first_bad_block;
    o->refused = r.refused;
    o->total_ms = r.total_ms;
    for (const StepRecord& s : r.steps) {
        if (o->nsteps == VORN_ISSUE_MAX_STEPS) break;
        vorn_issue_step& d = o->steps[o->nsteps++];
        d.step = static_cast<int>(s.step);
        d.error = static_cast<int>(s.result.error);
        d.ret = s.result.code;
        d.retsub = s.result.sub;
        d.ms = s.ms;
    }
    std::snprintf(o->reason, sizeof o->reason, "%s", r.reason.c_str());
}

}  // namespace

extern "C" {

// Without this call a zeroed input would have window_param 0 rather than IssuePicture's default.
void vorn_issue_input_init(vorn_issue_input* in) {
    std::memset(in, 0, sizeof *in);
    in->window_param = IssuePicture().window_param;
}

// Null checks come first, then holder_content checks the fields themselves; either failure fills
// why. Nothing is written into in or carddata until both have passed.
int vorn_issue_input_holder(vorn_issue_input* in, uint8_t* carddata, const uint8_t* tag, size_t taglen, uint32_t gen,
                            const uint8_t* record, size_t reclen, char* why, size_t why_size) {
    std::string reason;
    HolderFields f;
    IssueContent content;
    if (!in || !carddata || (taglen && !tag) || (reclen && !record)) {
        reason = "no input, card data buffer, tag or record where one is needed";
    } else {
        if (taglen) f.tag.assign(reinterpret_cast<const char*>(tag), taglen);  // tag may be NULL when empty
        f.gen = gen;
        if (reclen) f.record.assign(reinterpret_cast<const char*>(record), reclen);
    }
    if (!reason.empty() || !holder_content(f, &content, &reason)) {
        copy_text(reason, why, why_size);
        return VORN_ISSUE_BAD_INPUT;
    }
    // Copies the content's full data size into the caller's buffer, which must hold
    // VORN_CARDDATA_SIZE bytes.
    std::memcpy(carddata, content.data.data(), content.data.size());
    std::memcpy(in->apptag, content.tag.data(), content.tag.size());
    in->appgen = content.gen;
    in->carddata = carddata;
    copy_text("", why, why_size);
    return 0;
}

// Defaults come from a default IssuePolicy, so the C and C++ defaults cannot differ.
void vorn_issue_policy_init(vorn_issue_policy* p) {
    const IssuePolicy d;
    p->allowed_classes = d.allowed;
    p->verify = d.verify;
    p->print_first = d.print_first;
    p->max_refused = d.max_refused;
    p->hopper_wait_ms = d.hopper_wait_ms;
}

int vorn_issue(vorn_client* c, const vorn_issue_input* in, const vorn_issue_policy* policy, vorn_issue_callback cb,
               void* user, vorn_issue_result* out) {
    // On this early return out is left untouched, so callers must test the return value before
    // reading out.
    if (!c || !in || !in->carddata || !out) return VORN_ISSUE_BAD_INPUT;
    IssueRequest q;
    std::memcpy(q.content.data.data(), in->carddata, q.content.data.size());
    std::memcpy(q.content.tag.data(), in->apptag, q.content.tag.size());
    q.content.gen = in->appgen;
    // The image is used in place, not copied, so it must stay valid until vorn_issue returns; NULL
    // means nothing is printed.
    q.picture.image = reinterpret_cast<const Bitmap*>(in->image);
    if (in->has_window) q.picture.window = Window{in->imgx, in->imgy, in->imgw, in->imgh};
    q.picture.window_param = in->window_param;
    if (policy) q.policy = to_policy(*policy);
    // The note pointer handed to cb is only valid during that call.
    if (cb)
        q.on_step = [cb, user](const IssueEvent& e) {
            cb(user, static_cast<int>(e.step), e.finished ? 1 : 0, e.serial, e.note.c_str());
        };
    // Blocks until the job ends; the verdict returned is the one stored in out.
    const IssueResult r = issue_card(*vorn_client_cpp(c), q);
    to_c_result(r, out);
    return out->verdict;
}

// Out-of-range values give "unknown" instead of an invalid enum cast.
const char* vorn_issue_step_name(int step) {
    return step >= 0 && step < kSteps ? issue_step_name(static_cast<IssueStep>(step)) : "unknown";
}

const char* vorn_issue_class_name(int cls) {
    return cls >= 0 && cls < kClasses ? card_class_name(static_cast<CardClass>(cls)) : "unknown";
}

const char* vorn_issue_card_state_name(int state) {
    return state >= 0 && state < kStates ? card_state_name(static_cast<CardState>(state)) : "unknown";
}

}  // extern "C"
