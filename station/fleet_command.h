// `vornstation --fleet COMMAND [ARGS] [options]`: the fleet's admin commands, on the
// database a station's config (or --store) names, read as the station reads it.
#ifndef VORN_STATION_FLEET_COMMAND_H
#define VORN_STATION_FLEET_COMMAND_H

namespace vornstation {

// From argv[2] on; the exit status.
int fleet_main(int argc, char** argv);

}  // namespace vornstation

#endif
