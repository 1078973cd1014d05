// The round's decisions, as tables of cases against the functions that make
// them: what the round does with each process, and who sent a signal that
// the tool took.

#include "harness.h"
#include "round_rules.h"
#include "sender.h"

#include <signal.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// What the round does with one process (round_rules.cpp): each case names
// the rule it shows, and changes only what it needs from a process of the
// tool's group and session, reached, below the tool, that started before
// the signal came (tick 100), in a round of SIGTERM sent to the tool alone.
const pid_t tool_group = 500;
// The tool's session id. It differs from tool_group so that a case can move a process out of the
// group while leaving it in the session.
const pid_t tool_session = 400;
// One id outside both the tool's group and its session. Cases give it to group, session or both to
// take a process out of them.
const pid_t other = 900;

// The base process that every RuleCase starts from. Each case's lambda changes only the fields its
// rule needs.
ProcessFacts a_process()
{
    // Positional aggregate initialisation, so these values follow the declaration order of
    // ProcessFacts. Reordering its fields would silently give other values to other fields. group
    // and session equal the tool's.
    return ProcessFacts{false, tool_group,    tool_session,   90,    false, false, FOUND,
                        true,  BELOW_UNKNOWN, PARENT_DEFAULT, false, true,  true};
}

// The base round: SIGTERM, with the tool's group and session, sent to the tool alone
// (SENT_TO_TOOL).
RoundFacts a_round()
{
    // Positional as well. The LATE_LOOK rows show how the ticks divide: a process started at 101
    // is signalled and waited for, but one started at 102 is left.
    return RoundFacts{SIGTERM, tool_group, tool_session, SENT_TO_TOOL, 100, 102, false};
}

// One row of the rule table: the moment at which decide is asked, the changes from the base facts,
// and the exact action set expected.
struct RuleCase {
    std::string name;
    // Only printed, in the test name and in the failure message. Several rows share one rule.
    int rule;  // the number in round_rules.cpp
    // The phase passed to decide. The same facts can give different actions at different moments.
    Moment moment;
    // Runs on fresh copies of the base facts, so a row states only its differences from them.
    std::function<void(ProcessFacts *, RoundFacts *)> set;
    // A bit set compared with EXPECT_EQ, so every flag must match. A result of SIGNAL without
    // WAIT_FOR fails a row that expects sent.
    unsigned actions;
};

// Lets gtest print a parameter by its name and rule instead of as raw bytes.
void PrintTo(const RuleCase &c, std::ostream *out)
{
    *out << c.name << " (rule " << c.rule << ")";
}

// Holds no state; each test gets its row through GetParam.
class RoundRules : public testing::TestWithParam<RuleCase> {};

TEST_P(RoundRules, DecideWhatTheRoundDoesWithAProcess)
{
    const RuleCase &c = GetParam();
    // Copies are made anew for each test, so one row's changes never reach another.
    ProcessFacts process = a_process();
    RoundFacts round = a_round();
    c.set(&process, &round);
    // decide is called with the row's moment; the message names the rule, since rows share rules.
    EXPECT_EQ(decide(c.moment, process, round), c.actions) << "rule " << c.rule;
}

