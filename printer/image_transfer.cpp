// Image transfer: the bitmap of the command block goes to the unit as acknowledged
// chunks of unit command 0x7B; the unit's reply is fetched once, after the last one.
#include "core/daemon.h"
#include "link/link_protocol.h"
#include "link/printer_codes.h"
#include "link/unit_codes.h"
#include "printer/image_chunks.h"

namespace {

constexpr uint32_t kParamModeBit = 1u << 0;  // partial image: mode byte '0'
constexpr uint32_t kParamLastBit = 1u << 1;  // partial image: the last chunk ends the picture

}  // namespace

int ICCDAEMON::cmd_prt_image() {
    vornprt::ImageJob job = {vornprt::full_window(), unitimg::END_LAST, unitimg::MODE_0, false};
    return send_image(job);
}

int ICCDAEMON::cmd_prt_partimage() {
    vornprt::ImageJob job;
    if (!vornprt::make_window(svorn->imgx, svorn->imgy, svorn->imgw, svorn->imgh, &job.win)) {
        // Outside the 400 x 556 bitmap: refused before anything reaches the unit.
        svorn->progress = 0;
        svorn->ret = RET_UNKNOWN;
        svorn->retsub = 0;
        return -1;
    }
    job.lastmark = (svorn->param & kParamLastBit) ? unitimg::END_LAST : unitimg::END_MORE;
    job.mode = (svorn->param & kParamModeBit) ? unitimg::MODE_0 : unitimg::MODE_1;
    job.earlyprogress = true;
    return send_image(job);
}

int ICCDAEMON::send_image(const vornprt::ImageJob& job) {
    svorn->progress = 0;
    card.needfeedforantenna = true;
    clearcancelflag();
    const int chunks = job.win.chunks;
    unsigned char chunk[vornlink::kMaxPayload];
    for (int k = 0; k < chunks; ++k) {
        const int n = vornprt::build_chunk(svorn->image, job, k, chunk);
        if (!unit.send(unitcmd::IMAGE, chunk, n)) {
            svorn->ret = RET_NOANSWER;
            return -1;
        }
        if (job.earlyprogress) svorn->progress = vornprt::progress_after(k, chunks);
        if (iscancelled()) {
            svorn->ret = RET_CANCELLED;
            svorn->retsub = 0;
            return -1;
        }
        svorn->progress = vornprt::progress_after(k, chunks);
    }
    if (unit.getresponse(true) <= 0) {
        svorn->ret = RET_NOANSWER;
        return -1;
    }
    return unit.seterrcode();
}
