// The self-test cases of the cipher suites and the integer helpers: fixed
// keys, fixed inputs and known answers for every suite the key types use, and
// the checks that tampering is detected.
#pragma once

#include "vesk/testsuite/selftest.h"

namespace vesk::testsuite {

class CryptoTestCase : public BaseTestCase {
public:
    // AES-256-OCB and ChaCha20-Poly1305 with the IV in a 13-byte header.
    void test_AE();
    // The same with a 15-byte header whose authenticated part is 2 bytes.
    void test_AEAD();
    // Extra associated data (a chunk id) must match for decryption.
    void test_AEAD_with_more_AAD();
    void test_AES256_CTR_HMAC_SHA256();
    // A 3-byte header: the MAC covers its bytes after the first.
    void test_AES256_CTR_HMAC_SHA256_aad();
    void test_UNENCRYPTED();
    void test_bytes_to_int();
    void test_bytes_to_long();
};

// The group with its 8 cases.
TestGroup crypto_test_case();

}  // namespace vesk::testsuite
