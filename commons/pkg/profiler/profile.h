// Profiles of this process in the published pprof format: a gzipped
// profile.proto whose locations are symbolized here, so that a profile reads
// the same on a machine without the binary.
#ifndef VANTORA_COMMONS_PKG_PROFILER_PROFILE_H_
#define VANTORA_COMMONS_PKG_PROFILER_PROFILE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantora::profiler {

struct ValueType {
  std::string type;
  std::string unit;
};

// Code addresses of one stack, innermost first. Every address but the first
// is a return address.
using Stack = std::vector<std::uintptr_t>;

struct Sample {
  Stack stack;
  // A frame that stands for something without code of its own (a thread's
  // name, a note), placed outermost.
  std::string pseudo_frame;
  std::vector<std::int64_t> values;  // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
};

struct Profile {
  std::vector<ValueType> sample_types;
  std::vector<Sample> samples;
  ValueType period_type;
  std::int64_t period = 0;
  std::int64_t time_nanos = 0;
  std::int64_t duration_nanos = 0;
  std::string default_sample_type;
  std::vector<std::string> comments;
};

// The profile.proto message, gzip-compressed.
std::string Encode(const Profile& profile);

// A readable text form: per sample its values and symbolized frames.
std::string EncodeText(const Profile& profile);

// Function name of a code address ("" when unknown), for symbol lookups.
std::string SymbolName(std::uintptr_t address);

}  // namespace vantora::profiler

#endif  // VANTORA_COMMONS_PKG_PROFILER_PROFILE_H_
