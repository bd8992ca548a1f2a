/*
 * Turns a job submission into a Job in two stages. request_from_json (or generation_from_form for
 * form fields) checks the body's shape and fills a JobRequest with raw values. job_from_request
 * then validates those values and builds the job's content. Card content comes either from a dump
 * of exactly one card's size or from holder fields passed through the client library's holder
 * rule, never both; a picture and a policy are optional.
 */
#include "station/http/job_input.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/bitmap_load.h"
#include "client/holder_content.h"
#include "client/holder_json.h"
#include "contract/number_text.h"
#include "station/job/job_json.h"

namespace vornstation {

using nlohmann::json;

namespace {

// The tag's room on the card is the span between the tag offset and the generation offset.
constexpr size_t kTagSize = vornclient::kAppGenOffset - vornclient::kAppTagOffset;
constexpr int kBase64Bits = 6;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    // strchr would match the string's terminating NUL when c is 0, so NUL is checked first and
    // gets -1.
    const char* at = c ? std::strchr(kBase64Alphabet, c) : nullptr;
    return at ? static_cast<int>(at - kBase64Alphabet) : -1;
}

// A string field of the body, when present; false when present but not a string.
bool string_field(const json& j, const char* name, std::optional<std::string>* out, std::string* why) {
    // A null field counts as absent, so {"key": null} leaves the key unset.
    if (!j.contains(name) || j[name].is_null()) return true;
    if (!j[name].is_string()) {
        *why = std::string(name) + " must be a string";
        return false;
    }
    *out = j[name].get<std::string>();
    return true;
}

bool base64_field(const json& j, const char* name, std::optional<std::string>* out, std::string* why) {
    std::optional<std::string> text;
    if (!string_field(j, name, &text, why)) return false;
    if (!text) return true;
    std::string raw;
    if (!base64_decode(*text, &raw)) {
        *why = std::string(name) + " is not valid base64";
        return false;
    }
    *out = std::move(raw);
    return true;
}

template <size_t N>
bool only_known_fields(const json& j, const char* const (&known)[N], const char* prefix, std::string* why) {
    // Any key that is not in the known list fails with its prefixed path, such as "unknown field:
    // holder.colour".
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return it.key() == k; }) ==
            std::end(known)) {
            *why = std::string("unknown field: ") + prefix + it.key();
            return false;
        }
    return true;
}

bool valid_name(const std::string& s, size_t most) {
    return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        // No slash is allowed in a name, which is what lets valid_target split station/unit at the
        // first slash.
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

// A job's target: a unit's name, a station's, or "station/unit".
bool valid_target(const std::string& s) {
    const size_t slash = s.find('/');
    // Only the first slash splits. "a/b/c" fails because "b/c" still holds a slash, and each half
    // is bounded by kMaxUnitNameLength.
    if (slash == std::string::npos) return valid_name(s, kMaxUnitNameLength);
    return valid_name(s.substr(0, slash), kMaxUnitNameLength) && valid_name(s.substr(slash + 1), kMaxUnitNameLength);
}

}  // namespace

bool base64_decode(const std::string& in, std::string* out) {
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0, symbols = 0;
    for (char c : in) {
        if (c == '\n' || c == '\r') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        const int v = base64_value(c);
        // Any symbol after an '=' fails, so padding may appear only at the end.
        if (v < 0 || pad) return false;  // nothing after padding
        ++symbols;
        // Each symbol adds six bits. Once eight or more are held, the top eight are emitted and
        // taken off the count; the higher bits left in acc are masked away.
        acc = (acc << kBase64Bits) | static_cast<uint32_t>(v);
        bits += kBase64Bits;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits below eight are dropped. A symbol count with remainder 1 leaves six bits,
    // which make no byte. With padding, symbols plus '=' must fill whole groups of four; for
    // example, 2 symbols and 2 '=' give one byte.
    return pad <= 2 && symbols % 4 != 1 && (pad == 0 || (symbols + pad) % 4 == 0);
}

std::string base64_encode(const std::string& in) {
    constexpr uint32_t kMask = (1u << kBase64Bits) - 1;
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= kBase64Bits) {
            bits -= kBase64Bits;
            out.push_back(kBase64Alphabet[(acc >> bits) & kMask]);
        }
    }
    // Leftover bits are shifted up and zero-filled into a last symbol. For example, one input byte
    // leaves 2 bits, making a second symbol, and then two '=' bring the length to 4.
    if (bits > 0) out.push_back(kBase64Alphabet[(acc << (kBase64Bits - bits)) & kMask]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

bool request_from_json(const std::string& body, JobRequest* r, std::string* why) {
    // Parsing without exceptions returns invalid JSON as discarded instead of throwing.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "the body is not a JSON object";
        return false;
    }
    static const char* const kKnown[] = {"key", "unit", "dump", "holder", "picture", "policy"};
    if (!only_known_fields(j, kKnown, "", why)) return false;
    std::optional<std::string> key, unit;
    if (!string_field(j, "key", &key, why) || !string_field(j, "unit", &unit, why)) return false;
    // A missing key or unit becomes empty here, and job_from_request treats an empty unit as no
    // target.
    r->key = key.value_or("");
    r->unit = unit.value_or("");
    if (!base64_field(j, "dump", &r->dump, why) || !base64_field(j, "picture", &r->picture, why)) return false;
    if (j.contains("holder")) {
        const json& h = j["holder"];
        if (!h.is_object()) {
            *why = "holder must be an object";
            return false;
        }
        // A misspelt holder field would otherwise be dropped and the card made without it.
        static const char* const kHolderKnown[] = {"tag", vornclient::kGenField, vornclient::kGenFieldAlias, "record"};
        if (!only_known_fields(h, kHolderKnown, "holder.", why) || !string_field(h, "tag", &r->tag, why) ||
            !string_field(h, "record", &r->record, why))
            return false;
        uint32_t gen = 0;
        if (!vornclient::holder_gen_of(h, &gen, why)) {
            *why = "holder: " + *why;
            return false;
        }
        // generation is set only when one of the two field names is present, so gen's starting 0
        // is not taken as a given generation.
        if (h.contains(vornclient::kGenField) || h.contains(vornclient::kGenFieldAlias)) r->generation = gen;
    }
    if (j.contains("policy")) r->policy = j["policy"].dump();
    return true;
}

