// The job routes: submit, list, the day's summary, one job and its picture, and the
// operator's actions on a job.
#include <httplib.h>

#include <ctime>

#include "station/http/http_api.h"
#include "station/http/http_reply.h"
#include "station/http/job_input.h"
#include "station/http/png_out.h"
#include "station/job/job_json.h"

namespace vornstation {

using nlohmann::json;

namespace {

// Upper bound for the "limit" query parameter of list_jobs; a larger value is refused with 400,
// not clamped.
constexpr int kMaxListLimit = 1000;

// Local midnight of the day `now_ms` falls in, as wall-clock milliseconds: "today" is
// the station's own day.
int64_t start_of_day_ms(int64_t now) {
    constexpr int64_t kMsPerSecond = 1000;
    // Whole seconds since the epoch. The dropped millisecond remainder cannot change the result,
    // since the time of day is cleared below.
    const time_t t = static_cast<time_t>(now / kMsPerSecond);
    struct tm day {};
    localtime_r(&t, &day);
    // Clearing the time of day keeps the local date, so 14:35:12 on some day becomes 00:00:00 of
    // that same day.
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    // With -1, mktime works out for itself whether daylight saving applies at midnight, so the
    // result is right even when midnight and `now` have different offsets.
    day.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&day)) * kMsPerSecond;
}

// A job request from a multipart form: one field per part, empty parts left out.
bool request_from_form(const httplib::Request& req, JobRequest* r, std::string* why) {
    // A part that is missing gives nullopt, so the optional fields stay unset and key and unit
    // fall back to empty strings.
    const auto field = [&](const char* name) -> std::optional<std::string> {
        if (!req.has_file(name)) return std::nullopt;
        return req.get_file_value(name).content;
    };
    r->key = field("key").value_or("");
    r->unit = field("unit").value_or("");
    r->dump = field("dump");
    r->picture = field("picture");
    r->tag = field("tag");
    r->record = field("record");
    r->policy = field("policy");
    // Both names are passed together so that generation_from_form can refuse a form that gives
    // both.
    if (!generation_from_form(field("gen"), field("generation"), r, why)) return false;
    // An empty part counts as not given. For example, an empty "dump" part leaves dump unset, so
    // the holder fields are used instead of an empty dump.
    for (auto* e : {&r->dump, &r->picture, &r->tag, &r->record, &r->policy})
        if (*e && e->value().empty()) e->reset();
    return true;
}

// A job's own answer: the record and its card image in base64, null once retention
// dropped it or when the stored bytes fail their sum (`damaged` then says why).
json job_detail_json(const Job& job, const std::string& damaged) {
    json j = job_to_json(job);
    // The dump is shown only when the content was read back intact and retention has not dropped
    // the images; an images_dropped_ms of zero means not dropped.
    const bool kept = damaged.empty() && job.images_dropped_ms == 0;
    const auto& d = job.content.dump;
    j["dump"] =
        kept ? json(base64_encode(std::string(reinterpret_cast<const char*>(d.data()), d.size()))) : json(nullptr);
    // The key is present only when the content is damaged, so a sound job's answer has no such
    // field.
    if (!damaged.empty()) j["content_damaged"] = damaged;
    return j;
}

}  // namespace

// Returns the error text for a submit, or empty when the target is acceptable. An empty target
// means any unit and always passes. Without a target_known hook only the local pool's unit names
// are accepted; with one, the hook decides.
std::string HttpApi::unknown_target(const std::string& t) const {
    if (t.empty()) return "";
    if (!opt_.target_known) return pool_.has_unit(t) ? "" : "unit: no unit named " + t;
    return opt_.target_known(t) ? "" : "unit: no station, station/unit or unit named " + t + " in the fleet";
}

// A non-numeric id and an id the store lacks both get the same 404. On nullopt the response is
// already written, so the caller must just return.
std::optional<Job> HttpApi::job_or_404(const Request& req, Response& res) {
    int64_t id = 0;
    std::optional<Job> j;
    if (parse_id(req.matches[1], &id)) j = store_.get(id);
    if (!j) send_error(res, kNotFound, "no job " + std::string(req.matches[1]));
    return j;
}

