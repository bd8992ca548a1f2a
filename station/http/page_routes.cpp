// The page's own files: a fixed list compiled in, nothing else is read.
#include <httplib.h>

#include "station/http/http_api.h"
#include "station/http/http_reply.h"
#include "station/web/web_files.h"

namespace vornstation {

namespace {

// Linear search of the compiled-in list by exact path; null when nothing matches.
const WebFile* web_file(const std::string& path) {
    for (const WebFile& f : web_files())
        if (path == f.path) return &f;
    return nullptr;
}

}  // namespace

void HttpApi::install_page(httplib::Server& srv) {
    for (const WebFile& f : web_files()) {
        const WebFile* file = &f;
        // Each handler captures a pointer to its own list entry and serves that entry's bytes and
        // type.
        const auto serve = [file](const Request&, Response& res) {
            res.set_header("Cache-Control", "no-cache");
            // nosniff keeps browsers to the declared content type.
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(file->data, file->size, file->type);
        };
        srv.Get(f.path, serve);
        // The index file also answers at the bare root.
        if (std::string(f.path) == "/index.html") srv.Get("/", serve);
    }
}

void HttpApi::openapi(const Request&, Response& res) {
    const WebFile* f = web_file("/openapi.json");
    res.set_content(f->data, f->size, kJson);
}

}  // namespace vornstation
