// A submitted job as the API takes it: JSON with base64 content, or a multipart form
// with files. Everything is checked before the job reaches the store; a bad field is
// named in the error and nothing is kept.
#ifndef VORN_STATION_JOB_INPUT_H
#define VORN_STATION_JOB_INPUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/job/job.h"

namespace vornstation {

constexpr size_t kMaxKeyLength = 128;
constexpr size_t kMaxUnitNameLength = 64;

// The submission, still in the words of the request.
struct JobRequest {
    std::string key, unit;
    std::optional<std::string> dump;  // raw bytes
    // Holder fields, used when no dump is given.
    std::optional<std::string> tag, record;
    std::optional<uint32_t> generation;  // given as "gen" or "generation"
    std::optional<std::string> picture;  // PNG or PBM bytes
    std::optional<std::string> policy;   // JSON text
};

// Reads a JSON body; false with the reason.
bool request_from_json(const std::string& body, JobRequest* r, std::string* why);

// Checks and converts a request into a job for the store. "any" or an empty unit is any.
bool job_from_request(const JobRequest& r, Job* job, std::string* why);

// The generation of a form, given as "gen" or "generation"; false when both are given.
bool generation_from_form(const std::optional<std::string>& gen, const std::optional<std::string>& generation,
                          JobRequest* r, std::string* why);

// Strict base64 (standard alphabet, padding optional, no white space but line breaks).
bool base64_decode(const std::string& in, std::string* out);
// Standard alphabet, padded: what base64_decode takes back.
std::string base64_encode(const std::string& in);

}  // namespace vornstation

#endif
