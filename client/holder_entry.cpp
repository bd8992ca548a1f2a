/*
 * Parses one holder given as a JSON object into a Holder. parse_holder first refuses any key
 * outside the known list and reads "id". content_of then takes the card content either from a dump
 * file or from the tag, generation and record fields, which holder_content checks. picture_of last
 * loads an optional picture and converts it to a card bitmap. Relative paths are joined to the
 * base directory, and the first problem found is reported through `why`.
 */
#include "client/holder_entry.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "client/bitmap_load.h"
#include "client/card_dump.h"
#include "client/ctl.h"
#include "client/holder_content.h"
#include "client/holder_json.h"

namespace vornctl {

using nlohmann::json;
using vornclient::CardDump;

namespace {

// The only keys parse_holder accepts; a misspelt key fails the whole entry instead of being
// silently ignored.
const char* const kKnownKeys[] = {"id",     "dump", "tag",      "tag_hex", "gen",       "generation",
                                  "record", "data", "data_hex", "picture", "threshold", "window"};

// Empty paths, absolute paths and paths with no base are returned as given; base "jobs" with
// "face.png" gives "jobs/face.png".
std::string path_in(const std::string& base, const std::string& p) {
    return p.empty() || p[0] == '/' || base.empty() ? p : base + "/" + p;
}

// An absent key is no error and leaves `out` as it was, empty for the callers here. So an absent
// key and an empty string are treated alike.
bool text_of(const json& j, const char* key, std::string* out, std::string* why) {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) {
        *why = std::string("\"") + key + "\" must be a string";
        return false;
    }
    *out = j[key].get<std::string>();
    return true;
}

bool read_bytes(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": cannot be read";
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The record bytes from "record", "data" or "data_hex" (at most one of them).
bool data_of(const json& j, const std::string& base, std::string* data, std::string* why) {
    std::string record, file, hex;
    if (!text_of(j, "record", &record, why) || !text_of(j, "data", &file, why) || !text_of(j, "data_hex", &hex, why))
        return false;
    if (j.contains("record") + j.contains("data") + j.contains("data_hex") > 1) {
        *why = "give one of \"record\", \"data\" and \"data_hex\"";
        return false;
    }
    std::vector<uint8_t> bytes(record.begin(), record.end());
    if (!file.empty() && !read_bytes(path_in(base, file), &bytes, why)) return false;
    if (!hex.empty() && !parse_hex_bytes(hex, &bytes)) {
        *why = "\"data_hex\" is not hex bytes";
        return false;
    }
    data->assign(bytes.begin(), bytes.end());
    return true;
}

bool tag_of(const json& j, std::string* tag, std::string* why) {
    std::string hex;
    if (!text_of(j, "tag", tag, why) || !text_of(j, "tag_hex", &hex, why)) return false;
    std::vector<uint8_t> bytes(tag->begin(), tag->end());
    // An empty "tag_hex" counts as absent and leaves the plain "tag" bytes as they are.
    if (!hex.empty() && !parse_hex_bytes(hex, &bytes)) {
        *why = "\"tag_hex\" is not hex bytes";
        return false;
    }
    tag->assign(bytes.begin(), bytes.end());
    return true;
}

// The steps short-circuit in order: record, tag, generation (0 when absent), then the size check
// of holder_content that fills h->content.
bool fields_of(const json& j, const std::string& base, Holder* h, std::string* why) {
    vornclient::HolderFields f;
    return data_of(j, base, &f.record, why) && tag_of(j, &f.tag, why) && vornclient::holder_gen_of(j, &f.gen, why) &&
           vornclient::holder_content(f, &h->content, why);
}

bool content_of(const json& j, const std::string& base, Holder* h, std::string* why) {
    std::string dump;
    if (!text_of(j, "dump", &dump, why)) return false;
    // With no dump the content comes from the separate fields. With a dump, none of those fields
    // may appear as well.
    if (dump.empty()) return fields_of(j, base, h, why);
    for (const char* k : {"tag", "tag_hex", "gen", "generation", "record", "data", "data_hex"})
        if (j.contains(k)) {
            *why = std::string("\"dump\" holds the whole card; \"") + k + "\" cannot be given with it";
            return false;
        }
    CardDump d;
    if (!vornclient::load_dump(path_in(base, dump), &d, why)) return false;
    // Content taken from a dump is copied straight from the card's fields and does not pass
    // through holder_content's checks.
    h->content.data = vornclient::dump_carddata(d);
    h->content.tag = vornclient::dump_apptag(d);
    h->content.gen = vornclient::dump_appgen(d);
    return true;
}

// With no picture, a "window" is an error and h->picture is left as it was. The window is parsed
// into the local `w`, which is passed on only when h->window was set.
bool picture_of(const json& j, const std::string& base, Holder* h, std::string* why) {
    std::string path, window;
    if (!text_of(j, "picture", &path, why) || !text_of(j, "window", &window, why)) return false;
    if (path.empty()) {
        if (!window.empty()) *why = "\"window\" needs a \"picture\"";
        return window.empty();
    }
    vornclient::Window w;
    if (!window.empty()) {
        if (!parse_window(window, &w)) {
            *why = "\"window\" wants X,Y,W,H in pixels";
            return false;
        }
        h->window = w;
    }
    int threshold = vornclient::kDefaultThreshold;
    if (j.contains("threshold")) {
        // is_number_unsigned rejects negative and fractional numbers, and the bound keeps get<int>
        // within 0 to 255.
        if (!j["threshold"].is_number_unsigned() || j["threshold"].get<uint64_t>() > 255) {
            *why = "\"threshold\" must be a number from 0 to 255";
            return false;
        }
        threshold = j["threshold"].get<int>();
    }
    h->picture_path = path_in(base, path);
    vornclient::GrayImage img;
    h->picture = std::make_shared<vornclient::Bitmap>();
    return vornclient::load_picture(h->picture_path, &img, why) &&
           vornclient::to_card_bitmap(img, threshold, h->window ? &w : nullptr, h->picture.get(), why);
}

}  // namespace

bool parse_holder(const std::string& text, const std::string& base_dir, Holder* h, std::string* why) {
    // Parsing without exceptions turns bad JSON into a discarded value instead of a throw. A
    // failing step may leave `h` partly filled.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "not a JSON object";
        return false;
    }
    for (const auto& item : j.items()) {
        bool known = false;
        for (const char* k : kKnownKeys) known = known || item.key() == k;
        if (!known) {
            *why = "unknown field \"" + item.key() + "\"";
            return false;
        }
    }
    return text_of(j, "id", &h->id, why) && content_of(j, base_dir, h, why) && picture_of(j, base_dir, h, why);
}

}  // namespace vornctl
