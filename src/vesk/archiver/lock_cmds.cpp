#include "vesk/archiver/commands.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/threads.h"
#include "vesk/logger.h"
#include "vesk/repository.h"

namespace vesk::archiver {

void build_parser_break_lock(ArgumentParser& p) {
    p.description = "Breaks the repository lock (for example, if it was left by a dead Vesk process).";
    p.epilog = R"(This command breaks the repository and cache locks.
Please use carefully and only while no vesk process (on any machine) is
trying to access the Cache or the Repository.
)";
}

void do_break_lock(Archiver&, Args& args) {
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError("break-lock: needs the repository");
    // The client cache takes no lock of its own: the repository's are all.
    w.repository->break_lock();
}

void build_parser_with_lock(ArgumentParser& p) {
    p.description = "Runs a user-specified command with the repository lock held.";
    p.epilog = R"(This command runs a user-specified command while locking the repository. For example:

::

    $ VESK_REPO=/mnt/vesk vesk with-lock rsync -av /mnt/vesk /somewhere/else/vesk

It will first try to acquire the lock (make sure that no other operation is
running in the repo), then execute the given command as a subprocess and wait
for its termination, release the lock and return the user command's return
code as vesk's return code.

.. note::

    If you copy a repository with the lock held, the lock will be present in
    the copy. Thus, before using vesk on the copy from a different host,
    you need to use "vesk break-lock" on the copied repository, because
    vesk is cautious and does not automatically remove stale locks made by a different host.
)";
    p.add_argument("command").metavar("COMMAND").help("command to run");
    p.add_argument("args").metavar("ARGS").nargs(argparse::Nargs::remainder()).help("command arguments");
}

namespace {

auto lock_cmds_logger = create_logger("vesk.archiver.lock_cmds");

// Seconds between two lock refreshes. Tests shorten it through
// VESK_TESTONLY_LOCK_REFRESH_SECONDS so that a run of a few seconds sees
// several refreshes; the lock's own lifetime is much longer than the default.
double lock_refresh_interval() {
    constexpr double DEFAULT = 60.0;
    const char* v = std::getenv("VESK_TESTONLY_LOCK_REFRESH_SECONDS");
    if (!v || !*v) return DEFAULT;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end || !(d > 0) || d > DEFAULT) return DEFAULT;
    return d;
}

// Waits for the child. A signal that would end this run is handed on to the
// child first and the child waited for, so that the lock is released only
// after the child that relies on it has ended.
int wait_passing_signals(ChildProcess& child) {
    auto pass_on = [&](int sig) {
        child.send_signal(sig);
        child.wait_uninterruptible();
    };
    try {
        return child.wait();
    } catch (const SigTerm&) {
        pass_on(SIGTERM);
        throw;
    } catch (const SigHup&) {
        pass_on(SIGHUP);
        throw;
    } catch (const KeyboardInterrupt&) {
        pass_on(SIGINT);
        throw;
    }
}

// The options of with-lock: the command and its arguments.
struct WithLockOptions {
    std::vector<std::string> argv;
    static WithLockOptions from(const Args& args) {
        WithLockOptions o;
        o.argv.push_back(args.get_str("command"));
        // The remainder positional holds no list when nothing followed the command.
        if (const auto& rest = args.at("args"); rest.is_list())
            o.argv.insert(o.argv.end(), rest.as_list().begin(), rest.as_list().end());
        return o;
    }
};

}  // namespace

void check_options_with_lock(const Args& args) { (void)WithLockOptions::from(args); }

void do_with_lock(Archiver&, Args& args) {
    const WithLockOptions o = WithLockOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError("with-lock: needs the repository");
    RepositoryBase& repository = *w.repository;

    const std::vector<std::string>& argv = o.argv;

    // info() refreshes the lock; the repository allows it from this second thread.
    ThreadRunner refresher(lock_refresh_interval(), [&repository] { repository.info(); });
    refresher.start();
    struct StopRefresher {
        ThreadRunner& r;
        ~StopRefresher() { r.terminate(); }
    } stop{refresher};

    int rc;
    try {
        ChildProcess child = ChildProcess::spawn(argv);
        rc = wait_passing_signals(child);
    } catch (const OSError& e) {
        throw CommandError("Failed to execute command: " + std::string(e.what()));
    }
    refresher.terminate();
    try {
        classify_ec(rc);
    } catch (const ValueError& e) {
        throw CommandError("Failed to execute command: " + std::string(e.what()));
    }
    set_ec(rc);
    if (refresher.failure()) {
        // The lock may have been lost (or broken) while the child ran: the
        // child's success is not the run's.
        lock_cmds_logger.error("Refreshing the repository lock failed while the command ran: %s",
                     exception_text(refresher.failure()));
        set_ec(EXIT_ERROR);
    }
}

}  // namespace vesk::archiver
