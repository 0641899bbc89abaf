/*
 * Gathers the interface version that each listed component reports, beside the one this program
 * expects, and hands the table to the shared comparison.
 */
#include "vesk/archiver/prerun.h"

#include "vesk/chunkers/reader.h"
#include "vesk/compress.h"
#include "vesk/crypto/low_level.h"
#include "vesk/hashindex.h"
#include "vesk/item.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"

namespace vesk::archiver {

std::vector<ComponentVersion> component_versions() {
    // The last row has no literal: the Linux part is held against the common part's version, so
    // only the row above names a number.
    return {
        {"hashindex", ChunkIndex::API_VERSION, "1.2_01"},
        {"chunkers", chunkers::API_VERSION, "1.2_01"},
        {"compress", COMPRESS_API_VERSION, "1.2_02"},
        {"crypto.low_level", low_level::API_VERSION, "1.3_01"},
        {"item", item_api_version(), "1.2_01"},
        {"platform", platform::API_VERSION, "1.2_05"},
        {"platform.linux", platform::OS_API_VERSION, platform::API_VERSION},
    };
}

void check_extension_modules() { vesk::check_extension_modules(component_versions()); }

}  // namespace vesk::archiver
