#include "vesk/archiver/commands.h"

#include "vesk/archiver/option_groups.h"
#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

namespace {

constexpr const char* transfer_epilog = R"(This command transfers archives from one repository to another repository.
Optionally, it can also upgrade the transferred data, recompress it, and
re-chunk the file contents.

It is easiest (and fastest) to give ``--compression=COMPRESSION --recompress=never`` using
the same COMPRESSION mode as in the SRC_REPO - vesk will use that COMPRESSION for metadata (in
any case) and keep data compressed "as is" (saves time as no data compression is needed).

If you want to globally change compression while transferring archives to the DST_REPO,
give ``--compression=WANTED_COMPRESSION --recompress=always``.

The default is to transfer all archives.

You could use the misc. archive filter options to limit which archives it will
transfer, e.g. using the ``-a`` option. This is recommended for big
repositories with multiple data sets to keep the runtime per invocation lower.

General purpose archive transfer
++++++++++++++++++++++++++++++++

Transfer vesk archives into a related other repository::

    # create a related DST_REPO (reusing key material from SRC_REPO), so that
    # chunking and chunk id generation will work in the same way as before.
    vesk --repo=DST_REPO repo-create --encryption=DST_ENC --other-repo=SRC_REPO

    # transfer archives from SRC_REPO to DST_REPO
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check what it would do
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO            # do it!
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check! anything left?

Data migration / upgrade from vesk 1.x
++++++++++++++++++++++++++++++++++++++

To migrate your vesk 1.x archives into a related, new vesk2 repository, usage is quite
similar to the above, but you need the ``--from-vesk1`` option::

    vesk --repo=DST_REPO repo-create --encryption=DST_ENC --other-repo=SRC_REPO --from-vesk1

    # to continue using lz4 compression as you did in SRC_REPO:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --from-vesk1 \
         --compression=lz4 --recompress=never

    # alternatively, to recompress everything to zstd,3:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO --from-vesk1 \
         --compression=zstd,3 --recompress=always

    # to re-chunk using different chunker parameters:
    vesk --repo=DST_REPO transfer --other-repo=SRC_REPO \
         --chunker-params=buzhash,19,23,21,4095
)";

}  // namespace

void build_parser_transfer(ArgumentParser& p) {
    p.description = "archives transfer from other repository, optionally upgrade data format";
    p.epilog = transfer_epilog;
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change repository, just check");
    p.add_argument("--other-repo").dest("other_location").metavar("SRC_REPOSITORY")
        .type(argtypes::location_validator(/*other=*/true)).default_value(argtypes::location_default(true))
        .highlander().help("transfer archives from the other repository");
    p.add_argument("--from-vesk1").dest("v1_or_v2").store_true().help("other repository is vesk 1.x");
    p.add_argument("--upgrader").dest("upgrader").metavar("UPGRADER").choices({"NoOp", "From12To20"})
        .default_value("NoOp").highlander().help("use the upgrader to convert transferred data (default: no conversion)");
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    p.add_argument("--recompress").dest("recompress").metavar("MODE").nargs(argparse::Nargs::optional())
        .choices({"never", "always"}).const_value("always").default_value("never").highlander()
        .help("recompress data chunks according to MODE and --compression. Possible modes are 'always': "
              "recompress unconditionally; and 'never': do not recompress (faster: re-uses compressed data chunks "
              "w/o change). If no MODE is given, 'always' will be used. Not passing --recompress is equivalent to "
              "\"--recompress never\".");
    p.add_argument("--chunker-params").dest("chunker_params").metavar("PARAMS").type(argtypes::chunker_params())
        .highlander()
        .help("rechunk using given chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
              "HASH_WINDOW_SIZE) or `default` to use the chunker defaults. default: do not rechunk");
    define_archive_filters_group(p);
}

void do_transfer(Archiver&, Args&) { not_implemented("transfer"); }

}  // namespace vesk::archiver
