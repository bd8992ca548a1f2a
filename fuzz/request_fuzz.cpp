// The station's request decoding: raw requests (request line, headers), JSON job bodies
// and multipart forms, through the real HTTP server over loopback. Whatever comes in, the
// answer must be a complete response and never a 5xx: a client's bytes are a client's
// fault. The first byte picks how the rest is framed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "station/http/http_api.h"
#include "station/store/sqlite_job_store.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornstation;

constexpr char kBoundary[] = "fuzzbound";
constexpr int kServerError = 500;

struct Station {
    SqliteJobStore store;
    EventHub events;
    std::unique_ptr<UnitPool> pool;
    std::unique_ptr<HttpApi> api;
    httplib::Server server;
    int port = 0;

    Station() {
        std::string why;
        if (!store.open(vorntest::make_temp_dir("request-fuzz"), &why)) std::abort();
        // One unit that is never asked to do anything: jobs stay pending.
        pool = std::make_unique<UnitPool>(store, events, std::vector<UnitConfig>{{"u1", 1, "", ""}},
                                          [](const UnitConfig&) { return std::unique_ptr<CardIssuer>(); });
        api = std::make_unique<HttpApi>(store, *pool, events, ApiOptions{});
        api->install(server);
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) std::abort();
        std::thread([this] { server.listen_after_bind(); }).detach();
    }
};

std::string frame(const uint8_t* data, size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto post = [&](const std::string& type) {
        return "POST /api/jobs HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n" + rest;
    };
    switch (data[0] % 4) {
    case 0: return rest;
    case 1: return post("application/json");
    case 2: return post(std::string("multipart/form-data; boundary=") + kBoundary);
    default: {
        std::string path;
        for (char c : rest) path += (c > ' ' && c < 0x7F) ? c : '_';
        return "GET /api/" + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    }
    }
}

// Sends the request, reads the answer to its end; the status code, or 0 for none.
int round_trip(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may stop reading a request it refused
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Station* station = new Station();
    if (size < 1) return 0;
    const int status = round_trip(station->port, frame(data, size));
    if (status >= kServerError) {
        std::fprintf(stderr, "fuzz check failed: status %d for a client's request\n", status);
        std::abort();
    }
    return 0;
}
