#pragma once
// A listening socket on a free loopback port, for the tests' own servers.

#include <string>

namespace testsupport {

// The socket; its port in *port. A long backlog: many clients may knock at
// once. Throws, naming `who`, when it cannot listen.
int ListenOnLoopback(int* port, const std::string& who);

}  // namespace testsupport
