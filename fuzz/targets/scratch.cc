/*
 * Creates one scratch folder per process on the first call and writes the fuzz entries' files
 * whole, replacing what was there. Failing to make the folder or to write a file aborts the
 * process.
 */
#include "fuzz/targets/scratch.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantora::fuzz {

const std::string& ScratchDir() {
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp replaces the six X in place, hence a string that is not const.
    std::string name = (base / ("vantora-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    auto* made = new std::string(name);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(ScratchDir(), ignored);
    });
    return made;
  }();
  return *dir;
}

void WriteScratchFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

}  // namespace vantora::fuzz
