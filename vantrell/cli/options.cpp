/*
 * Turns the argument list into an Options value, or into an exit code when the run is already
 * settled. ParseOptions makes one pass from left to right; banner, usage and version text go to
 * `out`, error messages to `err`. Values met before a deciding argument are already stored in the
 * caller's struct, so its contents count only when no exit code came back.
 */
#include "vantrell/cli/options.h"

#include <cstdlib>

namespace vantrell::cli {

void PrintBanner(FILE* out) {
  std::fprintf(out,
               "\n"
               " __     __          _             _ _\n"
               " \\ \\   / /_ _ _ __ | |_ _ __ ___| | |\n"
               "  \\ \\ / / _` | '_ \\| __| '__/ _ \\ | |\n"
               "   \\ V / (_| | | | | |_| | |  __/ | |\n"
               "    \\_/ \\__,_|_| |_|\\__|_|  \\___|_|_|\n"
               "                                  V%s\n"
               "\n"
               "  Per-process proxy: selected programs' TCP and UDP through SOCKS5 or HTTP proxies.\n"
               "\n"
               "\tBy the Vantrell developers at Halvorn\n"
               "\tSource: the Halvorn/Vantrell repository\n"
               "\n",
               kVersion);
}

void PrintUsage(FILE* out, const char* program) {
  // The text is a format string whose one %s takes `program`; a literal percent sign added here
  // must be doubled.
  std::fprintf(out,
               "Description:\n"
               "  Vantrell CLI - Run a Vantrell profile headlessly.\n"
               "\n"
               "Usage:\n"
               "  %s [options]\n"
               "\n"
               "Options:\n"
               "  --profile <path>     Path to .vtprofile file\n"
               "                       (save one from the Vantrell app with Profile > Export)\n"
               "\n"
               "  --verbose <0-3>      Logging verbosity\n"
               "                         0 - Silent (default)\n"
               "                         1 - Log messages only\n"
               "                         2 - Connection events only\n"
               "                         3 - Both logs and connections\n"
               "\n"
               "  --version            Show version information\n"
               "  -?, -h, --help       Show this help\n"
               "\n"
               "Commands:\n"
               "  --update             Check for updates and open releases page\n"
               "\n"
               "Examples:\n"
               "  Vantrell_CLI.exe --profile \"C:\\Profiles\\games.vtprofile\"\n"
               "  Vantrell_CLI.exe --profile games.vtprofile --verbose 2\n"
               "  Vantrell_CLI.exe --update\n"
               "\n",
               program);
}

std::optional<int> ParseOptions(const std::vector<std::string>& args, const char* program, Options* options,
                                FILE* out, FILE* err) {
  // The list holds no program name, since its first element is already read as an option. An empty
  // list asks for help and succeeds.
  if (args.empty()) {
    PrintBanner(out);
    PrintUsage(out, program);
    return 0;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Order decides against errors too: `--help --bogus` returns 0, `--bogus --help` returns 1.
    if (a == "--help" || a == "-h" || a == "-?") {
      PrintBanner(out);
      PrintUsage(out, program);
      return 0;
    }
    if (a == "--version") {
      PrintBanner(out);
      std::fprintf(out, "Version: %s\n\n", kVersion);
      return 0;
    }
    if (a == "--profile") {
      // The next argument is the path whatever it looks like: `--profile --update` stores
      // "--update" as the path and requests no update.
      if (i + 1 >= args.size()) {
        std::fprintf(err, "ERROR: --profile requires a file path.\n");
        return 1;
      }
      // The increment consumes the value, so the loop doesn't read it as an option. When the
      // option is repeated, the last path wins.
      options->profile_path = args[++i].substr(0, kMaxProfilePathChars);
    } else if (a == "--verbose") {
      if (i + 1 >= args.size()) {
        std::fprintf(err, "ERROR: --verbose requires a level (0-3).\n");
        return 1;
      }
      const std::string& level = args[++i];
      char* end = nullptr;
      long value = std::strtol(level.c_str(), &end, 10);
      // No digits ("" or "x") leave `end` at the start, "2x" leaves a character behind, and "4" or
      // "-1" fail the range. Overflow saturates in strtol and so fails the range too, which makes
      // the cast to int lossless.
      if (end == level.c_str() || *end != '\0' || value < 0 || value > 3) {
        std::fprintf(err, "ERROR: --verbose level must be 0-3.\n");
        return 1;
      }
      options->verbosity = static_cast<int>(value);
    } else if (a == "--update") {
      options->update = true;
    } else {
      std::fprintf(err, "ERROR: Unknown option '%s'. Use --help.\n", a.c_str());
      return 1;
    }
  }
  // No exit code means the caller goes on. The path may still be empty, as nothing here demands
  // one.
  return std::nullopt;
}

}  // namespace vantrell::cli
