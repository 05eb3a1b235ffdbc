#include "cmd/cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

namespace cmd {

std::string ResolveConfigPath(const std::string& value) {
  if (value.empty()) return value;
  std::filesystem::path path(value);
  if (value.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    path = std::filesystem::path(home ? home : "") / value.substr(2);
  }
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::variant<Args, ExitNow> ParseArgs(int argc, const char* const* argv) {
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "database-oracle").filename().string();
  Args args;
  CLI::App app("The Oracle connector of the data-analytics platform", program);
  app.add_option("--config", args.config, "Config path");
  app.require_subcommand(1, 1);
  app.fallthrough();  // --config is global: it may follow the command too
  app.add_subcommand("run", "Run server");
  auto* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", args.format, "What format to use for output: env/yaml/json");
  app.add_subcommand("version", "Version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return ExitNow{app.exit(help)};  // prints the usage of the command asked about
  } catch (const CLI::CallForAllHelp& help) {
    return ExitNow{app.exit(help)};
  } catch (const CLI::ParseError& e) {
    std::cerr << program << ": error: " << e.what() << '\n';
    return ExitNow{1};
  }
  args.command = app.get_subcommands().front()->get_name();
  args.config = ResolveConfigPath(args.config);
  return args;
}

}  // namespace cmd
