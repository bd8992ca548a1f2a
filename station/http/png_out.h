// The card bitmap as a PNG, to show a job's printed picture in a browser.
#ifndef VORN_STATION_PNG_OUT_H
#define VORN_STATION_PNG_OUT_H

#include <string>

#include "client/vornclient.h"

namespace vornstation {

constexpr int kCardWidth = VORN_IMAGE_WIDTH;
constexpr int kCardHeight = VORN_IMAGE_HEIGHT;

// A grey PNG, printed pixels black; empty when it cannot be made.
std::string bitmap_png(const vornclient::Bitmap& bmp);

}  // namespace vornstation

#endif
