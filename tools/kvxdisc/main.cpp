// kvxdisc: read discs into images, burn images, copy a DVD's files, inspect drives and images,
// and drive the simulator.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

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

// Text broken at spaces into lines of at most `width` characters; its own line breaks kept.
std::string Wrapped(const std::string& text, size_t width) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  bool firstLine = true;
  while (std::getline(lines, line)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    size_t column = 0;
    std::istringstream words(line);
    std::string word;
    bool firstWord = true;
    while (words >> word) {
      if (!firstWord && column + 1 + word.size() > width) {
        out += '\n';
        column = 0;
      } else if (!firstWord) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      firstWord = false;
    }
  }
  return out;
}

// Help fitted to the terminal: descriptions wrapped beside their names.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter() { column_width(26); }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrapped(CLI::Formatter::make_option_desc(option), DescriptionWidth());
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             Wrapped(sub->get_description(), DescriptionWidth()),
                             get_column_width());
    return out.str();
  }
  std::string make_description(const CLI::App* app) const override {
    const std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : Wrapped(text, Columns() - 1) + "\n";
  }

 private:
  static size_t Columns() { return std::min<size_t>(cli::TerminalColumns(), 100); }
  size_t DescriptionWidth() const {
    const size_t columns = Columns() - 1;
    return columns > get_column_width() + 20 ? columns - get_column_width() : 20;
  }
};

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// A usage error before any command ran: under --json an error event on standard output too.
void UsageEvent(int argc, char** argv, const std::string& message) {
  if (!JsonAsked(argc, argv)) return;
  const nlohmann::json event{{"event", "error"},
                             {"schema", cli::kJsonSchemaVersion},
                             {"message", message},
                             {"status", cli::kExitUsage}};
  std::fputs((event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
             stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kvxdisc: read a disc into an ISO, CUE/BIN, MDS/MDF or KVX image, burn an image, copy a DVD's files.\n"
      "With no drive named, commands use the built-in simulated disc.",
      "kvxdisc"};
  app.formatter(std::make_shared<WrappingFormatter>());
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
      const std::string message = "kvxdisc: unknown command \"" + word +
                                  "\" (commands: " + CommandNames(app) + "; see kvxdisc --help)";
      std::fprintf(stderr, "%s\n", message.c_str());
      UsageEvent(argc, argv, message);
      return cli::kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version are not errors; every parse error is a usage error, status 2.
    const int printed = app.exit(e);
    if (printed != 0) UsageEvent(argc, argv, e.what());
    return printed == 0 ? cli::kExitClean : cli::kExitUsage;
  }
  return cli::ExitStatus();
}
