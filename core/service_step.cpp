/*
 * Runs the pending request through exec(), announcing it only when its cmd or seqno differs from
 * the last refused one; a seqno exec() left unadvanced marks it refused.
 */
#include "core/service_step.h"

#include "core/daemon.h"

namespace vorn {

int ServiceStep::serve() {
    const int cmd = d_.block()->cmd;
    const int seq = d_.block()->seqno;
    const int r = d_.exec(cmd != refused_cmd_ || seq != refused_seq_);
    if (d_.isupdated()) {
        refused_cmd_ = cmd;
        refused_seq_ = seq;
    } else {
        refused_cmd_ = refused_seq_ = -1;
    }
    return r;
}

}  // namespace vorn
