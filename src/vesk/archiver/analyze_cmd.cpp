#include "vesk/archiver/commands.h"

#include "vesk/archiver/option_groups.h"

namespace vesk::archiver {

void build_parser_analyze(ArgumentParser& p) {
    p.description = "Analyzes archives.";
    p.epilog = R"(Analyze archives to find "hot spots".

``vesk analyze`` relies on the usual archive matching options to select the
archives that should be considered for analysis (e.g. ``-a series_name``).
Then it iterates over all matching archives, over all contained files, and
collects information about chunks stored in all directories it encounters.

It considers chunk IDs and their plaintext sizes (we do not have the compressed
size in the repository easily available) and adds up the sizes of added and
removed chunks per direct parent directory, and outputs a list of "directory:
size".

You can use that list to find directories with a lot of "activity" - maybe
some of these are temporary or cache directories you forgot to exclude.

To avoid including these unwanted directories in your backups, you can
carefully exclude them in ``vesk create`` (for future backups) or use
``vesk recreate`` to recreate existing archives without them.
)";
    define_archive_filters_group(p);
}

void do_analyze(Archiver&, Args&) { not_implemented("analyze"); }

}  // namespace vesk::archiver
