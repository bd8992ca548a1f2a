/*
 * Turns the pool's unit views into the JSON the API and event stream show: one object per unit,
 * and an array of them for a list.
 */
#include "station/http/unit_json.h"

namespace vornstation {

nlohmann::json unit_to_json(const UnitView& u) {
    nlohmann::json j = {{"name", u.name},
                        {"key", u.key},
                        {"alive", u.alive},
                        {"empty", u.empty},
                        {"card_inside", u.card_inside},
                        {"resetting", u.resetting},
                        {"ready", u.ready},
                        {"why", u.why},
                        {"job", nullptr}};
    // job stays null while the unit's job id is 0; otherwise it carries the id, the step's name
    // and the percent.
    if (u.job) j["job"] = {{"id", u.job}, {"step", step_name(u.step)}, {"percent", u.percent}};
    return j;
}

nlohmann::json units_to_json(const std::vector<UnitView>& units) {
    nlohmann::json a = nlohmann::json::array();
    for (const UnitView& u : units) a.push_back(unit_to_json(u));
    return a;
}

}  // namespace vornstation