using P = ProcessFacts *;
using R = RoundFacts *;
// Signalled and then waited for. WAIT_FOR on its own, in rule 8's rows, means waiting for a
// process without signalling it.
const unsigned sent = SIGNAL | WAIT_FOR;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, RoundRules,
    testing::Values(
        RuleCase{"TermBeyondTheGroupAndSession", 1, SIGNALLING,
                 [](P p, R) { p->group = other; p->session = other; }, sent},
        RuleCase{"HangupInTheSession", 1, SIGNALLING, [](P, R r) { r->signal = SIGHUP; }, sent},
        RuleCase{"HangupBeyondTheSession", 1, SIGNALLING,
                 [](P p, R r) { r->signal = SIGHUP; p->session = other; }, LEAVE},
        RuleCase{"HangupToAnInterpreterOfASessionOfItsOwn", 1, SIGNALLING,
                 [](P p, R r) { r->signal = SIGHUP; p->session = other; p->interpreter = true; },
                 sent},
        RuleCase{"InterruptInTheGroup", 1, SIGNALLING, [](P, R r) { r->signal = SIGINT; }, sent},
        RuleCase{"InterruptToAJobOfItsOwnGroup", 1, SIGNALLING,
                 [](P p, R r) { r->signal = SIGINT; p->group = other; }, LEAVE},
        RuleCase{"QuitToADaemon", 1, TAKING_IN,
                 [](P p, R r) { r->signal = SIGQUIT; p->group = other; p->session = other;
                                // With group and session both moved away and nothing below it,
                                // SIGQUIT leaves the process alone.
                                p->below = BELOW_NONE; }, LEAVE},
        RuleCase{"Ignoring", 2, SIGNALLING, [](P p, R) { p->ignores = true; }, LEAVE},
        RuleCase{"BelowAParentThatRunsOn", 3, TAKING_IN,
                 [](P p, R) { p->parent_stopped = false; }, LEAVE},
        RuleCase{"PausedBelowAnotherUsersProcess", 3, TAKING_IN,
                 [](P p, R) { p->parent_stopped = false; p->shows_stopped = true; }, LEAVE},
        RuleCase{"BelowAStoppedParent", 4, TAKING_IN, [](P, R) {}, STOP},
        RuleCase{"IgnoringWithNothingKnownBelow", 5, TAKING_IN,
                 [](P p, R) { p->ignores = true; }, WALK_BELOW},
        RuleCase{"IgnoringAboveWhatTheSignalReaches", 5, TAKING_IN,
                 [](P p, R) { p->ignores = true; p->below = BELOW_REACHED; }, STOP},
        RuleCase{"IgnoringAboveNothingReached", 5, TAKING_IN,
                 [](P p, R) { p->ignores = true; p->below = BELOW_NONE; }, LEAVE},
        RuleCase{"PausedJobThatIgnoresIt", 5, TAKING_IN,
                 [](P p, R) { p->ignores = true; p->shows_stopped = true;
                              // Without shows_stopped this row is
                              // IgnoringAboveWhatTheSignalReaches, which gives STOP. Showing
                              // stopped alone turns it into LEAVE.
                              p->below = BELOW_REACHED; }, LEAVE},
        RuleCase{"Ended", 6, SIGNALLING, [](P p, R) { p->part = ENDED; }, LEAVE},
        RuleCase{"LateFindOlderThanTheSignals", 7, LATE_LOOK, [](P p, R) { p->start = 101; },
                 sent},
        RuleCase{"LateFindOfTheSignalsTick", 7, LATE_LOOK, [](P p, R) { p->start = 102; },
                 LEAVE},
        RuleCase{"LateFindInTheGroupOfAGroupSending", 8, LATE_LOOK,
                 [](P, R r) { r->sending = SENT_TO_GROUP; }, WAIT_FOR},
        RuleCase{"GroupSendingInTheGroup", 8, SIGNALLING,
                 [](P, R r) { r->sending = SENT_TO_GROUP; }, WAIT_FOR},
        RuleCase{"GroupSendingToAJobOfItsOwnGroup", 8, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->group = other; }, sent},
        RuleCase{"SendingAnEnclosingToolPassesOn", 8, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_ENCLOSING; p->group = other; }, WAIT_FOR},
        RuleCase{"GroupSendingWorkerStartedSince", 9, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->start = 100; }, LEAVE},
        RuleCase{"GroupSendingCleanupStartedSince", 9, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->start = 100;
                                // PARENT_CATCHES turns the LEAVE of
                                // GroupSendingWorkerStartedSince, whose facts are otherwise the
                                // same, into WAIT_FOR.
                                p->parent = PARENT_CATCHES; }, WAIT_FOR},
        RuleCase{"RespawnedWorkerOfAnIgnoringSupervisor", 9, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->start = 100;
                                // The table expects LEAVE even though some_catch is set, because
                                // the parent was not reached.
                                p->parent = PARENT_NOT_REACHED; r->some_catch = true; }, LEAVE},
        RuleCase{"IdThatChangedHands", 10, SIGNALLING, [](P p, R) { p->same_start = false; },
                 LEAVE},
        RuleCase{"IdNowBelowAnotherParent", 10, SIGNALLING,
                 [](P p, R) { p->same_parent = false; }, LEAVE},
        RuleCase{"Frozen", 11, THAWING, [](P p, R) { p->part = FROZEN; }, CONTINUE},
        RuleCase{"Gate", 11, THAWING, [](P p, R) { p->part = GATE; p->ignores = true; }, CONTINUE},
        RuleCase{"FrozenThatMovedToANestedTool", 11, THAWING,
                 [](P p, R) { p->part = FROZEN; p->same_parent = false; }, CONTINUE},
        RuleCase{"FrozenWhoseIdChangedHands", 11, THAWING,
                 [](P p, R) { p->part = FROZEN; p->same_start = false; }, LEAVE},
        RuleCase{"PausedThatGotTheSignal", 12, THAWING,
                 [](P p, R) { p->part = PAUSED; p->waited = true; }, CONTINUE},
        RuleCase{"PausedThatDidNot", 12, THAWING, [](P p, R) { p->part = PAUSED; }, LEAVE},
        RuleCase{"FoundRunning", 12, THAWING, [](P p, R) { p->waited = true; }, LEAVE},
        RuleCase{"PassedOver", 12, THAWING, [](P p, R) { p->part = PASSED_OVER; }, LEAVE},
        // The parents of a process that started after the signal came.
        RuleCase{"OrphanOfDashInItsVforkWindow", 13, WAITING,
                 [](P p, R) { p->start = 100; p->parent = PARENT_GONE; }, LEAVE},
        RuleCase{"OrphanOfBashInItsForkWithAnExitTrap", 13, WAITING,
                 [](P p, R r) { p->start = 100; p->parent = PARENT_GONE; r->some_catch = true; },
                 WAIT_FOR},
        RuleCase{"OrphanOfACHandlerThatReRaises", 13, WAITING,
                 [](P p, R r) { p->start = 100; p->parent = PARENT_GONE; r->some_catch = true; },
                 WAIT_FOR},
        // A reader of sigwaitinfo or a signalfd has the signal blocked and no
        // handler, as dash in its vfork window: its cleanup is not waited for.
        RuleCase{"OrphanOfASigwaitinfoReader", 13, WAITING,
                 [](P p, R) { p->start = 100; p->parent = PARENT_GONE; }, LEAVE},
        RuleCase{"ChildOfASignalfdReader", 13, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->start = 101; }, LEAVE},
        RuleCase{"ChildOfATrapRunningCleanupAndExit", 13, SIGNALLING,
                 [](P p, R r) { r->sending = SENT_TO_GROUP; p->start = 101;
                                // Started at 101 under a catching parent, the process is waited
                                // for. With the default parent, as in ChildOfASignalfdReader, it
                                // is left.
                                p->parent = PARENT_CATCHES; }, WAIT_FOR},
        RuleCase{"OrphanStartedBeforeTheSignal", 13, WAITING,
                 [](P p, R) { p->parent = PARENT_GONE; }, WAIT_FOR},
        RuleCase{"OrphanIgnoringIt", 13, WAITING,
                 [](P p, R r) { p->start = 100; p->ignores = true; r->some_catch = true; },
                 LEAVE}),
    case_name<RuleCase>);
