#include "vesk/helpers/activity.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch.h"

using namespace vesk::activity;

TEST(Activity, TheInnermostRegistrationIsReported) {
    EXPECT_FALSE(report_line());
    vesk::testsupport::TempFile read_so_far(std::string(1500, 'x'));
    const int fd = read_so_far.fd();
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 1500);
    {
        Scope walk(Kind::Create, "home/user");
        EXPECT_EQ(report_line(), "home/user 0 B/0 B");  // standing on a directory
        {
            Scope file(Kind::Create, "home/user/big");
            file.set_file(fd, 3000000);
            EXPECT_EQ(report_line(), "home/user/big 1.50 kB/3.00 MB");
            file.clear_file();
            EXPECT_EQ(report_line(), "home/user/big 0 B/0 B");
        }
        EXPECT_EQ(report_line(), "home/user 0 B/0 B");
        Scope out(Kind::Extract, "etc/hosts");
        out.set_file(fd);
        EXPECT_EQ(report_line(), "etc/hosts 1.50 kB/???");
    }
    EXPECT_FALSE(report_line());
}
