/*
 * Keeps filler objects in the repository that can be deleted when the disk is full, and reports
 * how much room they take. do_repo_space works in one of three modes: a positive reserve_space
 * writes numbered blocks, free_space deletes the ones it finds, and otherwise their sizes are just
 * added up. The objects are recognised by their name prefix in the "config" listing, so writing
 * and scanning both depend on RESERVE_PREFIX.
 */
#include "vesk/archiver/commands.h"


#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

// Each reservation object holds this many bytes.
constexpr uint64_t RESERVE_BLOCK = 64ull * 1024 * 1024;
// Reservation objects live in the repository's "config/" namespace.
constexpr std::string_view RESERVE_PREFIX = "space-reserve.";

// A name shorter than the prefix is no problem: substr stops at the end of the name, and the
// shorter piece compares unequal.
bool is_reservation(std::string_view name) { return name.substr(0, RESERVE_PREFIX.size()) == RESERVE_PREFIX; }

// Sizes in these reports are decimal whatever --iec says.
std::string size_text(uint64_t size) { return format_file_size(static_cast<double>(size), 2, false, false); }

struct RepoSpaceOptions {
    int64_t reserve_space = 0;
    bool free_space = false;
    // Both values are kept as given; which one wins when both are present is decided in
    // do_repo_space.
    static RepoSpaceOptions from(const Args& args) {
        return {args.get_int("reserve_space"), args.get_bool("free_space")};
    }
};

}  // namespace

void build_parser_repo_space(ArgumentParser& p) {
    p.description = "Manages reserved space in the repository.";
    p.epilog = R"(This command manages reserved space in a repository.

Vesk can not work in disk-full conditions (can not lock a repo and thus can
not run prune/delete or compact operations to free disk space).

To avoid running into dead-end situations like that, you can put some objects
into a repository that take up some disk space. If you ever run into a
disk-full situation, you can free that space and then vesk will be able to
run normally, so you can free more disk space by using prune/delete/compact.
After that, don't forget to reserve space again, in case you run into that
situation again at a later time.

Examples::

    # Create a new repository:
    $ vesk repo-create ...
    # Reserve approx. 1GB of space for emergencies:
    $ vesk repo-space --reserve 1G

    # Check amount of reserved space in the repository:
    $ vesk repo-space

    # EMERGENCY! Free all reserved space to get things back to normal:
    $ vesk repo-space --free
    $ vesk prune ...
    $ vesk delete ...
    $ vesk compact -v  # only this actually frees space of deleted archives
    $ vesk repo-space --reserve 1G  # reserve space again for next time

Reserved space is always rounded up to use full reservation blocks of 64MiB.
)";
    p.add_argument("--reserve").dest("reserve_space").metavar("SPACE").type(argtypes::file_size()).default_value(0)
        .highlander().help("Amount of space to reserve (e.g. 100M, 1G). Default: 0.");
    p.add_argument("--free").dest("free_space").store_true()
        .help("Free all reserved space. Do not forget to reserve space again later.");
}

void check_options_repo_space(const Args& args) { (void)RepoSpaceOptions::from(args); }

void do_repo_space(Archiver&, Args& args) {
    const RepoSpaceOptions o = RepoSpaceOptions::from(args);
    RepositoryBase& repository = *wrapped(args).repository;
    int64_t wanted = o.reserve_space;
    // Reserving takes precedence, since this branch returns before free_space is looked at. The
    // division rounds up: 1 byte needs 1 block, exactly 67108864 bytes also need 1, and 100000000
    // bytes need (100000000 + 67108863) / 67108864 = 2 blocks, which is 134217728 bytes. The
    // default of 0 falls through to the listing below.
    if (wanted > 0) {
        // Rounded up to whole blocks; a name used before is overwritten, so a
        // smaller reservation after a larger one leaves the blocks beyond it.
        uint64_t count = (static_cast<uint64_t>(wanted) + RESERVE_BLOCK - 1) / RESERVE_BLOCK;
        // Allocated once and refilled for each block, so this buffer stays at 64 MiB however much
        // is reserved.
        std::string block(RESERVE_BLOCK, '\0');
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Looked at before each block, so a long reservation can be interrupted between two
            // stores. Blocks already stored are not removed here and count as reserved in a later
            // listing.
            check_signals();
            // Fresh random bytes, so that no file system or store below can
            // compress or deduplicate the reservation away.
            random_bytes(block.data(), block.size());
            // The names run "space-reserve.0", "space-reserve.1" and so on. Numbering from 0 on
            // each run is what makes a repeated reservation reuse the existing names instead of
            // adding to them.
            repository.store_access().store("config/" + std::string(RESERVE_PREFIX) + std::to_string(i), block);
            total += block.size();
        }
        write_stdout("There is " + size_text(total) + " reserved space in this repository now.\n");
        return;
    }
    uint64_t total = 0;
    const bool free_space = o.free_space;
    // Reporting and freeing share this loop, so the amount reported as freed is summed by the same
    // rule as the amount reported as reserved.
    for (const store::ItemInfo& info : repository.store_access().list("config")) {
        // Other objects live in "config" as well, and the delete below acts on whatever passes
        // this test, so loosening it could remove repository configuration.
        if (info.directory || !is_reservation(info.name)) continue;
        // The size comes from the listing entry, so it can still be counted although the object
        // itself may be deleted on the next line.
        total += static_cast<uint64_t>(info.size);
        if (free_space) repository.store_access().delete_("config/" + info.name);
    }
    if (free_space) {
        write_stdout("Freed " + size_text(total) + " in the repository.\n"
                     "Now run vesk prune or vesk delete plus vesk compact to free more space.\n"
                     "After that, do not forget to reserve space again for next time!\n");
        return;
    }
    write_stdout("There is " + size_text(total) + " reserved space in this repository.\n"
                 "In case you want to change the amount, use --free first to free all reserved space,\n"
                 "then use --reserve with the desired amount.\n");
}

}  // namespace vesk::archiver
