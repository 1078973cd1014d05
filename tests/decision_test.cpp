// The round's decisions, as tables of cases against the functions that make
// them: whether a process that appears after a signal went out is waited
// for, and who sent a signal that the tool took.

#include "cleanup_rule.h"
#include "harness.h"
#include "sender.h"

#include <gtest/gtest.h>

namespace {

// Whether the tool waits for a process that it first sees after the signal.
struct NewcomerCase {
    std::string name;
    Newcomer process;
    bool waited;
};

void PrintTo(const NewcomerCase &c, std::ostream *out)
{
    *out << c.name;
}

class CleanupRule : public testing::TestWithParam<NewcomerCase> {};

TEST_P(CleanupRule, WaitsForWhatGotTheSignalAndForCleanupsAlone)
{
    EXPECT_EQ(waits_for_newcomer(GetParam().process), GetParam().waited);
}

// reached, started_before, parent, some_reached_catches
INSTANTIATE_TEST_SUITE_P(
    Parents, CleanupRule,
    testing::Values(
        // 1: what the signal does not reach, or what ignores it.
        NewcomerCase{"IgnoringTheSignal", {false, true, PARENT_CATCHES, true}, false},
        // 2: what existed when the signal came got it.
        NewcomerCase{"StartedBeforeTheSignal", {true, true, PARENT_DEFAULT, false}, true},
        NewcomerCase{"OrphanStartedBeforeTheSignal", {true, true, PARENT_GONE, false}, true},
        // 3: the parent is known.
        NewcomerCase{"DashStoppedInItsVforkWindow", {true, false, PARENT_DEFAULT, false}, false},
        NewcomerCase{"DashInItsVforkWindowBesideATrap", {true, false, PARENT_DEFAULT, true}, false},
        // The fork window of a shell that traps the signal: its worker and
        // the cleanup of its trap look alike, and both are waited for.
        NewcomerCase{"BashInItsForkWithAnExitTrap", {true, false, PARENT_CATCHES, false}, true},
        NewcomerCase{"TrapRunningCleanupAndExit", {true, false, PARENT_CATCHES, true}, true},
        NewcomerCase{"WorkerOfASupervisorIgnoringIt", {true, false, PARENT_NOT_REACHED, true},
                     false},
        // 4: the parent is gone, and only the rounds' record tells.
        NewcomerCase{"OrphanOfDashInItsVforkWindow", {true, false, PARENT_GONE, false}, false},
        NewcomerCase{"OrphanOfACHandlerThatReRaises", {true, false, PARENT_GONE, true}, true},
        NewcomerCase{"OrphanOfATrapRunningCleanupAndExit", {true, false, PARENT_GONE, true}, true},
        // A reader of sigwaitinfo or a signalfd has the signal blocked and
        // no handler, as dash in its vfork window: its cleanup is not
        // waited for.
        NewcomerCase{"OrphanOfASigwaitinfoReader", {true, false, PARENT_GONE, false}, false},
        NewcomerCase{"ChildOfASignalfdReader", {true, false, PARENT_DEFAULT, false}, false}),
    case_name<NewcomerCase>);

// Who sent a signal: the round's reading of its witness.
struct SendingCase {
    std::string name;
    SenderFacts facts;
    Sending sending;
};

void PrintTo(const SendingCase &c, std::ostream *out)
{
    *out << c.name;
}

class Sender : public testing::TestWithParam<SendingCase> {};

TEST_P(Sender, TellsTheGroupFromTheToolAlone)
{
    EXPECT_EQ(sending_of(GetParam().facts), GetParam().sending);
}

// witness_held, held_before_thaw, enclosed
INSTANTIATE_TEST_SUITE_P(
    Sendings, Sender,
    testing::Values(
        SendingCase{"TermToTheGroup", {true, false, false}, SENT_TO_GROUP},
        SendingCase{"TerminalsCtrlC", {true, false, false}, SENT_TO_GROUP},
        SendingCase{"TermToTheToolAlone", {false, false, false}, SENT_TO_TOOL},
        SendingCase{"IntToTheToolAlone", {false, false, false}, SENT_TO_TOOL},
        // A witness that could not be started, or whose stray copy it
        // dropped, holds nothing.
        SendingCase{"NoWitness", {false, false, false}, SENT_TO_TOOL},
        SendingCase{"ToTheGroupOfAnEnclosingTool", {true, false, true}, SENT_TO_ENCLOSING},
        // timeout(1): the tool first, then the group, whose copy landed
        // before the continue.
        SendingCase{"ToTheToolThenItsGroup", {false, true, false}, SENT_BY_BOTH}),
    case_name<SendingCase>);

// What the witness does with a copy of a signal that it got.
struct CopyCase {
    std::string name;
    CopyFacts facts;
    CopyFate fate;
};

void PrintTo(const CopyCase &c, std::ostream *out)
{
    *out << c.name;
}

class Witness : public testing::TestWithParam<CopyCase> {};

TEST_P(Witness, KeepsOnlyCopiesThatTheToolGotToo)
{
    EXPECT_EQ(fate_of_copy(GetParam().facts), GetParam().fate);
}

// tool_has_one, tool_judging, past_limit
INSTANTIATE_TEST_SUITE_P(
    Copies, Witness,
    testing::Values(
        CopyCase{"GroupSendingBeforeTheToolTookIt", {true, false, false}, KEEP_COPY},
        CopyCase{"GroupSendingTheToolTook", {false, true, false}, KEEP_COPY},
        CopyCase{"GroupSendingTheToolTookLate", {false, true, true}, KEEP_COPY},
        CopyCase{"ServiceManagerNotAtTheToolYet", {false, false, false}, WAIT_FOR_TOOL},
        CopyCase{"KillOfTheWitnessAlone", {false, false, true}, DROP_COPY}),
    case_name<CopyCase>);

}  // namespace
