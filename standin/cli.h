// The command line of vantora-standin.
#ifndef VANTORA_STANDIN_CLI_H_
#define VANTORA_STANDIN_CLI_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "standin/platform.h"

namespace vantora::standin {

struct CommandLine {
  Options options;                      // with the data folder and everything but the join key
  std::filesystem::path join_key_file;  // --join-key-file, or empty
  bool quiet = false;
  bool print_uploads = false;  // a line per stored upload, also when quiet
  bool help = false;
};

inline constexpr int kDefaultPort = 8046;

// Reads the arguments after the program name. Every mistake is an error
// whose text names the argument.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The join key to use: --join-key, else the first line of --join-key-file,
// else "join.key" in the data folder, which is created with a new random key
// (readable by the owner only) when it does not exist. `note` tells the user
// where a generated key went.
Result<std::string> ResolveJoinKey(const CommandLine& cli, std::string* note);

std::string Usage();

// The line --print-uploads prints for one stored upload: what came, for
// which tenant, and where its bytes are.
std::string UploadLine(const UploadRecord& upload);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_CLI_H_