// clang-format on

// Who sent a signal: the round's reading of its witness.
struct SendingCase {
    // Names the situation. Several rows share the same facts and differ only here, since
    // sending_of sees nothing but the facts.
    std::string name;
    // Brace order is witness_held, held_before_thaw, enclosed, as the comment at the instantiation
    // says.
    SenderFacts facts;
    // The expected reading of who sent the signal.
    Sending sending;
};

// Prints only the row's name in gtest's output.
void PrintTo(const SendingCase &c, std::ostream *out)
{
    *out << c.name;
}

// Holds no state; each test takes its case through GetParam.
class Sender : public testing::TestWithParam<SendingCase> {};

TEST_P(Sender, TellsTheGroupFromTheToolAlone)
{
    // sending_of takes only the facts, so the rows test a pure mapping. For example, {true, false,
    // true} gives SENT_TO_ENCLOSING.
    EXPECT_EQ(sending_of(GetParam().facts), GetParam().sending);
}

// witness_held, held_before_thaw, enclosed
INSTANTIATE_TEST_SUITE_P(
    Sendings, Sender,
    testing::Values(SendingCase{"TermToTheGroup", {true, false, false}, SENT_TO_GROUP},
                    SendingCase{"TerminalsCtrlC", {true, false, false}, SENT_TO_GROUP},
                    SendingCase{"TermToTheToolAlone", {false, false, false}, SENT_TO_TOOL},
                    SendingCase{"IntToTheToolAlone", {false, false, false}, SENT_TO_TOOL},
                    // A witness that could not be started, or whose stray copy it
                    // dropped, holds nothing.
                    SendingCase{"NoWitness", {false, false, false}, SENT_TO_TOOL},
                    SendingCase{
                        "ToTheGroupOfAnEnclosingTool", {true, false, true}, SENT_TO_ENCLOSING},
                    // timeout(1): the tool first, then the group, whose copy landed
                    // before the continue.
                    SendingCase{"ToTheToolThenItsGroup", {false, true, false}, SENT_BY_BOTH}),
    case_name<SendingCase>);

// What the witness does with a copy of a signal that it got.
struct CopyCase {
    // Names the situation that the facts stand for.
    std::string name;
    // Brace order is tool_has_one, tool_judging, past_limit, as the comment at the instantiation
    // says.
    CopyFacts facts;
    // The expected fate of the witness's copy.
    CopyFate fate;
};

// Prints only the row's name in gtest's output.
void PrintTo(const CopyCase &c, std::ostream *out)
{
    *out << c.name;
}

// Holds no state; each test takes its case through GetParam.
class Witness : public testing::TestWithParam<CopyCase> {};

TEST_P(Witness, KeepsOnlyCopiesThatTheToolGotToo)
{
    // Going by the rows, either of the first two facts keeps the copy, even past the limit. With
    // both false, past_limit picks DROP_COPY over WAIT_FOR_TOOL.
    EXPECT_EQ(fate_of_copy(GetParam().facts), GetParam().fate);
}

// tool_has_one, tool_judging, past_limit
INSTANTIATE_TEST_SUITE_P(
    Copies, Witness,
    testing::Values(CopyCase{"GroupSendingBeforeTheToolTookIt", {true, false, false}, KEEP_COPY},
                    CopyCase{"GroupSendingTheToolTook", {false, true, false}, KEEP_COPY},
                    CopyCase{"GroupSendingTheToolTookLate", {false, true, true}, KEEP_COPY},
                    CopyCase{"ServiceManagerNotAtTheToolYet", {false, false, false}, WAIT_FOR_TOOL},
                    CopyCase{"KillOfTheWitnessAlone", {false, false, true}, DROP_COPY}),
    case_name<CopyCase>);

}  // namespace
