// The config file and the start checks: a bad file names what is wrong, and the station
// refuses to listen beyond loopback without a token only its owner can read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "station/station_config.h"
#include "station/store_open.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornstation;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { dir = vorntest::make_temp_dir("config"); }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir;
};

TEST_F(ConfigTest, ReadsUnitsAndSettings) {
    StationConfig c;
    std::string why;
    ASSERT_TRUE(load_config(write("ok.json", R"({"port": 9000, "state_dir": "/s",
        "units": [{"name": "a", "key": 1330, "pid_file": "/p/a.pid"}, {"name": "b", "key": "0x600"}]})"),
                            &c, &why))
        << why;
    ASSERT_EQ(c.units.size(), 2u);
    EXPECT_EQ(c.units[1].key, 0x600);
    EXPECT_EQ(c.units[0].pid_file, "/p/a.pid");
    EXPECT_EQ(c.port, 9000);
    EXPECT_EQ(c.listen, kDefaultListen);
}

TEST_F(ConfigTest, BadFilesSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"{", "not a JSON object"},
        {R"({"units": []})", "at least one unit"},
        {R"({"units": [{"key": 1}]})", "units[0]: needs a name"},
        {R"({"units": [{"name": "a"}]})", "segment key"},
        {R"({"units": [{"name": "a", "key": "zz"}]})", "units[0].key"},
        {R"({"units": [{"name": "a", "key": 1}, {"name": "a", "key": 2}]})", "named twice"},
        {R"({"port": "x", "units": [{"name": "a", "key": 1}]})", "port"},
        {R"({"port": 70000, "units": [{"name": "a", "key": 1}]})", "port out of range"},
        {R"({"port": 65536, "units": [{"name": "a", "key": 1}]})", "port out of range"},
        {R"({"port": -1, "units": [{"name": "a", "key": 1}]})", "port out of range"},
        {R"({"log_format": "xml", "units": [{"name": "a", "key": 1}]})", "log_format: logfmt or json"},
        {R"({"log_format": 1, "units": [{"name": "a", "key": 1}]})", "log_format"},
    };
    for (const Case& c : cases) {
        StationConfig cfg;
        std::string why;
        EXPECT_FALSE(load_config(write("bad.json", c.text), &cfg, &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.text << " -> " << why;
    }
}

// The fleet's times default to a beat a second, a lease of 15 s and a look every 5 s; a
// value out of bounds, or a lease a slow beat would end, refuses the start by its name.
TEST_F(ConfigTest, FleetTimesWithinTheirBounds) {
    using std::chrono::milliseconds;
    StationConfig d;
    std::string why;
    ASSERT_TRUE(load_config(write("d.json", R"({"units": [{"name": "a", "key": 1}]})"), &d, &why)) << why;
    EXPECT_EQ(d.fleet_times.heartbeat, milliseconds(1000));
    EXPECT_EQ(d.fleet_times.lease, milliseconds(15000));
    EXPECT_EQ(d.fleet_times.fallback_poll, milliseconds(5000));

    struct Case {
        const char* times;
        const char* says;  // nullptr: taken
    };
    const Case cases[] = {
        {R"("heartbeat_ms": 250, "lease_ms": 1000, "fallback_poll_ms": 100)", nullptr},
        {R"("heartbeat_ms": 60000, "lease_ms": 180000, "fallback_poll_ms": 600000)", nullptr},
        {R"("heartbeat_ms": 99)", "heartbeat_ms: a whole number of milliseconds from 100 to 60000"},
        {R"("heartbeat_ms": 60001, "lease_ms": 3600000)", "heartbeat_ms"},
        {R"("heartbeat_ms": "1000")", "heartbeat_ms"},
        {R"("heartbeat_ms": 1.5)", "heartbeat_ms"},
        {R"("lease_ms": 999)", "lease_ms: a whole number of milliseconds from 1000 to 3600000"},
        {R"("lease_ms": 3600001)", "lease_ms"},
        {R"("heartbeat_ms": 1000, "lease_ms": 2999)", "lease_ms: 2999 is less than 3 heartbeats"},
        {R"("fallback_poll_ms": 0)", "fallback_poll_ms"},
        {R"("fallback_poll_ms": 600001)", "fallback_poll_ms"},
    };
    for (const Case& c : cases) {
        StationConfig cfg;
        const std::string text = std::string(R"({"units": [{"name": "a", "key": 1}], )") + c.times + "}";
        const bool taken = load_config(write("t.json", text), &cfg, &why);
        EXPECT_EQ(taken, c.says == nullptr) << c.times << " -> " << why;
        if (c.says) {
            EXPECT_NE(why.find(c.says), std::string::npos) << c.times << " -> " << why;
        }
    }
    ASSERT_TRUE(load_config(write("t.json", std::string(R"({"units": [{"name": "a", "key": 1}], )") +
                                                R"("heartbeat_ms": 250, "lease_ms": 1000, "fallback_poll_ms": 100})"),
                            &d, &why));
    EXPECT_EQ(d.fleet_times.heartbeat, milliseconds(250));
    EXPECT_EQ(d.fleet_times.lease, milliseconds(1000));
    EXPECT_EQ(d.fleet_times.fallback_poll, milliseconds(100));
}

// Retention from the file, then the command line over it; the start is refused, naming
// the setting, for a value out of range or of the wrong kind.
TEST_F(ConfigTest, RetentionSettingsOutOfRangeAreRefusedByName) {
    struct Case {
        const char* file;               // the settings in the config file
        std::vector<const char*> args;  // then these options
        const char* says;               // empty: accepted
    };
    const Case cases[] = {
        {"", {}, ""},
        {R"("keep_jobs_days": 30, "keep_images_days": 30,)", {}, ""},
        {R"("keep_images_days": 0,)", {}, ""},
        {R"("keep_jobs_days": 3650,)", {}, ""},
        {R"("keep_jobs_days": 0,)", {}, "keep_jobs_days (--keep-jobs-days): 1 to 3650"},
        {R"("keep_jobs_days": -5,)", {}, "keep_jobs_days"},
        {R"("keep_jobs_days": 3651,)", {}, "keep_jobs_days"},
        {R"("keep_jobs_days": 99999999999999,)", {}, "keep_jobs_days"},
        {R"("keep_images_days": -1,)", {}, "keep_images_days (--keep-images-days)"},
        {R"("keep_jobs_days": 5,)", {}, "keep_images_days"},  // the default 7 outlives the jobs
        {R"("keep_images_days": 91,)", {}, "cannot outlive"},
        {R"("keep_jobs_days": "90",)", {}, "keep_jobs_days: a whole number"},
        {R"("keep_images_days": 1.5,)", {}, "keep_images_days: a whole number"},
        {"", {"--keep-jobs-days", "10", "--keep-images-days", "10"}, ""},
        {R"("keep_images_days": 91,)", {"--keep-jobs-days", "100"}, ""},
        {"", {"--keep-images-days", "100"}, "keep_images_days"},
        {"", {"--keep-jobs-days", "-1"}, "keep_jobs_days"},
        {"", {"--keep-jobs-days", "ninety"}, "--keep-jobs-days: a whole number"},
        {"", {"--keep-images-days", ""}, "--keep-images-days: a whole number"},
    };
    for (const Case& k : cases) {
        StationConfig c;
        std::string why, path;
        std::vector<const char*> argv{"vornstation"};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        const bool ok =
            load_config(write("r.json", std::string("{") + k.file + R"( "units": [{"name": "a", "key": 1}]})"), &c,
                        &why) &&
            apply_arguments(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &path, &c, &why) &&
            check_retention(c.retention, &why);
        EXPECT_EQ(ok, *k.says == 0) << k.file << " -> " << why;
        if (*k.says) {
            EXPECT_NE(why.find(k.says), std::string::npos) << k.file << " -> " << why;
        }
    }
    StationConfig defaults;
    EXPECT_EQ(defaults.retention.keep_jobs_days, 90);
    EXPECT_EQ(defaults.retention.keep_images_days, 7);
}

TEST_F(ConfigTest, LogFormatFromTheFileAndTheCommandLine) {
    StationConfig c;
    std::string why, path;
    ASSERT_TRUE(load_config(write("f.json", R"({"log_format": "json", "units": [{"name": "a", "key": 1}]})"), &c, &why))
        << why;
    EXPECT_EQ(c.log_format, LogFormat::Json);
    const char* over[] = {"vornstation", "--log-format", "logfmt"};
    ASSERT_TRUE(apply_arguments(3, const_cast<char**>(over), &path, &c, &why)) << why;
    EXPECT_EQ(c.log_format, LogFormat::Logfmt);
    const char* bad[] = {"vornstation", "--log-format", "syslog"};
    EXPECT_FALSE(apply_arguments(3, const_cast<char**>(bad), &path, &c, &why));
    EXPECT_EQ(why, "--log-format: logfmt or json");
}

TEST_F(ConfigTest, OtherAddressesNeedAPrivateToken) {
    struct Case {
        const char* listen;
        const char* token;  // file content; nullptr: no file given
        mode_t mode;
        bool starts;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, 0, true},
        {"0.0.0.0", nullptr, 0, false},
        {"0.0.0.0", "a-long-enough-token-1234\n", 0600, true},
        {"0.0.0.0", "a-long-enough-token-1234\n", 0644, false},
        {"0.0.0.0", "a-long-enough-token-1234\n", 0640, false},
        {"0.0.0.0", "short\n", 0600, false},
        {"0.0.0.0", "sixteen-chars-ok\n", 0600, true},  // the shortest token taken
        {"0.0.0.0", "fifteen-chars-x\n", 0600, false},
    };
    for (const Case& c : cases) {
        StationConfig cfg;
        cfg.listen = c.listen;
        if (c.token) cfg.token_file = write("token", c.token, c.mode);
        std::string token, why;
        EXPECT_EQ(token_for(cfg, &token, &why), c.starts) << c.listen << " " << std::oct << c.mode << ": " << why;
        if (c.starts && c.token) {
            EXPECT_EQ(token + "\n", c.token);
        }
    }
}

