// The operator page's files, compiled into the program.
#ifndef VORN_STATION_WEB_FILES_H
#define VORN_STATION_WEB_FILES_H

#include <cstddef>
#include <vector>

namespace vornstation {

struct WebFile {
    const char* path;  // as requested, "/index.html"
    const char* type;
    const char* data;
    size_t size;
};

const std::vector<WebFile>& web_files();

}  // namespace vornstation

#endif
