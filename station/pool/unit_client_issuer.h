// A unit reached through its vorndaemon with libvornclient: the card steps as the
// library's calls, under one client lock for the whole card.
#ifndef VORN_STATION_UNIT_CLIENT_ISSUER_H
#define VORN_STATION_UNIT_CLIENT_ISSUER_H

#include <memory>

#include "station/pool/card_issuer.h"
#include "station/pool/unit_pool.h"

namespace vornstation {

std::unique_ptr<CardIssuer> make_client_issuer(const UnitConfig& cfg);

}  // namespace vornstation

#endif