// The database's password is never in the connection string, wherever that comes from,
// and its file is as private as the token's; a refusal says what to do instead.
TEST_F(ConfigTest, AStoreRefusesAPasswordOutsideAPrivateFile) {
    struct Case {
        const char* store;
        const char* password;  // file content; nullptr: no file given
        mode_t mode;
        const char* says;  // nullptr: accepted (the connection itself fails here)
    };
    const Case cases[] = {
        {"postgresql://vorn:secret@db.example/fleet", nullptr, 0, "put the password in a file"},
        {"host=db.example dbname=fleet password=secret", nullptr, 0, "store_password_file"},
        {"postgresql://db.example/fleet?password=secret", nullptr, 0, "store_password_file"},
        {"host=db.example user='a b", nullptr, 0, "not a connection string"},
        {"host=127.0.0.1 port=1 dbname=fleet connect_timeout=1", "secret\n", 0640, "open to others"},
        {"host=127.0.0.1 port=1 dbname=fleet connect_timeout=1", "\n", 0600, "must have at least"},
        {"host=127.0.0.1 port=1 dbname=fleet connect_timeout=1", "secret\n", 0600, "job store desk-1"},
    };
    for (const Case& c : cases) {
        StationConfig cfg;
        cfg.store = c.store;
        cfg.station = "desk-1";
        if (c.password) cfg.store_password_file = write("password", c.password, c.mode);
        std::string why;
        EXPECT_FALSE(open_store(cfg, &why)) << c.store;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.store << " -> " << why;
        EXPECT_EQ(why.find("secret"), std::string::npos) << "the password shown in: " << why;
    }
}

TEST_F(ConfigTest, StationNamesAreOneSegmentOfAUnitsName) {
    for (const char* ok : {"desk-1", "hall_B.2"}) EXPECT_TRUE(valid_station_name(ok)) << ok;
    const std::string too_long(65, 'a');
    for (const std::string& bad :
         {std::string(), std::string("desk/1"), std::string("desk 1"), std::string("d\xc3\xa9sk"), too_long})
        EXPECT_FALSE(valid_station_name(bad)) << bad;
    StationConfig cfg;
    cfg.store = "host=/nowhere";
    cfg.station = "desk/1";
    std::string why;
    EXPECT_FALSE(open_store(cfg, &why));
    EXPECT_NE(why.find("desk/1"), std::string::npos) << why;
}

}  // namespace
