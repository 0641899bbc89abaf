/*
 * Creates a repository that holds nothing but a manifest with an empty archive list. The manifest
 * is packed and formatted with a plaintext key, stored and committed before the repository is
 * left; for version 1 the config file is changed after that.
 */
#include "support/legacy_source.h"

#include <memory>

#include "support/scratch.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/ini.h"
#include "vesk/item.h"
#include "vesk/legacyrepository.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"

namespace vesk::testsupport {

void make_legacy_source(const std::string& path, int version) {
    LegacyRepository repo(path, {.create = true, .exclusive = true});
    repo.enter();
    auto key = std::make_shared<KeyBase>(key_kinds::PlaintextKey);
    key->init_from_random_data();
    key->init_ciphers();
    ManifestItem m;
    m.version = 1;
    m.archives = StableDict();
    m.timestamp = "2020-01-01T00:00:00.000000";
    m.config = StableDict();
    std::string data = key->pack_metadata(m.as_dict());
    ObjectMeta meta;
    const std::string manifest_id(32, '\0');
    // The version selects the object layout only; key, metadata and id are the same for both.
    repo.put_manifest(version == 1 ? RepoObj1(*key).format(manifest_id, meta, data, ROBJ_MANIFEST)
                                   : RepoObj(*key).format(manifest_id, meta, data, ROBJ_MANIFEST));
    repo.commit();
    repo.leave(nullptr);
    if (version == 1) {
        // Rewritten after leave(), when the repository object is done with its files. Version 2
        // keeps the config as it was created.
        IniFile cfg = IniFile::read_file(path + "/config", IniFile::OptionCase::Fold);
        cfg.set("repository", "version", "1");
        write_file(path + "/config", cfg.to_string());
    }
}

}  // namespace vesk::testsupport
