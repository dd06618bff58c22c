// kvxdisc: read discs into images, copy a DVD's files, inspect images, and drive the simulator.
#include <CLI/CLI.hpp>

#include "Cli.h"

int main(int argc, char** argv) {
  CLI::App app{
      "kvxdisc: read a disc into an ISO, CUE/BIN, MDS/MDF or KVX image, burn an image, copy a DVD's files.\n"
      "With no drive named, commands use the built-in simulated disc."};
  app.require_subcommand(1);
  AddReadCommand(app);
  AddInfoCommand(app);
  AddCopyCommand(app);
  AddBurnCommand(app);
  AddSimCommand(app);
  CLI11_PARSE(app, argc, argv);
  return app.get_subcommands().empty() ? 2 : cli::ExitStatus();
}
