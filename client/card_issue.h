// Issuing one card in one call: feed and classify a card, mark a blank one interim,
// write the holder's content with verification, read it back and compare it byte for
// byte, print the picture and eject, all under one hold of the client lock.
//
// The job is a small state machine (a table of step handlers and after(), the path of a
// job without faults): each step either leads to the next one or, on a fault an
// operator would sort out by hand, to the step that sorts it out (a refused card is
// ejected and the next one fed; a card torn away mid-write is taken up again and
// recovered from the job's content; an empty hopper is waited for). Each step is
// reported through a callback before it runs and when it ends, so a caller can show
// progress or journal it before the next unit command goes out.
#ifndef VORN_CLIENT_CARD_ISSUE_H
#define VORN_CLIENT_CARD_ISSUE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/vornclient.h"

namespace vornclient {

// What a header read makes of a card.
enum class CardClass : uint8_t { Unknown, Blank, Interim, Issued, Void, Unfinished, Inconsistent };
const char* card_class_name(CardClass c);

// Classes as policy bits.
constexpr unsigned class_bit(CardClass c) { return 1u << static_cast<unsigned>(c); }
constexpr unsigned kDefaultAllowedClasses = class_bit(CardClass::Blank) | class_bit(CardClass::Interim);

enum class IssueStep : uint8_t {
    Feed,      // feed a new card and classify it by its header
    Refuse,    // eject a card the policy does not take
    WaitCard,  // the hopper is empty: wait for cards
    Adopt,     // take up the card already in the unit (a resumed job)
    Interim,   // mark a blank card interim
    Write,     // read the card into the daemon's image, write the content, verified
    Retake,    // the card went away mid-write: take it up again
    Recover,   // rebuild an unfinished write of this job from the job's content
    Verify,    // read the card back and compare it with the content
    Print,     // print the picture
    Eject,     // eject the issued card
    Done,
};
const char* issue_step_name(IssueStep s);

enum class IssueVerdict : uint8_t { Issued, Failed, Cancelled };
const char* issue_verdict_name(IssueVerdict v);

// What the card of the job holds, as far as the job knows; tells an operator what to
// do with a job that did not end as issued.
enum class CardState : uint8_t {
    NoCard,      // no card of this job in the unit
    Untouched,   // fed, nothing written yet
    Unfinished,  // a write of this job began and did not complete (recoverable)
    Written,     // the content is on the card
    Verified,    // read back and found equal to the content
    Ejected,     // issued and ejected
    Unknown,     // the unit was lost while the card was being changed
};
const char* card_state_name(CardState s);

// A card serial as every tool and page shows it: eight lower-case hex digits, the form
// of the simulator's card files and the batch journal ("5a3c0001").
std::string serial_text(uint32_t serial);

struct IssueContent {
    CardData data{};
    AppTag tag{};
    uint16_t gen = 0;  // as the block's `appgen` holds it
};

struct IssuePicture {
    const Bitmap* image = nullptr;  // nullptr: nothing is printed
    std::optional<Window> window;   // print only this window of the bitmap
    uint32_t window_param = 3;      // window print bits (mode byte '0', last chunk ends the job)
};

struct IssuePolicy {
    unsigned allowed = kDefaultAllowedClasses;  // class_bit() of each class that may be used
    bool verify = true;                         // daemon verify and read-back compare
    bool print_first = false;                   // print before the card is encoded
    int max_refused = 3;                        // refused cards before the job fails
    int hopper_wait_ms = 60000;                 // how long an empty hopper is waited for
    int hopper_poll_ms = 500;
    int retake_tries = 10;  // header reads for a card that went away
    int retake_pause_ms = 200;
};

// A job taken up again after the host stopped: what the journal knows of it.
struct IssueResume {
    uint32_t serial = 0;   // card the job was working on, 0 when none was fed yet
    bool written = false;  // the content was on the card (write or verify completed)
    bool printed = false;  // the picture was printed
};

struct StepRecord {
    IssueStep step = IssueStep::Done;
    Result result;
    uint32_t ms = 0;
    bool completed = false;  // the step did its work (a skipped or failed one did not)
    std::string note;        // what the step found or why it was taken
};

struct IssueEvent {
    IssueStep step = IssueStep::Done;
    bool finished = false;               // false: about to run
    const StepRecord* record = nullptr;  // set when finished
    uint32_t serial = 0;                 // card the job works on, 0 before the first feed
    std::string note;                    // a waiting reason (empty hopper) or the step's note
};

struct IssueResult {
    IssueVerdict verdict = IssueVerdict::Failed;
    std::string reason;  // why the job failed or was cancelled
    uint32_t serial = 0;
    CardClass class_before = CardClass::Unknown;
    CardState card = CardState::NoCard;
    Outputs after{};           // counters and header as the last header read left them
    int first_bad_block = -1;  // data block where a read-back differed
    int refused = 0;
    bool unit_lost = false;  // the unit or daemon went away: what the card holds may be unknown
    std::vector<StepRecord> steps;
    uint32_t total_ms = 0;
    bool ok() const { return verdict == IssueVerdict::Issued; }
};

using IssueCallback = std::function<void(const IssueEvent&)>;

struct IssueRequest {
    IssueContent content;
    IssuePicture picture;
    IssuePolicy policy;
    std::optional<IssueResume> resume;
    IssueCallback on_step;
};

// Runs the job under one hold of the client lock. Cancel with client.request_cancel();
// the card is then left whole or marked unfinished by the daemon, and ejected where
// the unit allows.
IssueResult issue_card(Client& client, const IssueRequest& req);

// The class a header read reports (its result code and counters).
CardClass classify(const Reply& header);

// A card that was never issued: it takes a job's content as it is (blank or interim).
bool is_unissued(CardClass c);

// The card at the antenna is the job's own, torn by one of its writes: the counters
// apart, or, stopped before the header, a header that does not read. `header` is a
// header read; a job that has fed no card yet (serial 0) has none.
bool torn_by_job(const Reply& header, uint32_t job_serial);

// First data block (8 bytes each) where two contents differ, -1 when equal.
int first_differing_block(const CardData& a, const CardData& b);

}  // namespace vornclient

#endif
