#include "vesk/archiver/commands.h"

namespace vesk::archiver {

void build_parser_benchmark_crud(ArgumentParser& p) {
    p.description = "Benchmark Create, Read, Update, Delete for archives.";
    p.epilog = R"(This command benchmarks vesk CRUD (create, read, update, delete) operations.

It creates input data below the given PATH and backups this data into the given REPO.
The REPO must already exist (it could be a fresh empty repo or an existing repo, the
command will create / read / update / delete some archives named vesk-benchmark-crud\*
there.

Make sure you have free space there, you'll need about 1GB each (+ overhead).

If your repository is encrypted and vesk needs a passphrase to unlock the key, use::

    VESK_PASSPHRASE=mysecret vesk --repo REPO benchmark crud PATH

Measurements are done with different input file sizes and counts.
The file contents are very artificial (either all zero or all random),
thus the measurement results do not necessarily reflect performance with real data.
Also, due to the kind of content used, no compression is used in these benchmarks.

C- == vesk create (1st archive creation, no compression, do not use files cache)
      C-Z- == all-zero files. full dedup, this is primarily measuring reader/chunker/hasher.
      C-R- == random files. no dedup, measuring throughput through all processing stages.

R- == vesk extract (extract archive, dry-run, do everything, but do not write files to disk)
      R-Z- == all zero files. Measuring heavily duplicated files.
      R-R- == random files. No duplication here, measuring throughput through all processing
      stages, except writing to disk.

U- == vesk create (2nd archive creation of unchanged input files, measure files cache speed)
      The throughput value is kind of virtual here, it does not actually read the file.
      U-Z- == needs to check the 2 all-zero chunks' existence in the repo.
      U-R- == needs to check existence of a lot of different chunks in the repo.

D- == vesk delete archive (delete last remaining archive, measure deletion)
      D-Z- == few chunks to delete.
      D-R- == many chunks to delete.

Please note that there might be quite some variance in these measurements.
Try multiple measurements and having a otherwise idle machine (and network, if you use it).
)";
    p.add_argument("path").metavar("PATH").help("path where to create benchmark input data");
}

void do_benchmark_crud(Archiver&, Args&) { not_implemented("benchmark crud"); }

void build_parser_benchmark_cpu(ArgumentParser& p) {
    p.description = "Benchmark CPU-bound operations.";
    p.epilog = R"(This command benchmarks misc. CPU-bound vesk operations.

It creates input data in memory, runs the operation and then displays throughput.
To reduce outside influence on the timings, please make sure to run this with:

- an otherwise as idle as possible machine
- enough free memory so there will be no slow down due to paging activity
)";
}

void do_benchmark_cpu(Archiver&, Args&) { not_implemented("benchmark cpu"); }

}  // namespace vesk::archiver
