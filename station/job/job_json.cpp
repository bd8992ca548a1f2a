/*
 * Converts policies, card facts and jobs to and from the JSON the API and the store use. Policy
 * parsing checks each known field, rejects unknown ones and refuses a policy that allows no card
 * class. job_to_json adds derived parts: the issued card for completed jobs, what a held job waits
 * for, and the actions actions_for allows.
 */
#include "station/job/job_json.h"

#include "client/card_issue.h"

namespace vornstation {

using nlohmann::json;

json policy_to_json(const Policy& p) {
    return {{"verify", p.verify},
            {"allow_blank", p.allow_blank},
            {"allow_interim", p.allow_interim},
            {"max_refused_cards", p.max_refused_cards}};
}

bool policy_from_json(const json& j, Policy* p, std::string* why) {
    if (!j.is_object()) {
        *why = "policy must be an object";
        return false;
    }
    struct Flag {
        const char* name;
        bool* field;
    };
    // Fields are written into *p as they pass, so on false *p may already hold the fields checked
    // before the bad one.
    for (const Flag& f :
         {Flag{"verify", &p->verify}, Flag{"allow_blank", &p->allow_blank}, Flag{"allow_interim", &p->allow_interim}}) {
        if (!j.contains(f.name)) continue;
        if (!j[f.name].is_boolean()) {
            *why = std::string("policy.") + f.name + " must be true or false";
            return false;
        }
        *f.field = j[f.name].get<bool>();
    }
    constexpr int kMostRefused = 20;
    if (j.contains("max_refused_cards")) {
        const json& v = j["max_refused_cards"];
        // Read as a 64-bit integer before narrowing to int: 5 passes, while 21 or -1 fail with the
        // range in the message.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMostRefused) {
            *why = "policy.max_refused_cards must be a whole number from 0 to " + std::to_string(kMostRefused);
            return false;
        }
        p->max_refused_cards = v.get<int>();
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!policy_to_json(Policy{}).contains(it.key())) {
            *why = "policy has an unknown field: " + it.key();
            return false;
        }
    // Checked on the merged result: {"allow_blank": false} alone passes, since allow_interim keeps
    // its default of true.
    if (!p->allow_blank && !p->allow_interim) {
        *why = "policy allows no card class";
        return false;
    }
    return true;
}

json card_to_json(const CardFacts& c) {
    return {{"serial", c.serial}, {"class", c.card_class}, {"counta", c.counta},
            {"countb", c.countb}, {"countc", c.countc},    {"countd", c.countd}};
}

CardFacts card_from_json(const json& j) {
    CardFacts c;
    // Anything but an object gives facts with serial 0 and an empty class; each missing field
    // defaults the same way.
    if (!j.is_object()) return c;
    c.serial = j.value("serial", 0u);
    c.card_class = j.value("class", "");
    c.counta = j.value("counta", 0);
    c.countb = j.value("countb", 0);
    c.countc = j.value("countc", 0);
    c.countd = j.value("countd", 0);
    return c;
}

namespace {

// The card of a completed job as it left the unit: issued. The stored facts keep the
// class it came in as; the serial also in hex, the form vornctl and the page show.
json completed_card_json(const CardFacts& c) {
    json j = card_to_json(c);
    // A completed job's card left as issued, so the class is overwritten and the stored class
    // moves to class_before.
    j["class"] = vornclient::card_class_name(vornclient::CardClass::Issued);
    j["class_before"] = c.card_class;
    j["serial_hex"] = vornclient::serial_text(c.serial);
    return j;
}

// What a held job waits for, in the operator's words.
std::string waits_for(const Job& job) {
    switch (job.hold) {
    case HoldCause::Operator: return "a release by the operator";
    case HoldCause::UnitLost:
        return "unit " + job.unit + " to answer again; the job then goes on by itself from what its card shows";
    case HoldCause::CardLeft:
        return "the operator: its card left the unit once the write had begun and may be issued; "
               "take it out and fail the job as \"" +
               std::string(kCardRemoved) + "\"";
    case HoldCause::Undecided: break;
    }
    // Undecided falls through to here; when no unit ran the job, its target names where to look.
    return "the operator: look at the card in unit " + (job.unit.empty() ? job.target : job.unit) +
           ", then release the job to have it looked at again, or fail it";
}

}  // namespace

json job_to_json(const Job& job) {
    json steps = json::array();
    for (const auto& s : job.steps)
        steps.push_back({{"step", step_name(s.step)}, {"detail", s.detail}, {"ms", s.ms}, {"at", s.at_ms}});
    json j = {{"id", job.id},
              {"key", job.key},
              {"target", job.target.empty() ? "any" : job.target},
              {"unit", job.unit},
              {"state", state_name(job.state)},
              {"reason", job.reason},
              {"policy", policy_to_json(job.content.policy)},
              {"content_sha256", job.content_sum},
              {"picture_sha256", job.picture_sum},
              {"has_picture", !job.picture_sum.empty() && job.images_dropped_ms == 0},
              {"images_dropped", job.images_dropped_ms ? json(job.images_dropped_ms) : json(nullptr)},
              {"steps", steps},
              {"created", job.created_ms},
              {"started", job.started_ms},
              {"finished", job.finished_ms}};
    // card appears only for completed jobs and hold only for held ones; other states omit both
    // keys.
    if (job.state == JobState::Completed) j["card"] = completed_card_json(job.card);
    if (job.state == JobState::Held) j["hold"] = {{"cause", hold_cause_name(job.hold)}, {"waits_for", waits_for(job)}};
    json actions = json::array();
    for (JobAction a : actions_for(job)) actions.push_back(action_name(a));
    j["actions"] = actions;
    // On a fleet the unit's name is only unique with its station's.
    if (!job.station.empty()) j["station"] = job.station;
    return j;
}

}  // namespace vornstation
