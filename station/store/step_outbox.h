// A station's records that could not reach the fleet's database (steps of a card under
// way, its end, a state change), kept on the station's own disk in order until the
// database is back: the card is finished meanwhile and nothing of it is lost.
#ifndef VORN_STATION_STEP_OUTBOX_H
#define VORN_STATION_STEP_OUTBOX_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornstation {

constexpr char kOutboxFile[] = "fleet-outbox.jsonl";

class StepOutbox {
public:
    void set_path(std::string path) { path_ = std::move(path); }
    bool enabled() const { return !path_.empty(); }
    bool empty() const;
    // Appends one record and syncs it to disk before returning.
    bool append(const nlohmann::json& record);
    // Every record, oldest first; a line cut short by a crash is left out.
    std::vector<nlohmann::json> read() const;
    bool clear();
    // Keeps a record the database refused, with its reason, in a file beside the outbox
    // for the operator; synced before returning.
    bool set_aside(const nlohmann::json& record, const std::string& refusal);
    std::string aside_path() const { return path_ + ".refused"; }

private:
    std::string path_;
};

}  // namespace vornstation

#endif
