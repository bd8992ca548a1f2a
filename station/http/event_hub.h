// Fans the station's events (job state and progress, unit status) out to the readers of
// the event stream. A reader that falls too far behind is dropped rather than let the
// queue grow; its page reconnects and reloads.
#ifndef VORN_STATION_EVENT_HUB_H
#define VORN_STATION_EVENT_HUB_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/job/station_note.h"
#include "station/pool/pool_events.h"

namespace vornstation {

constexpr size_t kMaxQueuedEvents = 1024;
// Each reader holds one of the HTTP server's threads: half of them at most.
constexpr size_t kMaxEventReaders = 32;

class EventReader {
public:
    // The next event as a stream frame, or nothing after `wait` (or once dropped).
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool dropped() const;

private:
    friend class EventHub;
    void push(const std::string& frame);
    void close();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool dropped_ = false;
};

// Also where the pool's events go: each becomes a frame of the stream (pool_stream.cpp).
class EventHub : public PoolEvents {
public:
    // nullptr when the station already has as many readers as it takes.
    std::shared_ptr<EventReader> subscribe();
    void unsubscribe(const std::shared_ptr<EventReader>& r);
    void publish(const std::string& type, const nlohmann::json& data);
    // Wakes and drops every reader (at shutdown).
    void close_all();
    size_t readers() const;

    // In-process observers of job events and operator actions (log, metrics). Added
    // before the pool and the server start; called on the thread that noted the event.
    void listen(NoteListener l);
    void note(const StationNote& n) const override;

    void unit_changed(const UnitView& u) override;
    void job_changed(const Job& j) override;
    bool followed() const override { return readers() > 0; }
    void step_recorded(int64_t job, const std::string& unit, const StepOutcome& o) override;
    void step_progress(int64_t job, const std::string& unit, Step s, int percent) override;
    void unit_reset(const std::string& unit, bool ok, const std::string& why) override;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<EventReader>> readers_;
    uint64_t next_id_ = 1;
    std::vector<NoteListener> listeners_;
};

}  // namespace vornstation

#endif
