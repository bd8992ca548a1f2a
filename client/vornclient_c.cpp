/*
 * Wraps the C++ Client behind a C interface. vorn_open builds a handle from the environment
 * options plus the given key and time-out. vorn_exec turns a vorn_params (or an all-zero one) into
 * a Request, runs it through Client::exec and flattens the Reply into a vorn_reply. The name, text
 * and severity lookups map plain C integers back onto the C++ tables. The C error and severity
 * numbers are the C++ enum values themselves, and the static_asserts keep them equal at compile
 * time.
 */
#include "client/vornclient_c.h"

#include <cstring>
#include <new>

#include "buildinfo.h"
#include "client/vornclient_c_handle.h"

using namespace vornclient;

namespace {

// A renumbered ClientError or C constant stops the build instead of handing C callers the wrong
// error number.
#define VORN_SAME(cpp, c) static_assert(static_cast<int>(ClientError::cpp) == (c), "C error codes follow ClientError")
VORN_SAME(None, VORN_E_NONE);
VORN_SAME(NoBlock, VORN_E_NO_BLOCK);
VORN_SAME(NotRunning, VORN_E_NOT_RUNNING);
VORN_SAME(NotAnswering, VORN_E_NOT_ANSWERING);
VORN_SAME(Busy, VORN_E_BUSY);
VORN_SAME(Locked, VORN_E_LOCKED);
VORN_SAME(TimedOut, VORN_E_TIMED_OUT);
VORN_SAME(Refused, VORN_E_REFUSED);
VORN_SAME(Withdrawn, VORN_E_WITHDRAWN);
VORN_SAME(BadInput, VORN_E_BAD_INPUT);
VORN_SAME(System, VORN_E_SYSTEM);
VORN_SAME(UnitLost, VORN_E_UNIT_LOST);
VORN_SAME(DaemonGone, VORN_E_DAEMON_GONE);
VORN_SAME(PartialRead, VORN_E_PARTIAL_READ);
#undef VORN_SAME

// Only fields flagged in p.set become set optionals, so serialno, apptag and appgen are written
// only when the caller asks; the carddata and image pointers pass through unchanged.
Request to_request(uint8_t cmd, const vorn_params& p) {
    Request q;
    q.cmd = cmd;
    q.param = p.param;
    std::memcpy(q.rfidparam.data(), p.rfidparam, sizeof p.rfidparam);
    q.window = Window{p.imgx, p.imgy, p.imgw, p.imgh};
    if (p.set & VORN_SET_SERIALNO) q.serialno = p.serialno;
    if (p.set & VORN_SET_APPTAG) {
        AppTag t;
        std::memcpy(t.data(), p.apptag, t.size());
        q.apptag = t;
    }
    if (p.set & VORN_SET_APPGEN) q.appgen = p.appgen;
    q.carddata = reinterpret_cast<const CardData*>(p.carddata);
    q.image = reinterpret_cast<const Bitmap*>(p.image);
    return q;
}

void to_c_reply(const Reply& r, vorn_reply* o) {
    // Zeroing first sets every byte of the caller's struct, padding included, rather than leaving
    // bytes from an earlier reply.
    std::memset(o, 0, sizeof *o);
    o->error = static_cast<int>(r.result.error);
    o->ret = r.result.code;
    o->retsub = r.result.sub;
    const Outputs& s = r.out;
    o->rps1 = s.rps1;
    o->rps2 = s.rps2;
    o->rps3 = s.rps3;
    o->statflag = s.statflag;
    std::memcpy(o->errcnt, s.errcnt.data(), sizeof o->errcnt);
    o->reqinfo1 = s.reqinfo1;
    o->reqinfo2 = s.reqinfo2;
    o->reqinfo3 = s.reqinfo3;
    o->serialno = s.serialno;
    o->cardconf = s.cardconf;
    o->counta = s.counta;
    o->countb = s.countb;
    o->countc = s.countc;
    o->countd = s.countd;
    o->rfidvalue = s.rfidvalue;
    std::memcpy(o->apptag, s.apptag.data(), sizeof o->apptag);
    o->progress = s.progress;
    o->blockptr = s.blockptr;
    o->appgen = s.appgen;
    o->reslen = s.reslen;
    std::memcpy(o->resdata, s.resdata.data(), sizeof o->resdata);
    std::memcpy(o->carddata, s.carddata.data(), sizeof o->carddata);
}

// The C numbers run without a gap from VORN_E_NONE to the last error the library has.
bool valid_error(int e) { return e >= VORN_E_NONE && e <= VORN_E_PARTIAL_READ; }

#define VORN_SAME_SEVERITY(cpp, c) static_assert(static_cast<int>(Severity::cpp) == (c), "C severities follow Severity")
VORN_SAME_SEVERITY(Ok, VORN_SEV_OK);
VORN_SAME_SEVERITY(Warning, VORN_SEV_WARNING);
VORN_SAME_SEVERITY(Cancelled, VORN_SEV_CANCELLED);
VORN_SAME_SEVERITY(Error, VORN_SEV_ERROR);
#undef VORN_SAME_SEVERITY

}  // namespace

