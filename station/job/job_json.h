// Jobs, policies and card facts as JSON, for the API and the store's small columns.
#ifndef VORN_STATION_JOB_JSON_H
#define VORN_STATION_JOB_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "station/job/job.h"

namespace vornstation {

nlohmann::json policy_to_json(const Policy& p);
// Fields not given keep their defaults; false with the reason for a wrong field.
bool policy_from_json(const nlohmann::json& j, Policy* p, std::string* why);

nlohmann::json card_to_json(const CardFacts& c);
CardFacts card_from_json(const nlohmann::json& j);

// The job as the API shows it: no content, but its sums, steps and result.
nlohmann::json job_to_json(const Job& job);

}  // namespace vornstation

#endif
