#include "sim/reply.h"

#include <algorithm>

#include "link/link_protocol.h"

namespace vornsim {

std::vector<uint8_t> build_reply(const ReplyStatus& st, const ReplyDamage& damage) {
    const size_t n = std::min(st.data.size(), static_cast<size_t>(vornlink::kMaxPayload));
    std::vector<uint8_t> f;
    f.reserve(n + vornlink::kFrameOverhead);
    for (uint8_t b : {vornlink::STX, static_cast<uint8_t>(n + 6), st.code, st.rps1, st.rps2, st.rps3}) f.push_back(b);
    for (size_t i = 0; i < n; ++i) f.push_back(st.data[i]);
    f.push_back(vornlink::ETX);
    if (damage.short_length >= 0) {
        // Keep STX, the false length byte and that many bytes after it; the last one is
        // a check byte that agrees with the false length, so only the length is wrong.
        const int len = std::min<int>(damage.short_length, static_cast<int>(f.size()) - 1);
        f.resize(2 + len);
        f[1] = static_cast<uint8_t>(damage.short_length);
        if (len >= 1) f[1 + len] = vornlink::xor_check(f.data(), 1, len);
    } else {
        uint8_t check = vornlink::xor_check(f.data(), 1, static_cast<int>(f.size()) - 1);
        f.push_back(damage.bad_check ? static_cast<uint8_t>(~check) : check);
    }
    f.insert(f.begin(), static_cast<size_t>(std::max(damage.noise, 0)), damage.noise_byte);
    return f;
}

}  // namespace vornsim
