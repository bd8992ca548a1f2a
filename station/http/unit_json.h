// A unit as the API and the event stream show it.
#ifndef VORN_STATION_UNIT_JSON_H
#define VORN_STATION_UNIT_JSON_H

#include <vector>

#include <nlohmann/json.hpp>

#include "station/pool/pool_events.h"

namespace vornstation {

nlohmann::json unit_to_json(const UnitView& u);
nlohmann::json units_to_json(const std::vector<UnitView>& units);

}  // namespace vornstation

#endif
