#include "vesk/archiver/repo_info_cmd.h"

namespace vesk::archiver {

void build_parser_repo_info(ArgumentParser& p) {
    p.description = "Show repository information.";
    p.epilog = "This command displays detailed information about the repository.\n";
    p.add_argument("--json").dest("json").store_true().help("format output as JSON");
}

void do_repo_info(Archiver&, Args&) { not_implemented("repo-info"); }

}  // namespace vesk::archiver
