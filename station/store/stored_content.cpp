/*
 * Computes and checks the SHA-256 sums kept beside a job's dump and picture. seal_content fills
 * them before the job is stored; unseal_content compares the stored bytes against them before
 * copying anything into the job.
 */
#include "station/store/stored_content.h"

#include <sha2.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace vornstation {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string sha256_hex(const uint8_t* data, size_t n) {
    char hex[SHA256_DIGEST_STRING_LENGTH];
    // SHA256Data writes the digest into hex as a hex string.
    SHA256Data(data, n, hex);
    return hex;
}

void seal_content(Job* job) {
    const auto& dump = job->content.dump;
    job->content_sum = sha256_hex(dump.data(), dump.size());
    const auto& pic = job->content.picture;
    job->picture_sum = pic ? sha256_hex(pic->data(), pic->size()) : "";
}

bool unseal_content(const std::string& dump, const std::string& picture, Job* job, std::string* why) {
    const auto* d = reinterpret_cast<const uint8_t*>(dump.data());
    const auto* p = reinterpret_cast<const uint8_t*>(picture.data());
    // The dump must have exactly the size of the job's dump buffer, since it is copied straight
    // into it.
    if (dump.size() != job->content.dump.size() || sha256_hex(d, dump.size()) != job->content_sum) {
        *why = "the stored card content does not match its checksum";
        return false;
    }
    // An empty picture sum means the job had no picture; otherwise the bytes must fill one Bitmap
    // exactly.
    if (!job->picture_sum.empty() &&
        (picture.size() != vornclient::Bitmap().size() || sha256_hex(p, picture.size()) != job->picture_sum)) {
        *why = "the stored picture does not match its checksum";
        return false;
    }
    std::memcpy(job->content.dump.data(), d, dump.size());
    if (!job->picture_sum.empty()) {
        auto bmp = std::make_shared<vornclient::Bitmap>();
        std::memcpy(bmp->data(), p, picture.size());
        job->content.picture = std::move(bmp);
    }
    return true;
}

}  // namespace vornstation
