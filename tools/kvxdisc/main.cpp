// kvxdisc: read discs into images, burn images, copy a DVD's files, inspect drives and images,
// and drive the simulator.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "Cli.h"

#ifndef KVXDISC_VERSION
#define KVXDISC_VERSION "0"
#endif

namespace {

std::string CommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kvxdisc: read a disc into an ISO, CUE/BIN, MDS/MDF or KVX image, burn an image, copy a DVD's files.\n"
      "With no drive named, commands use the built-in simulated disc.",
      "kvxdisc"};
  app.set_version_flag("--version", "kvxdisc " KVXDISC_VERSION);
  app.footer(cli::kExitStatusHelp);
  app.require_subcommand(1);
  // --json and --quiet may come after the command name too.
  app.fallthrough();
  cli::AddOutputOptions(app);
  app.parse_complete_callback([] { cli::BeginOutput(); });
  AddReadCommand(app);
  AddCopyCommand(app);
  AddBurnCommand(app);
  AddInfoCommand(app);
  AddDiscCommand(app);
  AddDrivesCommand(app);
  AddSimCommand(app);

  // The first word that is not an option names the command: an unknown one is said so, with
  // the ones there are.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      known = known || sub->check_name(word);
    }
    if (!known) {
      std::fprintf(stderr, "kvxdisc: unknown command \"%s\" (commands: %s; see kvxdisc --help)\n", word.c_str(),
                   CommandNames(app).c_str());
      return cli::kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version are not errors; every parse error is a usage error, status 2.
    const int printed = app.exit(e);
    return printed == 0 ? cli::kExitClean : cli::kExitUsage;
  }
  return cli::ExitStatus();
}
