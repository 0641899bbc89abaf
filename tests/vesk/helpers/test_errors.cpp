/*
 * Pins down how failures become messages, wire classes and process exit codes. Static assertions
 * settle the inheritance at build time, so a class that loses a base stops the compile. At run
 * time, warnings and errors feed one process-wide exit code through add_warning and set_ec, and
 * get_ec reads it back. That state and the VESK_EXIT_CODES switch are shared by all tests in the
 * binary, which is why the fixture resets both before and after each test. A long table then
 * throws each kind of failure and looks at it only as a std::exception, the way a general handler
 * would.
 */
#include "vesk/helpers/errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/crypto/file_integrity.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/argparse.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/repository.h"
#include "vesk/segmentlog.h"
#include "veskhash/hashtable.h"
#include "veskstore/store.h"

using namespace vesk;

namespace {

// One unambiguous path to std::exception, and the families callers catch by.
static_assert(std::is_convertible_v<DecompressionError*, std::exception*>);
// Callers that catch IntegrityError rely on this to get decompression failures too.
static_assert(std::is_convertible_v<DecompressionError*, IntegrityError*>);
static_assert(std::is_convertible_v<BackupPermissionError*, std::exception*>);
// This uses is_base_of, not the pointer conversion, because it must rule out every kind of
// inheritance, private or ambiguous included; a failed conversion alone would not prove there is
// none.
static_assert(!std::is_base_of_v<Error, BackupPermissionError>, "a backup error is a warning, not an Error");

// Every failure class of the program is one of ours and reaches std::exception
// once, and those that keep a standard class for its handlers still do.
template <class... E>
constexpr bool all_ours_with_one_std_path =
    ((std::is_convertible_v<E*, std::exception*> && std::is_convertible_v<E*, VeskException*>) && ...);
// Pointer conversion is the right test here: it fails when a class has two std::exception bases,
// whereas is_base_of would still be true. Such a class would slip past catch (const
// std::exception&). A new failure class should be added to this list.
static_assert(all_ours_with_one_std_path<
              ErrorBase, OSError, RPCErrorBase, BackupItemExcluded, ValueError, ArgumentTypeError, InternalError,
              ProgrammingError, KeyError, SignalException, SigHup, SigTerm, KeyboardInterrupt, argparse::ArgumentError,
              argparse::ParserExit, ShellSplitError, msgpack::PackException, msgpack::UnpackException,
              msgpack::BufferFull, HashTableFormatError, ChunkIndex::KeyError, segmentlog::SegmentFull,
              store::BackendError, store::BackendDoesNotExist, FileIntegrityError, FormatError, FormatKeyError>);
// These four keep handlers written for the standard classes working, for instance catch (const
// std::invalid_argument&) around code that throws ValueError.
static_assert(std::is_base_of_v<std::invalid_argument, ValueError>);
static_assert(std::is_base_of_v<std::runtime_error, InternalError>);
static_assert(std::is_base_of_v<std::logic_error, ProgrammingError>);
static_assert(std::is_base_of_v<std::out_of_range, ChunkIndex::KeyError>);

// Gives each test a zero exit code, no recorded warnings and the modern exit codes.
struct EcEnv : ::testing::Test {
    void SetUp() override {
        // The variable must go before the reload, since the reload is what reads it. Changing the
        // environment alone has no effect on the switches.
        unsetenv("VESK_EXIT_CODES");
        reload_error_switches();
        setup_provisional_logging();
        init_ec_warnings();
    }
    // Repeated after the test because some tests switch to the legacy codes, and an assertion that
    // returns early would otherwise leave that setting to whichever test runs next.
    void TearDown() override {
        unsetenv("VESK_EXIT_CODES");
        reload_error_switches();
        init_ec_warnings();
    }
};
}  // namespace

TEST_F(EcEnv, FinalExitCodeFromWarningsAndErrors) {
    // The rules by example: equal warning codes keep their code (100, 100 gives 100), differing
    // ones fall back to the general 1 (100, 101), an error beats any warning (100 with 2 gives 2),
    // and a signal code beats an error (2 with 130 gives 130).
    struct Case {
        std::vector<int> warnings;
        std::vector<int> set;
        int expected;
    } cases[] = {
        {{}, {}, 0},         {{100, 100}, {}, 100}, {{100, 101}, {}, 1},
        {{100}, {2}, 2},     {{}, {2, 130}, 130},   {{105}, {}, 105},
    };
    for (const auto& c : cases) {
        // Needed for each row, because the warnings and the code pile up in process-wide state and
        // would leak into the next row.
        init_ec_warnings();
        for (int w : c.warnings) add_warning("w %s", {FmtArg("x")}, w);
        for (int e : c.set) set_ec(e);
        EXPECT_EQ(get_ec(), c.expected);
    }
}

