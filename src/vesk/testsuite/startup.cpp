#include "vesk/testsuite/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/logsetup.h"
#include "vesk/testsuite/chunker_cases.h"
#include "vesk/testsuite/crypto_cases.h"

namespace vesk::testsuite {

namespace {

// When serving, log records wait in a queue for a client that a process
// ending now will never send them to: they go to stderr instead, which the
// client's connection passes on.
void release_queued_records() {
    auto& q = vesk_serve_log_queue();
    try {
        while (auto rec = q.get_nowait()) write_all(STDERR_FILENO, percent_format(rec->msg, rec->args) + "\n");
    } catch (const OSError&) {
        // The process ends with the self-test's failure status either way,
        // and stderr was the last place left to report to.
    }
}

}  // namespace

const std::vector<TestGroup>& SELFTEST_CASES() {
    static const std::vector<TestGroup> groups = {crypto_test_case(), chunker_test_case(),
                                                  chunker_fixed_test_case()};
    return groups;
}

void selftest(const LazyLogger& logger) {
    const char* mode = std::getenv("VESK_SELFTEST");
    if (mode && std::string_view(mode) == "disabled") {
        logger.debug("Vesk self-test disabled via VESK_SELFTEST environment variable");
        return;
    }
    bool passed;
    const char* broken = std::getenv("VESK_TESTONLY_SELFTEST_BREAK");
    if (broken && *broken) {
        std::vector<TestGroup> groups = SELFTEST_CASES();
        std::string name(broken);
        for (auto& g : groups)
            for (auto& c : g.cases)
                if (c.name == name) {
                    c.run = [inner = std::move(c.run)] {
                        inner();
                        BaseTestCase().fail("broken on purpose through VESK_TESTONLY_SELFTEST_BREAK");
                    };
                }
        passed = run_selftest(groups, SELFTEST_COUNT, logger);
    } else {
        passed = run_selftest(SELFTEST_CASES(), SELFTEST_COUNT, logger);
    }
    if (passed) return;
    flush_logging();
    release_queued_records();
    std::fflush(nullptr);
    std::_Exit(2);
}

}  // namespace vesk::testsuite
