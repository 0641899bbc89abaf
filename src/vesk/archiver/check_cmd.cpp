#include "vesk/archiver/check_cmd.h"

#include "vesk/archiver/option_groups.h"

namespace vesk::archiver {

namespace {

constexpr const char* check_epilog = R"(The check command verifies the consistency of a repository and its archives.
It consists of two major steps:

1. Checking the consistency of the repository itself. This includes checking
   the file magic headers, and both the metadata and data of all objects in
   the repository. The read data is checked by size and hash. On a remote
   repository this step runs on the server.
2. Checking consistency and correctness of the archive metadata and optionally
   archive data (requires ``--verify-data``). This includes ensuring that the
   repository manifest exists, the archive metadata chunk is present, and that
   all chunks referencing files (items) in the archive exist. It reads metadata,
   not data. On a remote repository this step runs on the client, which holds
   the key.

``--find-lost-archives`` scans all repository data for archive metadata that
has no archives directory entry (including soft-deleted archives) and, with
``--repair``, recreates the entries. This is only possible until
``vesk compact`` removes the data of such archives.

``--verify-data`` reads, decrypts and decompresses all archive data; it
conflicts with ``--repository-only``.

``--max-duration SECONDS`` checks the repository only partially, for at most
that long, and continues where the last partial check stopped; a full check
discards a partial one in progress. For example, a full check of 7 hours and a
daily ``--max-duration=3600`` give one full check per week. Partial checks
verify only the checksums and cannot be combined with archive checks or repair.

The check is read-only unless ``--repair`` is given. Repair may lose data: it
deletes objects that stay corrupted after a second read, may drop archives
whose metadata object is damaged or lost, and reports files that reference
missing chunks.
)";

}  // namespace

void build_parser_check(ArgumentParser& p) {
    p.description = "Checks repository consistency.";
    p.epilog = check_epilog;
    p.add_argument("--repository-only").dest("repo_only").store_true().help("only perform repository checks");
    p.add_argument("--archives-only").dest("archives_only").store_true().help("only perform archive checks");
    p.add_argument("--verify-data").dest("verify_data").store_true()
        .help("perform cryptographic archive data integrity verification (conflicts with ``--repository-only``)");
    p.add_argument("--repair").dest("repair").store_true().help("attempt to repair any inconsistencies found");
    p.add_argument("--find-lost-archives").dest("find_lost_archives").store_true()
        .help("attempt to find lost archives");
    p.add_argument("--max-duration").dest("max_duration").metavar("SECONDS").type(argparse::int_type())
        .default_value(0).highlander()
        .help("perform only a partial repository check for at most SECONDS seconds (default: unlimited)");
    define_archive_filters_group(p);
}

void do_check(Archiver&, Args&) { not_implemented("check"); }

}  // namespace vesk::archiver
