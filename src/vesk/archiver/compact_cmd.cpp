#include "vesk/archiver/compact_cmd.h"

namespace vesk::archiver {

void build_parser_compact(ArgumentParser& p) {
    p.description = "Collects garbage in the repository.";
    p.epilog = R"(Free repository space by deleting unused chunks.

vesk compact analyzes all existing archives to find out which repository
objects are actually used (referenced). It then deletes all unused objects
from the repository to free space.

Unused objects may result from:

- use of vesk delete or vesk prune
- interrupted backups (maybe retry the backup first before running compact)
- backup of source files that had an I/O error in the middle of their contents
  and that were skipped due to this
- corruption of the repository (e.g. the archives directory having lost
  entries, see notes below)

You usually don't want to run vesk compact after every write operation, but
either regularly (e.g. once a month, possibly together with vesk check) or
when disk space needs to be freed.

**Important:**

After compacting it is no longer possible to use vesk undelete to recover
previously soft-deleted archives.

vesk compact might also delete data from archives that were "lost" due to
archives directory corruption. Such archives could potentially be restored
with vesk check --find-lost-archives [--repair], which is slow. You therefore
might not want to run vesk compact until that is done.

When using the ``--stats`` option, vesk will internally list all repository
objects to determine their existence and stored size. It will build a fresh
chunks index from that information and cache it in the repository. For some
types of repositories, this might be very slow. It will tell you the sum of
stored object sizes, before and after compaction.

Without ``--stats``, vesk will rely on the cached chunks index to determine
existing object IDs (but there is no stored size information in the index,
thus it can't compute before/after compaction size statistics).
)";
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change the repository");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics (might be much slower)");
}

void do_compact(Archiver&, Args&) { not_implemented("compact"); }

}  // namespace vesk::archiver