TEST_F(EcEnv, HeldExitCodesCountOnlyWhenTheHolderPassesThemOn) {
    // Two pieces of work on a thread of their own, reported in order later:
    // what they raise waits with each, and only a reported one counts.
    int first = 0, second = 0;
    // While a holder is set on a thread, set_ec writes into that int and leaves the process code
    // alone. The ints must outlive the holding, so they belong to the test body and not to the
    // worker.
    std::thread worker([&] {
        // hold_ec returns the earlier holder, so that nested users can put it back as the last
        // call here does.
        int* before = hold_ec(&first);
        set_ec(1);
        set_ec(2);
        set_ec(1);
        // Switching holders ends the first piece: the 100 that follows goes to second and leaves
        // first at 2.
        hold_ec(&second);
        set_ec(100);
        hold_ec(before);
    });
    // The ints are not atomic; the join is what makes reading them from this thread well defined.
    worker.join();
    EXPECT_EQ(first, 2) << "the greater one, as set_ec keeps it";
    EXPECT_EQ(second, 100);
    EXPECT_EQ(get_ec(), 0) << "nothing reached the process";
    // Passing the held code on is an ordinary set_ec call, and from then on it counts for the
    // process.
    set_ec(first);
    EXPECT_EQ(get_ec(), 2);
    EXPECT_EQ(hold_ec(nullptr), nullptr) << "this thread held nothing";
}

// The values sit on both sides of each border: 99 is still an error, 100 to 127 are warnings, 128
// to 255 signals, and anything outside 0 to 255 throws.
TEST_F(EcEnv, ClassifyAndMax) {
    EXPECT_EQ(classify_ec(99), "error");
    EXPECT_EQ(classify_ec(100), "warning");
    EXPECT_EQ(classify_ec(127), "warning");
    EXPECT_EQ(classify_ec(128), "signal");
    EXPECT_EQ(classify_ec(255), "signal");
    EXPECT_EQ(classify_ec(0), "success");
    EXPECT_THROW(classify_ec(256), std::invalid_argument);
    EXPECT_THROW(classify_ec(-1), std::invalid_argument);
    // The order goes by severity, not by number. Code 1 is the general warning and ranks equal to
    // 100, so in a tie the first argument is kept: (100, 1) gives 100 and (1, 100) gives 1.
    EXPECT_EQ(max_ec(100, 1), 100);
    EXPECT_EQ(max_ec(1, 100), 1);
    // Success loses to a warning, and an error loses to a signal.
    EXPECT_EQ(max_ec(0, 1), 1);
    EXPECT_EQ(max_ec(2, 130), 130);
}

TEST_F(EcEnv, ClassicCodesFold) {
    setenv("VESK_EXIT_CODES", "legacy", 1);
    // Under the legacy setting every warning folds to 1 and every error to 2, so 100 becomes 1
    // while 4 and 3 both become 2.
    reload_error_switches();
    EXPECT_EQ(FileChangedWarning("x").exit_code(), 1);
    EXPECT_EQ(CommandError("x").exit_code(), 2);
    EXPECT_EQ(CancelledByUser().exit_code(), 2);
    unsetenv("VESK_EXIT_CODES");
    // The switch works in both directions within one process, which the fixture's TearDown depends
    // on.
    reload_error_switches();
    EXPECT_EQ(FileChangedWarning("x").exit_code(), 100);
    EXPECT_EQ(CommandError("x").exit_code(), 4);
}

TEST_F(EcEnv, MessagesAndIds) {
    // A class without arguments has a fixed message; CommandError puts its value into its
    // template, and what() gives the same full text as get_message().
    CancelledByUser c;
    EXPECT_EQ(c.get_message(), "Cancelled by user.");
    EXPECT_EQ(c.exit_code(), 3);
    CommandError ce("x");
    EXPECT_EQ(ce.get_message(), "Command error: x");
    EXPECT_EQ(std::string(ce.what()), "Command error: x");
    EXPECT_EQ(ce.msgid(), "CommandError");
    // Integrity failures ask for a traceback, while the exit code is the subclass's own 92 and not
    // the 90 of IntegrityError.
    DecompressionError de("bad");
    EXPECT_EQ(de.exit_code(), 92);
    EXPECT_TRUE(de.traceback());
    EXPECT_STREQ(BackupPermissionError("open", OSError(13, "/data/x")).what(),
                 "open: [Errno 13] Permission denied: '/data/x'");
}

