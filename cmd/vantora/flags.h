// The command line: one boolean flag, parsed by the rules of Go's flag
// package, which the platform's scripts rely on.
#ifndef VANTORA_CMD_VANTORA_FLAGS_H_
#define VANTORA_CMD_VANTORA_FLAGS_H_

#include <optional>
#include <string>
#include <vector>

namespace vantora::cmd {

struct CommandLine {
  bool show_version = false;
};

struct FlagOutcome {
  std::optional<CommandLine> command_line;  // set when the program goes on
  int exit_code = 0;                        // otherwise the process ends with this
  std::string stderr_text;                  // what to print before ending
};

// Parses the arguments after the program name.
FlagOutcome ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vantora::cmd

#endif  // VANTORA_CMD_VANTORA_FLAGS_H_
