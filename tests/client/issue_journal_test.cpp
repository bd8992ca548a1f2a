// The batch journal: what a run reads back of what an earlier one wrote, whatever
// moment it stopped at.
#include <gtest/gtest.h>

#include <fstream>

#include "client/issue_journal.h"
#include "tests/support/test_support.h"

namespace {

using namespace vornclient;
using Status = JournalLine::Status;

// Sets rec to step s and the completed flag, but hands the record to the event only when finished
// is true, so the unfinished Write event below reaches note() with a null record.
IssueEvent event(IssueStep s, bool finished, uint32_t serial, bool completed, StepRecord* rec) {
    rec->step = s;
    rec->completed = completed;
    IssueEvent e;
    e.step = s;
    e.finished = finished;
    e.record = finished ? rec : nullptr;
    e.serial = serial;
    return e;
}

// One read-back row: text is written to the journal file as it stands, then line `line` is read;
// serial, written and printed are the resume state expected for that line.
struct JournalCase {
    const char* name;
    const char* text;  // what an earlier run left
    int line;
    Status status;
    uint32_t serial;
    bool written, printed;
};

class JournalReadBack : public ::testing::TestWithParam<JournalCase> {};

// Each row writes its text to b.journal in a directory from make_temp_dir, opens it with a new
// IssueJournal and checks only line c.line.
TEST_P(JournalReadBack, GivesEachLineItsState) {
    const JournalCase& c = GetParam();
    const std::string path = vorntest::make_temp_dir("journal") + "/b.journal";
    { std::ofstream(path) << c.text; }
    IssueJournal j;
    std::string why;
    ASSERT_TRUE(j.open(path, &why)) << why;
    const JournalLine l = j.line(c.line);
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.resume.serial, c.serial);
    EXPECT_EQ(l.resume.written, c.written);
    EXPECT_EQ(l.resume.printed, c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, JournalReadBack,
    ::testing::Values(
        JournalCase{"Untouched", "", 1, Status::New, 0, false, false},
        JournalCase{"StartedOnly", "1 start\n", 1, Status::InProgress, 0, false, false},
        JournalCase{"OwnsACard", "1 start\n1 own 5a3c0002\n", 1, Status::InProgress, 0x5a3c0002, false, false},
        JournalCase{"Written", "1 start\n1 own 5a3c0002\n1 ok write 5a3c0002\n", 1, Status::InProgress, 0x5a3c0002,
                    true, false},
        JournalCase{"Printed", "1 start\n1 own 5a3c0002\n1 ok verify 5a3c0002\n1 ok print 5a3c0002\n", 1,
                    Status::InProgress, 0x5a3c0002, true, true},
        JournalCase{"Issued", "1 start\n1 issued 5a3c0002 812\n", 1, Status::Issued, 0x5a3c0002, false, false},
        JournalCase{"Failed", "2 start\n2 failed hopper empty for 60 s\n", 2, Status::Failed, 0, false, false},
        JournalCase{"TornLastLineIgnored", "1 start\n1 ok wri", 1, Status::InProgress, 0, false, false},
        JournalCase{"OtherLinesApart", "1 start\n1 issued 5a3c0002 812\n2 start\n", 2, Status::InProgress, 0, false,
                    false}),
    [](const ::testing::TestParamInfo<JournalCase>& i) { return std::string(i.param.name); });

// The first IssueJournal writes inside a scope and a second one opens the same path, so only what
// reached the file is read back.
TEST(IssueJournal, WhatOneRunWritesTheNextReads) {
    const std::string path = vorntest::make_temp_dir("journal") + "/b.journal";
    {
        IssueJournal j;
        std::string why;
        ASSERT_TRUE(j.open(path, &why)) << why;
        StepRecord rec;
        ASSERT_TRUE(j.start(3));
        // Only what resume needs is written: the card taken, and steps that completed.
        ASSERT_TRUE(j.note(3, event(IssueStep::Feed, true, 0x11, true, &rec)));
        ASSERT_TRUE(j.note(3, event(IssueStep::Write, false, 0x11, false, &rec)));
        ASSERT_TRUE(j.note(3, event(IssueStep::Write, true, 0x11, false, &rec)));
        ASSERT_TRUE(j.note(3, event(IssueStep::Verify, true, 0x11, true, &rec)));
        IssueResult failed;
        // The newline in the reason must come back as a space, so one reason can never split into
        // two journal lines.
        failed.reason = "read-back differs\nat data block 4";
        ASSERT_TRUE(j.start(4));
        ASSERT_TRUE(j.finish(4, failed));
    }
    IssueJournal again;
    std::string why;
    ASSERT_TRUE(again.open(path, &why)) << why;
    EXPECT_EQ(again.line(3).status, Status::InProgress);
    EXPECT_EQ(again.line(3).resume.serial, 0x11u);
    EXPECT_TRUE(again.line(3).resume.written);
    EXPECT_EQ(again.line(4).status, Status::Failed);
    EXPECT_EQ(again.line(4).reason, "read-back differs at data block 4");
}

}  // namespace
