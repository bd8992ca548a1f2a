// The journal of a batch of card issues: one text file next to the batch, one line per
// event, each written and synced to disk before the next unit command goes out, so a
// batch stopped anywhere (Ctrl-C, kill -9, the host losing power) is resumed by
// running it again. Lines:
//   N start                 job of batch line N begins
//   N own SERIAL            the job is about to change card SERIAL (hex)
//   N ok STEP SERIAL        a step ended well: write, verify, print are what resume needs
//   N issued SERIAL MS      the card is issued and out of the unit
//   N failed REASON...      the job ended without a card; REASON to the end of the line
// A torn last line (the host stopped mid-write) is ignored.
#ifndef VORN_CLIENT_ISSUE_JOURNAL_H
#define VORN_CLIENT_ISSUE_JOURNAL_H

#include <cstdint>
#include <map>
#include <string>

#include "client/card_issue.h"

namespace vornclient {

struct JournalLine {
    enum class Status { New, InProgress, Issued, Failed } status = Status::New;
    IssueResume resume;  // what a job in progress had done
    std::string reason;  // of a failed job
    uint32_t ms = 0;     // of an issued job
};

class IssueJournal {
public:
    IssueJournal() = default;
    ~IssueJournal();
    IssueJournal(const IssueJournal&) = delete;
    IssueJournal& operator=(const IssueJournal&) = delete;

    // Reads what an earlier run wrote and opens the file for appending; false with
    // `why` set when it cannot be read or written.
    bool open(const std::string& path, std::string* why);

    JournalLine line(int n) const;

    // Each appends one line and syncs it; false when the disk refused it.
    bool start(int n);
    // Records the step events of line n's job that resume needs.
    bool note(int n, const IssueEvent& e);
    bool finish(int n, const IssueResult& r);

private:
    bool append(const std::string& text);
    void apply(const std::string& text);

    int fd_ = -1;
    std::map<int, JournalLine> lines_;
};

// The journal of a batch file: FILE.journal.
std::string journal_path(const std::string& batch);

}  // namespace vornclient

#endif
