/*
 * Seals data with the cipher suite of an AES-CTR key. aes_ctr_envelope makes one envelope,
 * aes_ctr_object applies it to both parts of a plaintext object, and envelope_of chooses by the
 * key's kind.
 */
#include "older_envelopes.h"

#include "vesk/crypto/low_level.h"
#include "vesk/helpers/errors.h"
#include "vesk/repoobj.h"

namespace vesk::testsupport {

std::string aes_ctr_envelope(KeyBase& key, std::string_view /*id*/, std::string_view data) {
    if (!key.kind().is_aes_ctr() || !key.cipher()) throw ProgrammingError("an AES-CTR key after init_ciphers is needed");
    auto* suite = static_cast<low_level::AesCtrSuite*>(key.cipher());
    std::string out(data.size() + suite->overhead(), '\0');
    // The buffer has room for the suite's overhead; the returned length then cuts it to what was
    // written.
    out.resize(suite->encrypt_into_iv(data, key.TYPE_STR(), std::nullopt, reinterpret_cast<uint8_t*>(out.data())));
    return out;
}

std::string aes_ctr_object(KeyBase& key, std::string_view plaintext_object) {
    const ObjHeader h = ObjHeader::unpack(plaintext_object);
    std::string_view menv = plaintext_object.substr(OBJ_HEADER_SIZE, h.meta_size);
    std::string_view denv = plaintext_object.substr(OBJ_HEADER_SIZE + h.meta_size, h.data_size);
    // substr shortens silently at the end of the object, so comparing the sizes catches a
    // truncated one; the empty check keeps substr(1) in range.
    if (menv.empty() || denv.empty() || menv.size() != h.meta_size || denv.size() != h.data_size)
        throw ProgrammingError("not an object of a plaintext key");
    const std::string meta = aes_ctr_envelope(key, {}, menv.substr(1));
    const std::string data = aes_ctr_envelope(key, {}, denv.substr(1));
    // The digests cover the sealed envelopes, so those of the plaintext header cannot be kept.
    ObjHeader out{static_cast<uint32_t>(meta.size()), static_cast<uint32_t>(data.size()), xxh64(meta), xxh64(data)};
    return out.packb() + meta + data;
}

std::string envelope_of(KeyBase& key, std::string_view id, std::string_view data) {
    return key.kind().is_aes_ctr() ? aes_ctr_envelope(key, id, data) : key.encrypt(id, data);
}

}  // namespace vesk::testsupport
