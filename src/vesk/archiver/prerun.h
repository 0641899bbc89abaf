// The start-up checks of the command frame that need the engine's components:
// the interface versions the compact components report. (The comparison
// itself, and the check of the platform's calls, are foundation code in
// vesk/helpers/errors.h.)
#pragma once

#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk::archiver {

// Every compact component's interface version as it reports it, next to the
// version this program was written against: chunk index, chunkers,
// compression, cipher suites, item records, and the platform layer (whose
// common and Linux parts must agree).
std::vector<ComponentVersion> component_versions();

// RTError "The Vesk binary extension modules do not seem to be properly
// installed." on the first component whose version differs.
void check_extension_modules();

}  // namespace vesk::archiver