// Steps: read the form or JSON, check it into a Job, check the target, then add the job to the
// store. Any failure before the store is a 400, a store failure is a 500.
void HttpApi::submit_job(const Request& req, Response& res) {
    JobRequest r;
    std::string why;
    const bool read =
        req.is_multipart_form_data() ? request_from_form(req, &r, &why) : request_from_json(req.body, &r, &why);
    if (!read) return send_error(res, kBadRequest, why);
    Job job;
    if (!job_from_request(r, &job, &why)) return send_error(res, kBadRequest, why);
    const std::string unknown = unknown_target(job.target);
    if (!unknown.empty()) return send_error(res, kBadRequest, unknown);
    bool created = false;
    // When add reports created as false, the answer is 200 instead of 201. The event, the note and
    // the pool wake are then skipped.
    if (!store_.add(&job, &created, &why)) return send_error(res, kInternal, "job store: " + why);
    // The answer shows the record as the store now holds it, not the copy built from the request.
    auto stored = store_.get(job.id);
    if (!stored) return send_error(res, kInternal, "job store: the job just added is missing");
    const json j = job_to_json(*stored);
    if (created) {
        events_.publish("job", j);
        StationNote n = action_note(req, "", job.id, "");
        n.kind = NoteKind::Submitted;
        n.unit = job.target;
        events_.note(n);
        pool_.wake();
    }
    send_json(res, created ? kCreated : kOk, j);
}

void HttpApi::list_jobs(const Request& req, Response& res) {
    JobFilter f;
    if (req.has_param("state")) {
        JobState s;
        if (!state_from_name(req.get_param_value("state"), &s)) return send_error(res, kBadRequest, "state: unknown");
        f.state = s;
    }
    f.unit = req.get_param_value("unit");
    for (const auto& [name, field, most] :
         {std::tuple<const char*, int64_t*, int64_t>{"limit", nullptr, kMaxListLimit},
          std::tuple<const char*, int64_t*, int64_t>{"before", &f.before_id, INT64_MAX}}) {
        if (!req.has_param(name)) continue;
        int64_t v = 0;
        if (!parse_id(req.get_param_value(name), &v) || v < 1 || v > most)
            return send_error(res, kBadRequest,
                              std::string(name) + ": a whole number from 1 to " + std::to_string(most));
        if (field)
            *field = v;
        else
            f.limit = static_cast<int>(v);
    }
    // One more than asked tells whether another page follows, without a count.
    const int asked = f.limit;
    ++f.limit;
    std::vector<Job> jobs = store_.list(f);
    // Worked case: asked is 50 and the store is asked for 51. If 51 come back, `more` is true and
    // the 51st is dropped from the page.
    const bool more = static_cast<int>(jobs.size()) > asked;
    if (more) jobs.pop_back();
    // Written out a job at a time: a page of a thousand jobs as one JSON tree is
    // tens of megabytes, a peak the allocator would then keep.
    std::string body = "{\"jobs\":[";
    for (const Job& j : jobs) body += json_text(job_to_json(j)) + ",";
    // Drops the trailing comma; an empty page has none to drop.
    if (!jobs.empty()) body.pop_back();
    // "next" is the id of this page's last job, which a client passes back as "before"; it is null
    // when no page follows.
    body += "],\"next\":" + json_text(more ? json(jobs.back().id) : json(nullptr)) + "}";
    res.status = kOk;
    res.set_content(std::move(body), kJson);
}

void HttpApi::summary(const Request&, Response& res) {
    // The "today" counts restart at the station's local midnight, and day_start tells the reader
    // which instant that was.
    const int64_t since = start_of_day_ms(now_ms());
    const JobCounts c = store_.count(since);
    send_json(res, kOk,
              {{"pending", c.pending},
               {"held", c.held},
               {"processing", c.processing},
               {"completed_today", c.completed_since},
               {"failed_today", c.failed_since},
               {"day_start", since}});
}