namespace vornclient {

// Returns the client error, 0 on success; a daemon failure shows only in out->ret, so a caller
// passing a null out sees client errors alone.
int to_c_result(const Reply& r, vorn_reply* out) {
    if (out) to_c_reply(r, out);
    return static_cast<int>(r.result.error);
}

}  // namespace vornclient

extern "C" {

// A negative key keeps the key from VORN_SHM_KEY or the built-in default. The time-out is taken as
// given, so a negative one means each command's own default. Because of nothrow, a failed
// allocation returns null rather than throwing across the C boundary.
vorn_client* vorn_open(int key, int timeout_ms) {
    Options o = Options::from_environment();
    if (key >= 0) o.key = key;
    o.timeout_ms = timeout_ms;
    return new (std::nothrow) vorn_client(std::move(o));
}

void vorn_close(vorn_client* c) { delete c; }

void vorn_params_init(vorn_params* p) { std::memset(p, 0, sizeof *p); }

int vorn_exec(vorn_client* c, uint8_t cmd, const vorn_params* p, vorn_reply* out) {
    // A null p runs the command with every parameter zero.
    vorn_params zero;
    if (!p) {
        vorn_params_init(&zero);
        p = &zero;
    }
    Reply r;
    if (!c) {
        r.result = client_failure(ClientError::BadInput, "no client handle");
    } else {
        r = c->client.exec(to_request(cmd, *p));
    }
    return to_c_result(r, out);
}

void vorn_cancel(vorn_client* c) {
    if (c) c->client.request_cancel();
}

void vorn_reset_cancel(vorn_client* c) {
    if (c) c->client.reset_cancel();
}

void vorn_set_progress(vorn_client* c, vorn_progress_fn fn, void* user) {
    if (!c) return;
    if (!fn) {
        c->client.set_progress(nullptr);
        return;
    }
    // The lambda holds copies of fn and user, and the elapsed seconds are not passed on to C.
    c->client.set_progress([fn, user](const Progress& p) {
        const vorn_progress cp{p.cmd, static_cast<uint8_t>(p.started ? 1 : 0), p.progress, p.retsub};
        fn(&cp, user);
    });
}

void vorn_get_sizes(vorn_sizes* out) {
    if (out)
        *out = vorn_sizes{sizeof(vorn_params), sizeof(vorn_reply), VORN_RESDATA_SIZE,
                          VORN_CARDDATA_SIZE,  VORN_IMAGE_SIZE,    VORN_CARD_SIZE};
}

// The code is cut to 8 bits before the lookup, so 0x1FF reads as 0xFF.
int vorn_result_severity(int code) { return static_cast<int>(result_info(static_cast<uint8_t>(code)).severity); }

const char* vorn_version(void) { return VORN_VERSION; }

const char* vorn_result_name(int code) { return result_info(static_cast<uint8_t>(code)).name; }
const char* vorn_result_text(int code) { return result_info(static_cast<uint8_t>(code)).text; }

// Numbers outside the C range get "UNKNOWN" rather than being cast into a ClientError the table
// has no row for.
const char* vorn_error_name(int error) {
    return valid_error(error) ? client_error_info(static_cast<ClientError>(error)).name : "UNKNOWN";
}

const char* vorn_error_text(int error) {
    return valid_error(error) ? client_error_info(static_cast<ClientError>(error)).text : "unknown error";
}

// Values outside 0..255 give null instead of wrapping, so 256 does not read as command 0; codes
// with no CommandInfo also give null.
const char* vorn_command_name(int cmd) {
    const CommandInfo* c = (cmd >= 0 && cmd <= 0xFF) ? command_info(static_cast<uint8_t>(cmd)) : nullptr;
    return c ? c->name : nullptr;
}

}  // extern "C"

// For the other C files of the library (vornclient_issue_c.cpp).
vornclient::Client* vorn_client_cpp(vorn_client* c) { return &c->client; }
