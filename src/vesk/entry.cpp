#include <malloc.h>

#include <cstdlib>

#include "vesk/archiver/archiver.h"
#include "vesk/cockpit/app.h"

int main(int argc, char** argv) {
    // glibc gives every thread that allocates an arena of its own; with a
    // pool of workers each holding chunk-sized buffers, memory freed in one
    // arena is not reused by the next allocation in another, and the
    // resident size grows by a third for nothing. Two arenas keep it flat;
    // the hot path allocates a few buffers per chunk, so contention does not
    // show. A MALLOC_ARENA_MAX the user set wins.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
    return vesk::archiver::main(argc, argv, {vesk::cockpit::cockpit_available, vesk::cockpit::run_cockpit});
}
