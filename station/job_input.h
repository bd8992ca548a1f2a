// A submitted job as the API takes it: JSON with base64 content, or a multipart form
// with files. Everything is checked before the job reaches the store; a bad field is
// named in the error and nothing is kept.
#ifndef VORN_STATION_JOB_INPUT_H
#define VORN_STATION_JOB_INPUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/job.h"

namespace vornstation {

constexpr size_t kMaxKeyLength = 128;
constexpr size_t kMaxUnitNameLength = 64;

// The submission, still in the words of the request.
struct JobRequest {
    std::string key, unit;
    std::optional<std::string> dump;  // raw bytes
    // Holder fields, used when no dump is given.
    std::optional<std::string> tag, record;
    std::optional<int64_t> generation;
    std::optional<std::string> picture;  // PNG or PBM bytes
    std::optional<std::string> policy;   // JSON text
};

// Reads a JSON body; false with the reason.
bool request_from_json(const std::string& body, JobRequest* r, std::string* why);

// Checks and converts a request into a job for the store. "any" or an empty unit is any.
bool job_from_request(const JobRequest& r, Job* job, std::string* why);

// The card content built from holder fields: the tag in the application block, the
// generation word after it, the record at the start of the data area.
vornclient::CardDump holder_dump(const std::string& tag, uint16_t generation, const std::string& record);

// Strict base64 (standard alphabet, padding optional, no white space but line breaks).
bool base64_decode(const std::string& in, std::string* out);

}  // namespace vornstation

#endif