// The job's own answer carries its card image; a damaged one is still shown, saying so.
void HttpApi::get_job(const Request& req, Response& res) {
    auto j = job_or_404(req, res);
    if (!j) return;
    std::string damaged;
    // This second read asks for the content as well. If it fails with a reason, the plain record
    // is still shown with that reason. If it fails without one, the job is gone and the answer is
    // 404.
    auto full = store_.get(j->id, true, &damaged);
    if (!full && damaged.empty()) return send_error(res, kNotFound, "no job " + std::to_string(j->id));
    send_json(res, kOk, job_detail_json(full ? *full : *j, full ? "" : damaged));
}

void HttpApi::job_picture(const Request& req, Response& res) {
    auto j = job_or_404(req, res);
    if (!j) return;
    std::string why;
    auto full = store_.get(j->id, true, &why);
    // Here any failure to read the content is a 500 with the store's reason, unlike get_job, which
    // still answers when the content is damaged.
    if (!full) return send_error(res, kInternal, why);
    if (full->images_dropped_ms != 0)
        return send_error(
            res, kNotFound,
            "job " + std::to_string(j->id) + "'s picture was dropped: images are kept a set time after a job ends");
    if (!full->content.picture) return send_error(res, kNotFound, "job " + std::to_string(j->id) + " has no picture");
    res.set_content(bitmap_png(*full->content.picture), "image/png");
}

void HttpApi::job_action(const Request& req, Response& res, JobAction action, const std::string& reason) {
    auto j = job_or_404(req, res);
    if (!j) return;
    // The store decides. The answer follows its result: NotFound gives 404, NotAllowed gives 409,
    // AskWorker gives 202 after the pool is told to cancel the running job, and Done gives 200.
    const ActionResult r = store_.apply(j->id, action, reason);
    std::string refused;
    if (r == ActionResult::NotAllowed) {
        // A held job may get a specific refusal from held_refusal. A null falls back to the
        // generic text, which names the state read before the action.
        const char* held = j->state == JobState::Held ? held_refusal(action, *j) : nullptr;
        refused = held ? std::string(held) : std::string("not allowed while the job is ") + state_name(j->state);
    }
    // Every attempt is noted, refused and not-found ones included, with the refusal or "asked the
    // worker" as its detail.
    events_.note(
        action_note(req, action_name(action), j->id, r == ActionResult::AskWorker ? "asked the worker" : refused));
    switch (r) {
    case ActionResult::NotFound: return send_error(res, kNotFound, "no job " + std::to_string(j->id));
    case ActionResult::NotAllowed: return send_error(res, kConflict, refused);
    case ActionResult::AskWorker: pool_.cancel_running(j->id); break;
    case ActionResult::Done: note_applied(action, reason, *j); break;
    }
    // A deleted job has no record left to show, so both its event and its answer carry only the
    // id.
    if (action == JobAction::Delete) {
        events_.publish("job-deleted", {{"id", j->id}});
        return send_json(res, kOk, {{"deleted", j->id}});
    }
    // An action that returns the job to Pending wakes the pool so that a unit picks it up.
    if (action_target(action) == JobState::Pending) pool_.wake();
    auto now = store_.get(j->id);
    // If the job is gone by this read, the event and the answer carry only its id.
    const json body = now ? job_to_json(*now) : json{{"id", j->id}};
    events_.publish("job", body);
    send_json(res, r == ActionResult::AskWorker ? kAccepted : kOk, body);
}

// Adds a second note, in terms of the change itself. Hold and Release replace the operator's
// reason with fixed text. NewCard, Cancel and Fail keep the reason, and Cancel and Fail add a
// reason class, which the metrics count by.
void HttpApi::note_applied(JobAction a, const std::string& reason, const Job& before) {
    StationNote n;
    n.job = before.id;
    n.unit = before.unit;
    n.reason = reason;
    switch (a) {
    case JobAction::Hold: n.kind = NoteKind::Held, n.reason = "held by the operator"; break;
    case JobAction::Release: n.kind = NoteKind::Resumed, n.reason = "released by the operator"; break;
    case JobAction::NewCard: n.kind = NoteKind::Resumed; break;
    case JobAction::Cancel: n.kind = NoteKind::Canceled, n.reason_class = kFailCanceled; break;
    case JobAction::Fail: n.kind = NoteKind::Failed, n.reason_class = kFailCardRemoved; break;
    case JobAction::Delete: return;  // the action's own line says it
    }
    events_.note(n);
}

}  // namespace vornstation
