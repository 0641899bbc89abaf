/*
 * Checks what SecretBytes and wipe leave visible after overwriting, moving and clearing, and that
 * a process holding a secret can write no core file.
 */
#include "vesk/helpers/secret.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>

using vesk::SecretBytes;

TEST(Secret, WipedWhenOverwrittenMovedOrCleared) {
    SecretBytes a(std::string_view("first secret"));
    a = std::string_view("second");
    EXPECT_EQ(a.view(), "second");
    SecretBytes b(std::move(a));
    EXPECT_EQ(b.view(), "second");
    // The moved-from object must be empty, which std::move alone does not promise.
    EXPECT_TRUE(a.empty());
    std::string plain = "plain secret";
    vesk::wipe(plain);
    EXPECT_TRUE(plain.empty());
}

TEST(Secret, AProcessHoldingASecretLeavesNoCoreFile) {
    SecretBytes key(std::string_view("key material"));
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, 0u);
}
