// Loopback ports for the test servers (sshd, s3rver) the tests start.
//
//   int port = free_loopback_port();   // 0 when none could be had
//   while (!loopback_accepts(port)) ...  // until the server listens
#pragma once

namespace vesk::testsupport {

// A port of 127.0.0.1 that was free a moment ago (the system's choice), or 0.
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port.
bool loopback_accepts(int port);

}  // namespace vesk::testsupport