bool generation_from_form(const std::optional<std::string>& gen, const std::optional<std::string>& generation,
                          JobRequest* r, std::string* why) {
    if (gen && generation) {
        *why = std::string("give ") + vornclient::kGenField + " or " + vornclient::kGenFieldAlias + ", not both";
        return false;
    }
    // Whichever of the two names was given is read; if both are absent or empty, generation stays
    // unset.
    const std::optional<std::string>& text = gen ? gen : generation;
    if (!text || text->empty()) return true;  // an empty form field is no field
    unsigned long long v = 0;
    if (!vorn::parse_unsigned(text->c_str(), vornclient::kMaxHolderGen, &v)) {
        *why = std::string(gen ? vornclient::kGenField : vornclient::kGenFieldAlias) + " must be a number from 0 to " +
               std::to_string(vornclient::kMaxHolderGen);
        return false;
    }
    r->generation = static_cast<uint32_t>(v);
    return true;
}

bool job_from_request(const JobRequest& r, Job* job, std::string* why) {
    if (!r.key.empty() && !valid_name(r.key, kMaxKeyLength)) {
        *why = "key: up to " + std::to_string(kMaxKeyLength) + " letters, digits and - _ . :";
        return false;
    }
    job->key = r.key;
    // An empty unit and "any" both mean no target, and both are stored as an empty target.
    if (!r.unit.empty() && r.unit != "any" && !valid_target(r.unit)) {
        *why = "unit: " + r.unit + " is not a unit, station or station/unit name";
        return false;
    }
    job->target = r.unit == "any" ? "" : r.unit;
    // Holder mode is on when any holder field was present, even an empty tag, so a dump sent with
    // holder.tag "" is refused as both.
    const bool holder = r.tag || r.record || r.generation;
    if (r.dump && holder) {
        *why = "give either a dump or holder fields, not both";
        return false;
    }
    if (r.dump) {
        if (r.dump->size() != vornclient::kCardSize) {
            *why = "dump: " + std::to_string(r.dump->size()) + " bytes, a card dump has " +
                   std::to_string(vornclient::kCardSize);
            return false;
        }
        std::memcpy(job->content.dump.data(), r.dump->data(), r.dump->size());
    } else if (holder) {
        // The API has always asked for a tag, the holder's name on the card; the rest is
        // the library's holder rule, so the page and vornctl make the same card.
        const vornclient::HolderFields f{r.tag.value_or(""), r.generation.value_or(0), r.record.value_or("")};
        if (f.tag.empty() || f.tag.size() > kTagSize) {
            *why = "holder.tag: 1 to " + std::to_string(kTagSize) + " characters";
            return false;
        }
        vornclient::IssueContent content;
        if (!vornclient::holder_content(f, &content, why)) {
            *why = "holder: " + *why;
            return false;
        }
        job->content.dump = vornclient::content_dump(content);
    } else {
        *why = "no card content: give a dump or holder fields";
        return false;
    }
    if (r.picture) {
        vornclient::GrayImage img;
        vornclient::Bitmap bmp;
        const std::vector<uint8_t> bytes(r.picture->begin(), r.picture->end());
        // The picture is decoded and turned into a card bitmap with the default threshold; on
        // failure, why keeps the library's reason.
        if (!vornclient::decode_picture(bytes, "picture", &img, why) ||
            !vornclient::to_card_bitmap(img, vornclient::kDefaultThreshold, nullptr, &bmp, why))
            return false;
        job->content.picture = std::make_shared<const vornclient::Bitmap>(bmp);
    }
    if (r.policy) {
        const json p = json::parse(*r.policy, nullptr, false);
        // A policy that is not valid JSON is refused before policy_from_json checks its fields.
        if (p.is_discarded()) {
            *why = "policy is not JSON";
            return false;
        }
        if (!policy_from_json(p, &job->content.policy, why)) return false;
    }
    return true;
}

}  // namespace vornstation
