// A holder as vornctl takes it: one JSON object (a line of a batch file, or built from
// the options of `vornctl issue`) naming the card content and the picture.
//   {"dump": "holder.bin"}                          the content from a 2048-byte dump
//   {"tag": "HLD00042", "gen": 1, "record": "NAME=ADA;ID=42"}
//   {"tag_hex": "484c443030303432", "data": "record.bin"}
//   {"data_hex": "4e414d45..."}                     data bytes inline, in hex
// plus optional "picture": "face.png", "window": "X,Y,W,H", "threshold": 128 and "id"
// (a name for the summary). "generation" is taken for "gen". The fields become card
// content by the library's holder rule (client/holder_content.h); relative paths are
// taken from `base_dir`.
#ifndef VORN_CLIENT_HOLDER_ENTRY_H
#define VORN_CLIENT_HOLDER_ENTRY_H

#include <memory>
#include <string>

#include "client/card_issue.h"

namespace vornctl {

struct Holder {
    std::string id;
    vornclient::IssueContent content;
    std::shared_ptr<vornclient::Bitmap> picture;  // null: nothing printed
    std::string picture_path;
    std::optional<vornclient::Window> window;
};

// Parses one JSON object; false with `why` (no file is written, nothing is sent).
bool parse_holder(const std::string& json, const std::string& base_dir, Holder* h, std::string* why);

}  // namespace vornctl

#endif
