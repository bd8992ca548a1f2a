/*
 * Builds the rig. A reader holding an issued card answers the unit's reader requests, and each
 * answer's size is logged under mu_. exchanges pairs those sizes with the unit's frames for the
 * floor model.
 */
#include "bench/unit_rig.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace vornbench {

namespace {
constexpr uint32_t kCardSerial = 0x5A3C1001;
}

UnitRig::UnitRig() : reader_(vornsim::make_card(vornsim::CardKind::Issued, kCardSerial)) {
    // The line paces the bytes; the unit's own pacing drifts with its thread's wake-ups.
    vornsim::UnitOptions o;
    // The lock keeps the size log consistent with exchanges and clear_log, which read and clear
    // it.
    o.reader = [this](const uint8_t* data, size_t len) {
        std::vector<uint8_t> answer = reader_.answer(data, len);
        std::lock_guard<std::mutex> lk(mu_);
        answer_sizes_.push_back(answer.size());
        return answer;
    };
    unit_ = std::make_unique<vornsim::Unit>(o);
}

UnitRig::~UnitRig() {
    line_.stop();
    unit_->stop();
}

bool UnitRig::start(std::string* error) {
    if (!unit_->start()) {
        *error = unit_->error();
        return false;
    }
    // The unit starts first because the line opens the unit's device.
    return line_.start(unit_->device(), error);
}

void UnitRig::put_card(vornsim::CardKind kind, uint32_t serial) { reader_.put_card(vornsim::make_card(kind, serial)); }

void UnitRig::clear_log() {
    unit_->clear_frames();
    std::lock_guard<std::mutex> lk(mu_);
    answer_sizes_.clear();
}

std::vector<Exchange> UnitRig::exchanges(bool* problem) const {
    std::vector<size_t> sizes;
    {
        std::lock_guard<std::mutex> lk(mu_);
        sizes = answer_sizes_;
    }
    std::vector<Exchange> ex = exchanges_of(unit_->frames(), sizes, problem);
    // Each reply frame should answer one enquiry the unit counted. A mismatch marks the run as
    // outside the floor model.
    if (replies_in(ex) != unit_->enq_count()) *problem = true;
    return ex;
}

int own_shm_key(int n) { return 0x56B00000 + static_cast<int>(getpid() % 0xFFFF) * 16 + n; }

void remove_segment(int key) {
    const int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace vornbench
