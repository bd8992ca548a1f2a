// The unit routes (status, one unit, its reset) and the event stream.
#include <httplib.h>

#include "station/http/http_api.h"
#include "station/http/http_reply.h"
#include "station/http/unit_json.h"

namespace vornstation {

namespace {

constexpr std::chrono::seconds kKeepAliveEvery{15};

}  // namespace

void HttpApi::list_units(const Request&, Response& res) {
    // When the options give a units function, its list answers instead of the local pool's.
    send_json(res, kOk, {{"units", opt_.units ? opt_.units() : units_to_json(pool_.units())}});
}

// A unit of this station by its name; on a fleet also any station's unit by its fleet
// name ("desk-2/u1"), answered as the fleet's list shows it.
void HttpApi::get_unit(const Request& req, Response& res) {
    std::string name = req.matches[1];
    // A second capture is joined to the first as "station/unit", the form fleet names take.
    if (req.matches.size() > 2) name += "/" + std::string(req.matches[2]);
    if (opt_.units) {
        // The first entry whose fleet name matches wins; a plain name matches only entries not
        // marked remote.
        for (const nlohmann::json& u : opt_.units())
            if (u.value("fleet_name", "") == name || (!u.value("remote", false) && u.value("name", "") == name))
                return send_json(res, kOk, u);
        return send_error(res, kNotFound, "no unit " + name);
    }
    const auto u = pool_.unit(name);
    if (!u) return send_error(res, kNotFound, "no unit " + name);
    send_json(res, kOk, unit_to_json(*u));
}

void HttpApi::reset_unit(const Request& req, Response& res) {
    const std::string name = req.matches[1];
    const UnitPool::ResetAnswer answer = pool_.reset(name);
    // Every reset request is noted, refused or not, before the reply is chosen.
    StationNote n = action_note(req, "reset", 0, answer == UnitPool::ResetAnswer::Started ? "" : "refused");
    n.unit = name;
    events_.note(n);
    switch (answer) {
    case UnitPool::ResetAnswer::NotFound: return send_error(res, kNotFound, "no unit " + name);
    case UnitPool::ResetAnswer::Busy:
        return send_error(res, kConflict, "unit " + name + " is running a job or a reset");
    case UnitPool::ResetAnswer::Started: break;
    }
    // The unit is read again after the reset starts so the reply shows its new state, or null if
    // it is no longer found.
    const auto u = pool_.unit(name);
    send_json(res, kAccepted, u ? unit_to_json(*u) : nlohmann::json(nullptr));
}

void HttpApi::event_stream(const Request&, Response& res) {
    auto reader = events_.subscribe();
    if (!reader) return send_error(res, kTooMany, "too many event readers");
    res.set_header("Cache-Control", "no-store");
    // The flag sits behind a shared pointer because the provider is called once per chunk and must
    // remember that the greeting went out.
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [reader, first](size_t, httplib::DataSink& sink) {
            std::string out;
            if (*first) {
                *first = false;
                // The first chunk goes out at once, so the client gets the headers and a
                // one-second reconnect delay without waiting for an event.
                out = "retry: 1000\n: connected\n\n";
            } else {
                // Waits up to 15 seconds; with no frame a comment line goes out instead, which
                // event-stream clients ignore.
                auto frame = reader->next(kKeepAliveEvery);
                if (reader->dropped()) {
                    sink.done();
                    return false;
                }
                out = frame ? *frame : ": keep-alive\n\n";
            }
            return sink.write(out.data(), out.size());
        },
        [this, reader](bool) { events_.unsubscribe(reader); });
}

}  // namespace vornstation
