// The daemon's fixed values, gathered in one place so tests and modern hosts can
// override them from the command line. Started with no arguments, the defaults hold.
#ifndef VORN_SETTINGS_H
#define VORN_SETTINGS_H

#include <string>

#include "contract/vornshm.h"

namespace vorn {

constexpr const char kDefaultDevice[] = VORN_DEFAULT_DEVICE;
constexpr const char kDefaultPidFile[] = VORN_DEFAULT_PID_FILE;
constexpr int kDefaultShmKey = VORNSHM_KEY;

struct Settings {
    std::string device = kDefaultDevice;
    int shmkey = kDefaultShmKey;
    std::string pidfile = kDefaultPidFile;
    bool trace = false;               // hex dump of every frame on stderr
    bool log_status_changes = false;  // idle status lines only when the status changed
};

}  // namespace vorn

#endif
