#pragma once
// The commands of the program and the entry point that runs one of them.

#include <string_view>

namespace cmd {

// The whole program: start-up, then the command. Returns the exit status.
int Main(int argc, const char* const* argv);

// Prints the two header lines and the configuration in the given form.
void Echo(std::string_view format);

// The exit statuses of the program besides 0 (stopped by a signal, the
// stop finished within its budget).
inline constexpr int kExitFailed = 1;      // could not serve, or its stop overran the budget
inline constexpr int kExitBadStartUp = 2;  // configuration or arguments it cannot start with

// Serves until SIGINT, SIGTERM or the failure of a task, then stops in order;
// returns the exit status.
int Run();

// Uses every logical CPU available to the process; prints "Running with N CPUs".
int runtimeConfig();

}  // namespace cmd
