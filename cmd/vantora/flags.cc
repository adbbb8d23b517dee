/*
 * Turns the arguments into one of two outcomes: a filled command_line, on which the caller goes
 * on, or an exit code with text for stderr. The loop reads flags from left to right and returns at
 * the first help request or error, so what follows is not looked at.
 */
#include "cmd/vantora/flags.h"

#include "commons/pkg/core/format.h"

namespace vantora::cmd {
namespace {

constexpr std::string_view kUsage =
    "Usage of vantora:\n"
    "  -version\n"
    "    \tShow Zorvex Vantora version and exit\n";

// Leaves command_line unset, which tells the caller to end; code 2 sets an error apart from help,
// which ends with 0.
FlagOutcome Fail(std::string line) {
  FlagOutcome out;
  out.exit_code = 2;
  out.stderr_text = line + "\n" + std::string(kUsage);
  return out;
}

// Other spellings, such as "tRUE" or the empty value of "-version=", give nullopt, which the
// caller reports as an error.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagOutcome ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const std::string& arg : args) {
    // Parsing stops at the first argument that is not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Format("bad flag syntax: %s", arg));
    }
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      if (!value) {
        cl.show_version = true;
        continue;
      }
      const auto parsed = ParseBool(*value);
      if (!parsed) {
        return Fail(Format("invalid boolean value %q for -%s: parse error", *value, name));
      }
      // The last flag wins: "-version -version=false" ends with false.
      cl.show_version = *parsed;
      continue;
    }
    if (name == "help" || name == "h") {
      FlagOutcome out;
      out.exit_code = 0;
      out.stderr_text = std::string(kUsage);
      return out;
    }
    return Fail(Format("flag provided but not defined: -%s", name));
  }
  FlagOutcome out;
  out.command_line = cl;
  return out;
}

}  // namespace vantora::cmd
