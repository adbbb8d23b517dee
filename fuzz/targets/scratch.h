// A folder of the fuzzing process's own for the files an entry needs.
#ifndef VANTORA_FUZZ_TARGETS_SCRATCH_H_
#define VANTORA_FUZZ_TARGETS_SCRATCH_H_

#include <string>
#include <string_view>

namespace vantora::fuzz {

// Made on first use, in memory where the machine has /dev/shm (rewriting a
// file on a disk file system waits for the disk, at every run), and removed
// at exit. Its name holds the process id, so that run.sh can remove what a
// crashed run left.
const std::string& ScratchDir();

// Writes the whole file or ends the process: a fuzzing run without its
// files would test nothing.
void WriteScratchFile(const std::string& path, std::string_view text);

}  // namespace vantora::fuzz

#endif  // VANTORA_FUZZ_TARGETS_SCRATCH_H_
