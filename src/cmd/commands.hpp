#pragma once
// The commands of the program and the entry point that runs one of them.

#include <string_view>

namespace cmd {

// The whole program: start-up, then the command. Returns the exit status.
int Main(int argc, const char* const* argv);

// Prints the two header lines and the configuration in the given form.
void Echo(std::string_view format);

// Serves until SIGINT, SIGTERM or the failure of a task, then stops in order.
void Run();

// Uses every logical CPU available to the process; prints "Running with N CPUs".
int runtimeConfig();

}  // namespace cmd
