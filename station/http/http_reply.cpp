/*
 * Implements the station's reply helpers. JSON bodies are dumped with invalid UTF-8 replaced
 * rather than thrown on, errors carry a code string chosen from the status, and job numbers are
 * parsed strictly.
 */
#include "station/http/http_reply.h"

#include <httplib.h>

#include <algorithm>

namespace vornstation {

namespace {

const char* code_of(int status) {
    switch (status) {
    case kBadRequest: return "bad_request";
    case kUnauthorized: return "unauthorized";
    case kNotFound: return "not_found";
    case kMethodNotAllowed: return "method_not_allowed";
    case kConflict: return "conflict";
    case kTooLarge: return "too_large";
    case kUriTooLong: return "uri_too_long";
    case kTooMany: return "too_many";
    case kUnavailable: return "unavailable";
    // An unlisted status of 500 or above is "internal", and any other is "error". For example, 502
    // gives "internal" and 418 gives "error".
    default: return status >= kInternal ? "internal" : "error";
    }
}

}  // namespace

std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(json_text(body), kJson);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, {{"error", {{"code", code_of(status)}, {"message", message}}}});
}

bool parse_id(const std::string& s, int64_t* id) {
    // A limit of 18 digits keeps every accepted value below 10^18, within int64_t, so stoll cannot
    // overflow. Leading zeros are accepted, so "007" gives 7.
    constexpr size_t kMaxDigits = 18;
    if (s.empty() || s.size() > kMaxDigits ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *id = std::stoll(s);
    return true;
}

}  // namespace vornstation
