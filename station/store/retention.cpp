/*
 * Validates retention settings and runs sweeps that first remove ended jobs past keep_jobs_days,
 * then drop images past keep_images_days, each as repeated batched store calls. RetentionTimer
 * hands its sweep to a PeriodicThread, taking the cutoff time from its clock.
 */
#include "station/store/retention.h"

namespace vornstation {

bool check_retention(const Retention& r, std::string* why) {
    const std::string most = std::to_string(kMostKeepDays);
    if (r.keep_jobs_days < 1 || r.keep_jobs_days > kMostKeepDays) {
        *why = "keep_jobs_days (--keep-jobs-days): 1 to " + most + " days, not " + std::to_string(r.keep_jobs_days);
        return false;
    }
    if (r.keep_images_days < 0 || r.keep_images_days > r.keep_jobs_days) {
        *why = "keep_images_days (--keep-images-days): 0 to keep_jobs_days (" + std::to_string(r.keep_jobs_days) +
               ") days, not " + std::to_string(r.keep_images_days) + "; a job's images cannot outlive its record";
        return false;
    }
    return true;
}

namespace {

// Runs one kind of batch until a batch comes back short; false when the store failed.
bool in_batches(const std::function<int64_t()>& one_batch, int batch, int64_t* total) {
    for (int i = 0; i < kMostSweepBatches; ++i) {
        const int64_t n = one_batch();
        if (n < 0) return false;
        *total += n;
        // A batch smaller than `batch` means nothing more matched, so the loop stops early.
        // Otherwise it stops after kMostSweepBatches batches.
        if (n < batch) break;
    }
    return true;
}

}  // namespace

SweepTally sweep_store(JobStore& store, const Retention& r, int64_t now_ms, int batch) {
    // Because of the `&&`, a failed removal skips the image drop for this sweep, leaving `dropped`
    // at 0.
    SweepTally t;
    // With keep_images_days 7, the cutoff is now_ms minus 604800000.
    const int64_t images_before = now_ms - r.keep_images_days * kMsPerDay;
    const int64_t jobs_before = now_ms - r.keep_jobs_days * kMsPerDay;
    // Removal first: a job about to go needs no separate drop of its images.
    t.ok = in_batches([&] { return store.remove_ended(jobs_before, batch); }, batch, &t.removed) &&
           in_batches([&] { return store.drop_images(images_before, now_ms, batch); }, batch, &t.dropped);
    return t;
}

RetentionTimer::RetentionTimer(JobStore& store, Retention r, Clock clock, Report report,
                               std::chrono::milliseconds every)
    : store_(store), retention_(r), clock_(std::move(clock)), report_(std::move(report)), every_(every) {}

void RetentionTimer::start() {
    thread_.start(
        every_, [this] { sweep(); }, [this] { sweep(); });
}

void RetentionTimer::sweep() {
    // Sweeps use the default batch size, kSweepBatch.
    const SweepTally t = sweep_store(store_, retention_, clock_());
    if (report_) report_(t);
}

}  // namespace vornstation
