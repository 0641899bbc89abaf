// The create command: makes a new archive from file-system trees, from a
// list of paths fed from outside, or from a data stream (standard input or a
// command's output).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vesk/archiver/commands.h"

namespace vesk {
class Manifest;
class RepositoryBase;
}  // namespace vesk

namespace vesk::archiver {

// What a create run lets tests replace. The pauses between attempts and the
// backup's start time (which the files cache judges recent changes by) come
// from vesk::current_clock().
struct CreateHooks {
    // Runs after a file's content was read, before it is checked for changes.
    std::function<void(const std::string& path, int fd)> after_content_read;
};

// The work of the handler on an opened repository with its loaded manifest:
// opens the cache (unless --dry-run), walks the inputs, stores the items and
// saves the archive. Nothing becomes visible unless the whole run succeeds:
// a failure or a Ctrl-C leaves no archive and commits no cache state.
void create_archive(Archiver& archiver, Args& args, RepositoryBase& repository, Manifest& manifest,
                    const CreateHooks& hooks = {});

}  // namespace vesk::archiver
