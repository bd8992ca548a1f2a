// What every store engine does with a job's content on the way in and out: the sums that
// are kept beside it, and the check that a card is never written from damaged bytes.
#ifndef VORN_STATION_STORED_CONTENT_H
#define VORN_STATION_STORED_CONTENT_H

#include <cstdint>
#include <string>

#include "station/job/job.h"

namespace vornstation {

int64_t now_ms();
std::string sha256_hex(const uint8_t* data, size_t n);

// Fills the job's sums from its content, before it is stored.
void seal_content(Job* job);

// Puts the stored dump and picture into `job` when they match the sums already read into
// it; otherwise leaves the content alone and says which part is damaged.
bool unseal_content(const std::string& dump, const std::string& picture, Job* job, std::string* why);

}  // namespace vornstation

#endif
