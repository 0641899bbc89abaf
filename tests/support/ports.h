// Loopback ports for the test servers (sshd, s3rver) the tests start, and
// connections to a server's UNIX socket.
//
//   int port = free_loopback_port();   // 0 when none could be had
//   while (!loopback_accepts(port)) ...  // until the server listens
//   int fd = connect_unix_socket(sock);  // -1 when nobody listens
#pragma once

#include <string>

namespace vesk::testsupport {

// A port of 127.0.0.1 that was free a moment ago (the system's choice), or 0.
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port.
bool loopback_accepts(int port);
// A blocking connection to the UNIX stream socket at `path`, or -1.
int connect_unix_socket(const std::string& path);

}  // namespace vesk::testsupport
