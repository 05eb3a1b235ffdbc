#pragma once
// The command line: exactly one of the commands run, echo [--format] and
// version, and the global flag --config.

#include <string>
#include <variant>

namespace cmd {

struct Args {
  std::string config;   // --config, made absolute; empty when absent
  std::string command;  // "run", "echo" or "version"
  std::string format;   // echo --format
};

// What parsing decided: the arguments, or that the process ends now with
// `status` (help printed: 0; a command-line error printed on standard error: 1).
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> ParseArgs(int argc, const char* const* argv);

// The --config value as a path: absolute unchanged, "~/" from the user's home
// directory, anything else against the working directory.
std::string ResolveConfigPath(const std::string& value);

}  // namespace cmd
