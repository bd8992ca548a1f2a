// How every route of the station answers: JSON bodies, errors as
// {"error": {"code", "message"}} with a code named after the status, and the one way
// a path's job number is read.
#ifndef VORN_STATION_HTTP_REPLY_H
#define VORN_STATION_HTTP_REPLY_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace vornstation {

constexpr char kJson[] = "application/json";

enum Status {
    kOk = 200,
    kCreated = 201,
    kAccepted = 202,
    kBadRequest = 400,
    kUnauthorized = 401,
    kNotFound = 404,
    kMethodNotAllowed = 405,
    kConflict = 409,
    kTooLarge = 413,
    kUriTooLong = 414,
    kTooMany = 429,
    kInternal = 500,
    kUnavailable = 503
};

// A path or field quoted back may hold bytes that are not UTF-8: replaced, not thrown.
std::string json_text(const nlohmann::json& j);
void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_error(httplib::Response& res, int status, const std::string& message);

// A job number from a path or a query: digits only, few enough to fit; false otherwise.
bool parse_id(const std::string& s, int64_t* id);

}  // namespace vornstation

#endif
