// Per-test surroundings for the client tests: a segment key of this process, a
// temporary directory for the lock and pid files, and options pointing at them.
#ifndef VORN_TESTS_CLIENT_CLIENT_FIXTURE_H
#define VORN_TESTS_CLIENT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/vornclient.h"
#include "tests/support/test_support.h"

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = vorntest::unique_shm_key(0);
        vorntest::remove_segment(key_);
        dir_ = vorntest::make_temp_dir("client");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        vorntest::remove_segment(key_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }

    // A pid file that does not exist proves nothing either way.
    vornclient::Options options(int timeout_ms = 2000) const {
        vornclient::Options o;
        o.key = key_;
        o.timeout_ms = timeout_ms;
        o.lock_path = dir_ + "/client.lock";
        o.pid_file = dir_ + "/vornd.pid";
        return o;
    }

    void write_pid_file(int pid) const {
        FILE* f = std::fopen((dir_ + "/vornd.pid").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%d", pid);
        std::fclose(f);
    }

    int key_ = 0;
    std::string dir_;
};

#endif
