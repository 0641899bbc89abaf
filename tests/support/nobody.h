// Running a piece of a test as the unprivileged user nobody, in a child
// process, so that the file system's own refusals can be tested as root.
//
//   if (!vesk::testsupport::can_become_nobody()) GTEST_SKIP() << "needs root";
//   std::string report = vesk::testsupport::report_as_nobody([&] { ...; return text; });
#pragma once

#include <functional>
#include <string>

namespace vesk::testsupport {

// Whether this process may switch to user nobody (it runs as root and the
// user exists).
bool can_become_nobody();

// Runs body in a forked child as nobody, without supplementary groups. The
// result is body's return value as the child's exit status; 99 when the
// child could not become nobody, 100 when body threw, 101 when the child did
// not end normally.
int as_nobody(const std::function<int()>& body);

// The same for a body that reports in text: what body returned, "could not
// drop privileges", or "exception: WHAT" when it threw.
std::string report_as_nobody(const std::function<std::string()>& body);

}  // namespace vesk::testsupport
