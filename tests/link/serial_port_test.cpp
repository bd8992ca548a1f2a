// The serial port: non-blocking transfers, open/close rules, and the line settings as
// they read back from the device.
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <memory>
#include <string>

#include "link/es_serial_interface.h"
#include "tests/support/pty_peer.h"

namespace {

using vorntest::PtyPeer;

TEST(SerialPort, RecvWithNothingWaitingIsMinusOne) {
    PtyPeer peer;
    sSCI sci;
    ASSERT_TRUE(sci.open(peer.slave_path().c_str()));
    unsigned char b;
    EXPECT_EQ(sci.recv(&b, 1), -1);
    peer.write({0x42});
    peer.read(20);
    int got = -1;
    for (int i = 0; i < 100 && got != 1; ++i) {
        got = sci.recv(&b, 1);
        if (got != 1) usleep(1000);
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(b, 0x42);
}

TEST(SerialPort, RefusesNegativeLengthsAndClosedPort) {
    PtyPeer peer;
    sSCI sci;
    unsigned char b = 0;
    EXPECT_EQ(sci.send(&b, 1), -1) << "no device open";
    EXPECT_EQ(sci.recv(&b, 1), -1) << "no device open";
    sSciParam p = {38400, 1, 0};
    EXPECT_FALSE(sci.changeParam(p)) << "changeParam before open";
    ASSERT_TRUE(sci.open(peer.slave_path().c_str()));
    EXPECT_EQ(sci.send(&b, 0x80000000u), -1);
    EXPECT_EQ(sci.recv(&b, 0xFFFFFFFFu), -1);
    EXPECT_TRUE(peer.read(50).empty()) << "nothing may reach the line";
}

TEST(SerialPort, OpenRules) {
    PtyPeer peer;
    sSCI sci;
    ASSERT_TRUE(sci.open(peer.slave_path().c_str()));
    EXPECT_FALSE(sci.open(static_cast<const char*>(nullptr)));
    EXPECT_EQ(sci.descriptor(), -1) << "a null path closes the device";
    EXPECT_FALSE(sci.open("/nonexistent/tty"));
    EXPECT_EQ(sci.descriptor(), -1);
    sci.close();
    sci.close();  // harmless twice
}

// One process drives a line: the device is locked while open. Why an open failed is
// kept, and a far end that goes away makes the port unusable until it is reopened.
TEST(SerialPort, HeldLinesAndLinesThatGoAway) {
    auto peer = std::make_unique<PtyPeer>();
    const std::string path = peer->slave_path();
    sSCI first, second;
    ASSERT_TRUE(first.open(path.c_str()));
    EXPECT_TRUE(first.usable());
    EXPECT_EQ(first.lasterror(), 0);
    EXPECT_FALSE(second.open(path.c_str()));
    EXPECT_EQ(second.lasterror(), EBUSY);
    EXPECT_FALSE(second.usable());
    EXPECT_FALSE(second.open("/nonexistent/tty"));
    EXPECT_EQ(second.lasterror(), ENOENT);
    first.close();
    ASSERT_TRUE(second.open(path.c_str())) << "free again once closed";

    peer.reset();  // the far end is gone: the line hangs up
    EXPECT_FALSE(second.usable());
    unsigned char b = 0;
    EXPECT_LE(second.recv(&b, 1), 0) << "nothing to read, ever";
    EXPECT_FALSE(second.usable());
    second.close();  // no drain on a line that has gone
    PtyPeer back;
    ASSERT_TRUE(second.open(back.slave_path().c_str()));
    EXPECT_TRUE(second.usable());
}

struct SettingsCase {
    uint32_t rate;
    int stop;
    int parity;
    speed_t speed;
    tcflag_t cflag_extra;
    tcflag_t iflag;
};

TEST(SerialPort, LineSettingsReadBack) {
    const SettingsCase cases[] = {
        {38400, 1, 0, B38400, 0, IGNBRK},
        {600, 1, 0, B9600, 0, IGNBRK},  // unlisted rate falls back to 9600
        {19200, 2, 0, B19200, CSTOPB, IGNBRK},
        // A pseudo-terminal does not keep the parity bits of the control flags; the input
        // flags still show whether parity checking was chosen.
        {115200, 1, 2, B115200, 0, IGNBRK | INPCK},
    };
    for (const SettingsCase& c : cases) {
        PtyPeer peer;
        sSCI sci;
        ASSERT_TRUE(sci.open(peer.slave_path().c_str()));
        sSciParam p = {c.rate, c.stop, c.parity};
        ASSERT_TRUE(sci.changeParam(p)) << c.rate;
        struct termios t;
        ASSERT_EQ(tcgetattr(sci.descriptor(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
        EXPECT_EQ(t.c_cflag & ~tcflag_t(CBAUD | PARENB | PARODD), tcflag_t(CS8 | CLOCAL | CREAD) | c.cflag_extra)
            << c.rate;
        EXPECT_EQ(t.c_iflag, c.iflag) << c.rate;
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag & ~tcflag_t(EXTPROC), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

}  // namespace
