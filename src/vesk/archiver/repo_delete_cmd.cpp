#include "vesk/archiver/repo_delete_cmd.h"

namespace vesk::archiver {

void build_parser_repo_delete(ArgumentParser& p) {
    p.description = "Deletes a repository.";
    p.epilog = R"(This command deletes the complete repository.

When you delete a complete repository, the security info and local cache for it
(if any) are also deleted. Alternatively, you can delete just the local cache
with the ``--cache-only`` option, or keep the security info with the
``--keep-security-info`` option.

Always first use ``--dry-run --list`` to see what would be deleted.
)";
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change the repository");
    p.add_argument("--list").dest("output_list").store_true().help("output a verbose list of archives");
    p.add_argument("--force").dest("forced").count()
        .help("force deletion of corrupted archives, use ``--force --force`` in case ``--force`` does not work.");
    p.add_argument("--cache-only").dest("cache_only").store_true()
        .help("delete only the local cache for the given repository");
    p.add_argument("--keep-security-info").dest("keep_security_info").store_true()
        .help("keep the local security info when deleting a repository");
}

void do_repo_delete(Archiver&, Args&) { not_implemented("repo-delete"); }

}  // namespace vesk::archiver