// A warning made from a backup error puts the path in front but borrows the message id and exit
// code of the error it wraps, so scripts see the true cause.
TEST_F(EcEnv, BackupWarningUsesWrappedError) {
    BackupPermissionError err("open", OSError(13, "/data/x"));
    BackupWarning w("/data/x", err);
    EXPECT_EQ(w.get_message(), "/data/x: open: [Errno 13] Permission denied: '/data/x'");
    EXPECT_EQ(w.msgid(), "BackupPermissionError");
    EXPECT_EQ(w.exit_code(), 105);
    // This error's own text has no path in it, so "/p" appears once in the warning, put there by
    // BackupWarning.
    BackupRaceConditionError race("/p");
    BackupWarning w2("/p", race);
    EXPECT_EQ(w2.get_message(),
              "/p: file type or inode changed while we backed it up (race condition, skipped file)");
    EXPECT_EQ(w2.exit_code(), 103);
    // A plain backup error's one value is its reason: the warning shows it
    // (the class's own template has no room for it) and keeps id and code.
    BackupError plain("file changed while we read it!");
    EXPECT_EQ(plain.get_message(), "file changed while we read it!: backup error");
    BackupWarning w3("/data/y", plain);
    EXPECT_EQ(w3.get_message(), "/data/y: file changed while we read it!");
    // The template is the warning's own pair of path and reason, even though the id and code come
    // from the wrapped error.
    EXPECT_EQ(w3.message_template(), "{}: {}");
    EXPECT_EQ(w3.msgid(), "BackupError");
    EXPECT_EQ(w3.exit_code(), 102);
}

TEST_F(EcEnv, StartUpChecks) {
    EXPECT_NO_THROW(check_runtime());
    // Each entry is a module name and two version strings that must be equal. Different modules
    // may have different versions, as 1.2_01 and 1.2_02 show.
    EXPECT_NO_THROW(check_extension_modules({{"item", "1.2_01", "1.2_01"}, {"compress", "1.2_02", "1.2_02"}}));
    try {
        // One mismatch is enough: item agrees, but platform has 1.2_04 against 1.2_05.
        check_extension_modules({{"item", "1.2_01", "1.2_01"}, {"platform", "1.2_04", "1.2_05"}});
        // Reached only if nothing was thrown. By default FAIL returns from the test instead of
        // throwing, so the handler below can't swallow it.
        FAIL();
    } catch (const RTError& e) {
        EXPECT_EQ(e.get_message(),
                  "Runtime error: The Vesk binary extension modules do not seem to be properly installed.");
        EXPECT_EQ(e.exit_code(), 2);
    }
}

TEST_F(EcEnv, ShowRcLines) {
    // The handler sits on the root logger and still gets the lines of vesk.output.show-rc, because
    // records pass up to it.
    auto capture = std::make_shared<CaptureHandler>();
    get_logger("").add_handler(capture);
    // The level is set by hand because the success line is informational and a stricter level
    // would drop it.
    get_logger("vesk.output.show-rc").set_level(loglevel::INFO);
    // One code per status: 1 counts as a warning just as 100 does, 143 is 128 plus signal 15, and
    // 300 lies outside 0 to 255, where classify_ec would throw; here it must be printed as
    // abnormal.
    for (int rc : {0, 1, 100, 2, 143, 300}) archiver::do_show_rc(rc);
    get_logger("").remove_handlers();
    EXPECT_EQ(capture->lines, (std::vector<std::string>{
                                  "terminating with success status, rc 0", "terminating with warning status, rc 1",
                                  "terminating with warning status, rc 100", "terminating with error status, rc 2",
                                  "terminating with signal status, rc 143", "terminating with abnormal status, rc 300"}));
}

