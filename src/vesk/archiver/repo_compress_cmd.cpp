#include "vesk/archiver/repo_compress_cmd.h"

#include "vesk/helpers/argtypes.h"

namespace vesk::archiver {

void build_parser_repo_compress(ArgumentParser& p) {
    p.description = "Repository (re-)compression.";
    p.epilog = R"(Repository (re-)compression (and/or re-obfuscation).

Reads all chunks in the repository and recompresses them if they are not already
using the compression type/level and obfuscation level given via ``--compression``.

If the outcome of the chunk processing indicates a change in compression
type/level or obfuscation level, the processed chunk is written to the repository.
Please note that the outcome might not always be the desired compression
type/level - if no compression gives a shorter output, that might be chosen.

Please note that this command can not work in low (or zero) free disk space
conditions.

Both ``--progress`` and ``--stats`` are recommended when ``vesk repo-compress``
is used interactively.

You do **not** need to run ``vesk compact`` after ``vesk repo-compress``.
)";
    p.add_argument("-C", "--compression").dest("compression").metavar("COMPRESSION")
        .type(argtypes::compression_spec()).default_value("lz4").highlander()
        .help("select compression algorithm, see the output of the \"vesk help compression\" command for details.");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics");
}

void do_repo_compress(Archiver&, Args&) { not_implemented("repo-compress"); }

}  // namespace vesk::archiver
