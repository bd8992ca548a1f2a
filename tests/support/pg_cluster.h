// A throwaway database server for the tests that need a real one: a cluster made with
// initdb in a temporary folder, owned by an unprivileged user (the server refuses to run
// as root), listening on a Unix socket and on a free loopback port, and gone at the end
// even when the test process is killed.
#ifndef VORN_PG_CLUSTER_H
#define VORN_PG_CLUSTER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorntest {

class PgCluster {
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Makes and starts the cluster; false with the reason (no server installed, initdb
    // failed: its output is in the reason).
    bool start(std::string* why);
    // Stops the server (fast) and starts it again on the same port and folder, as a
    // database restart under running clients.
    bool stop_server(std::string* why);
    bool start_server(std::string* why);

    // A fresh, empty database for one test; false with the reason.
    bool create_database(const std::string& name, std::string* why);

    // Connection strings through the socket as the superuser, no password asked.
    std::string conninfo(const std::string& dbname) const;
    const std::string& socket_dir() const { return sock_; }
    int port() const { return port_; }
    const std::string& superuser() const;

private:
    bool run(const std::string& what, const std::vector<std::string>& argv, std::string* why);

    std::string bin_, dir_, data_, sock_, log_;
    int port_ = 0;
    uid_t owner_uid_ = 0;
    std::string owner_;  // the user the server runs as
    int guard_fd_ = -1;  // closing it (or dying) stops the server and removes dir_
    pid_t guard_pid_ = -1;
};

// The shared cluster of a test program, started on first use; null with the reason when
// it cannot start.
PgCluster* shared_pg_cluster(std::string* why);

}  // namespace vorntest

#endif