// What a server sends as the class of a failure is what clients of both
// formats rebuild errors by; the exit code and the damage flag are what the
// command frame and the checkers go by.
TEST_F(EcEnv, EveryFailureSaysItsWireClassExitCodeAndWhetherItMeansDamage) {
    // Each row holds a function that throws rather than an exception object, so the exact type
    // survives; a stored base-class copy would be sliced.
    struct Case {
        std::function<void()> raise;
        std::string wire_class;
        int exit_code;  // -1: not one of ours, no code to ask for
        bool damage;
    };
    // The wire name is not always the class name: ArgumentTypeError and FormatError travel as
    // ValueError, FormatKeyError as KeyError. Damage is true for the integrity family and for data
    // that can't be unpacked, but false for a failure to pack. Signal codes are 128 plus the
    // signal number, so SigHup is 129.
    const Case cases[] = {
        {[] { throw Error("x"); }, "Error", 2, false},
        {[] { throw CommandError("x"); }, "CommandError", 4, false},
        {[] { throw Repository::DoesNotExist("/r"); }, "DoesNotExist", 13, false},
        {[] { throw IntegrityError("x"); }, "IntegrityError", 90, true},
        {[] { throw DecompressionError("x"); }, "DecompressionError", 92, true},
        {[] { throw FileIntegrityError("f"); }, "FileIntegrityError", 91, true},
        {[] { throw BackupError("x"); }, "BackupError", 102, false},
        {[] { throw OSError(2, "/x"); }, "OSError", 2, false},
        {[] { throw ValueError("x"); }, "ValueError", 2, false},
        {[] { throw ArgumentTypeError("x"); }, "ValueError", 2, false},
        {[] { throw InternalError("x"); }, "InternalError", 2, false},
        {[] { throw ProgrammingError("x"); }, "ProgrammingError", 2, false},
        {[] { throw HashTableFormatError("x"); }, "HashTableFormatError", 2, false},
        {[] { throw ChunkIndex::KeyError("x"); }, "KeyError", 2, false},
        {[] { throw msgpack::UnpackException("x"); }, "UnpackException", 2, true},
        {[] { throw msgpack::PackException("x"); }, "PackException", 2, false},
        {[] { throw msgpack::BufferFull(); }, "BufferFull", 2, false},
        {[] { throw store::BackendError("x"); }, "BackendError", 2, false},
        {[] { throw store::BackendDoesNotExist("x"); }, "BackendDoesNotExist", 2, false},
        {[] { throw segmentlog::SegmentFull(); }, "SegmentFull", 2, false},
        {[] { throw BackupItemExcluded(); }, "BackupItemExcluded", 2, false},
        {[] { throw KeyboardInterrupt(); }, "KeyboardInterrupt", 130, false},
        {[] { throw SigTerm(); }, "SigTerm", 143, false},
        {[] { throw SigHup(); }, "SigHup", 129, false},
        {[] { throw argparse::ParserExit(0, "help"); }, "ParserExit", 0, false},
        // A template's failure is named by its kind.
        {[] { throw FormatError("x"); }, "ValueError", 2, false},
        {[] { throw FormatKeyError("k"); }, "KeyError", 2, false},
        // Failures that are not ours keep the names the server always gave them.
        {[] { throw std::bad_alloc(); }, "MemoryError", -1, false},
        {[] { throw std::out_of_range("x"); }, "out_of_range", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire_class);
        // Catching by std::exception alone is part of the test. A class that reached it by two
        // paths would not be caught here and would escape from the loop.
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(wire_class_of(e), c.wire_class);
            EXPECT_EQ(means_damage(e), c.damage);
            const VeskException* ours = vesk_exception_of(e);
            // Compares two yes-or-no answers, so it catches a foreign exception taken for ours as
            // well as the reverse. ParserExit has code 0 and still counts as ours, hence >= 0.
            ASSERT_EQ(ours != nullptr, c.exit_code >= 0);
            if (ours) {
                EXPECT_EQ(ours->exit_code(), c.exit_code);
            }
        }
    }
    // Classic exit codes fold the errors' codes, never the signals'.
    setenv("VESK_EXIT_CODES", "legacy", 1);
    reload_error_switches();
    // The casts go through the base class, as a caller of vesk_exception_of does, so the folding
    // must work through the virtual call: 90 becomes 2 and 143 stays.
    EXPECT_EQ(static_cast<const VeskException&>(IntegrityError("x")).exit_code(), 2);
    EXPECT_EQ(static_cast<const VeskException&>(SigTerm()).exit_code(), 143);
}

TEST(Quietly, SwallowsWhatTheCleanUpThrowsAndLeavesTheFailureBeingHandledAlone) {
    // Set just before the throw, it proves that the callback really ran and was not merely
    // skipped.
    bool ran = false;
    quietly([&] {
        ran = true;
        throw OSError(5, "/x");
    });
    EXPECT_TRUE(ran);
    // On a failure path the failure that got there is the one that goes on.
    try {
        try {
            throw IntegrityError("first");
        } catch (...) {
            // A second exception is thrown and swallowed while the first is still being handled.
            // Once quietly has finished its own handler, the bare throw below must again refer to
            // the IntegrityError.
            quietly([] { throw std::bad_alloc(); });
            throw;
        }
    } catch (const IntegrityError& e) {
        EXPECT_EQ(e.get_message(), "Data integrity error: first");
    }
}
