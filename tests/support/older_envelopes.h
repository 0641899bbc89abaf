// Envelopes of the older AES-CTR key modes, as the older program wrote them.
// The key classes here only read those modes (they refuse to encrypt new
// objects), so tests that check the reading make their input with this.
//
//   KeyBase key(key_kinds::RepoKey);  // material set, init_ciphers() done
//   std::string env = aes_ctr_envelope(key, manifest_id(), "data");
//   EXPECT_EQ(key.decrypt(manifest_id(), env), "data");
#pragma once

#include <string>
#include <string_view>

#include "vesk/crypto/key.h"

namespace vesk::testsupport {

// The envelope of data under an AES-CTR key (type byte, MAC, IV, ciphertext),
// with the key's current counter, which then moves past the message's
// blocks. The id is not part of such an envelope; it is taken to read like
// KeyBase::encrypt. ProgrammingError for other modes or before init_ciphers.
std::string aes_ctr_envelope(KeyBase& key, std::string_view id, std::string_view data);

// A stored object (current layout, vesk/repoobj.h) as a writer with the
// AES-CTR key would have made it, from the object a plaintext key's
// formatter made of the same data: the meta and data envelopes are sealed
// again and the header digests follow. The old layout (RepoObj1) is one
// envelope: aes_ctr_envelope of the plaintext object without its type byte.
std::string aes_ctr_object(KeyBase& key, std::string_view plaintext_object);

// The envelope any mode's writer makes: KeyBase::encrypt for the current
// modes, aes_ctr_envelope for the older ones. For tests that go over every
// mode and only mean to read.
std::string envelope_of(KeyBase& key, std::string_view id, std::string_view data);

}  // namespace vesk::testsupport
