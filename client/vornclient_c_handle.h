// What the C API's source files share: the handle behind vorn_client and the
// conversion of a C++ reply into the C one. Not installed.
#ifndef VORN_CLIENT_VORNCLIENT_C_HANDLE_H
#define VORN_CLIENT_VORNCLIENT_C_HANDLE_H

#include "client/vornclient.h"
#include "client/vornclient_c.h"

struct vorn_client {
    explicit vorn_client(vornclient::Options o) : client(std::move(o)) {}
    vornclient::Client client;
};

namespace vornclient {

// Fills `out` (when given) and returns the C error value, as every call does.
int to_c_result(const Reply& r, vorn_reply* out);

// A reason into a caller's buffer of `size` bytes, cut to fit and always ended.
void copy_text(const std::string& text, char* to, size_t size);

}  // namespace vornclient

#endif
