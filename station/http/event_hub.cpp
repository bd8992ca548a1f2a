/*
 * Fans events out to readers. publish formats one server-sent event frame with a rising id and
 * pushes a copy into each subscribed reader's bounded queue. Each reader's HTTP thread waits in
 * next() for the next frame. Subscriptions are capped at kMaxEventReaders, and a reader whose
 * queue is full is marked dropped, after which next() returns nothing. Note listeners are a
 * separate list that is called without the lock, on the caller's thread.
 */
#include "station/http/event_hub.h"

#include <algorithm>

namespace vornstation {

std::optional<std::string> EventReader::next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [&] { return dropped_ || !queue_.empty(); });
    // A dropped reader yields nothing even while frames are still queued, so its stream ends
    // rather than continuing with events missing.
    if (queue_.empty() || dropped_) return std::nullopt;
    std::string f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

bool EventReader::dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

void EventReader::push(const std::string& frame) {
    std::lock_guard<std::mutex> lock(mu_);
    // A frame that arrives at a full queue (1024 frames) is not queued; it marks the reader
    // dropped instead, and the wake-up lets next() return at once.
    if (queue_.size() >= kMaxQueuedEvents)
        dropped_ = true;
    else
        queue_.push_back(frame);
    cv_.notify_one();
}

void EventReader::close() {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_ = true;
    cv_.notify_one();
}

std::shared_ptr<EventReader> EventHub::subscribe() {
    std::lock_guard<std::mutex> lock(mu_);
    if (readers_.size() >= kMaxEventReaders) return nullptr;
    readers_.push_back(std::make_shared<EventReader>());
    return readers_.back();
}

void EventHub::unsubscribe(const std::shared_ptr<EventReader>& r) {
    std::lock_guard<std::mutex> lock(mu_);
    readers_.erase(std::remove(readers_.begin(), readers_.end(), r), readers_.end());
}

void EventHub::publish(const std::string& type, const nlohmann::json& data) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string frame = "id: " + std::to_string(next_id_++) + "\nevent: " + type +
                              "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
    for (auto& r : readers_) r->push(frame);
}

void EventHub::close_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : readers_) r->close();
}

size_t EventHub::readers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return readers_.size();
}

void EventHub::listen(NoteListener l) { listeners_.push_back(std::move(l)); }

void EventHub::note(const StationNote& n) const {
    for (const auto& l : listeners_) l(n);
}

}  // namespace vornstation
