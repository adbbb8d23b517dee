/*
 * Gathers the parts of a support bundle that describe the running process and its machine: profile
 * dumps, a CPU profile, a system report and a node manifest. A factory at the bottom makes a part,
 * the part's Descriptors hands out the objects that do the work, and their WriteToFile collects
 * the data and writes it under the given folder. Failures to collect or write are logged with the
 * bundle id and do not fail the call; an error comes back just when the context ends before the
 * profiling work is done. The /proc and /etc readers in the middle feed the system report.
 */
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commons/pkg/core/format.h"
#include "commons/pkg/profiler/profiles.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/pkg/supportbundle/internal.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::supportbundle {
namespace {

using Json = nlohmann::ordered_json;

template <typename... A>
void LogError(const log::Logger& errors, const Context& ctx, log::LogFormat<A...> fmt,
              const A&... args) {
  errors.Errorfc(ctx, fmt, args...);
}

// Both views must point at storage that outlives the descriptors; the string literals in kDumps
// do.
struct DumpSpec {
  std::string_view file;
  std::string_view profile;
};

// The second row, for example, yields stack_all_0.pprof, stack_all_1.pprof and so on. WriteToFile
// compares the profile strings to pick its preparation step, so a name changed here must be
// changed there too.
constexpr DumpSpec kDumps[] = {{"stack_blocking", "block"},
                               {"stack_all", "goroutine"},
                               {"heap_dump", "heap"},
                               {"heap_dump_allocs", "allocs"},
                               {"stack_threadcreate", "threadcreate"},
                               {"stack_mutex", "mutex"}};

// Takes count_ dumps of one profile, with a pause of interval_ after each. A count of zero or less
// writes nothing and succeeds.
class DumpDescriptor : public AggregationDescriptor {
 public:
  DumpDescriptor(DumpSpec spec, std::int64_t count, std::chrono::milliseconds interval)
      : spec_(spec), count_(count), interval_(interval) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    const std::string profile_name(spec_.profile);
    for (std::int64_t i = 0; i < count_; ++i) {
      // Checked before each dump, so a context that has already ended stops the series without
      // another file.
      if (ctx.IsDone()) return std::unexpected(*ctx.Err());
      const std::string target = dir + "/" + Format("%s_%d.pprof", spec_.file, i);
      // These calls must come before the lookup below, so that the profile is read after they have
      // taken effect. They are repeated on each pass.
      if (spec_.profile == "heap" || spec_.profile == "allocs") profiler::ReleaseMemory();
      if (spec_.profile == "mutex") profiler::SetMutexProfileFraction(5);
      if (spec_.profile == "block") profiler::SetBlockProfileRate(1);
      auto profile = profiler::LookupProfile(profile_name);
      // A failed lookup and a failed write end in the same Status, so one log call covers both and
      // the loop goes on to the next dump.
      Status written = profile ? internal::WriteFileContent(target, profiler::Encode(*profile))
                               : Status(std::unexpected(profile.error()));
      if (!written) {
        LogError(errors, ctx,
                 "Failed writing '%s' stack traces for support bundle id '%s'; error: %+v",
                 profile_name, bundle.id, written.error());
      }
      // The pause ends early with the context, so a long interval never
      // keeps a cancelled bundle busy.
      if (interval_.count() > 0 && !ctx.SleepFor(interval_)) {
        // Cancellation counts as an error only if dumps are still owed. With count_ 2, an
        // interrupted pause after i = 0 gives 1 < 2 and returns the error; after i = 1 it gives 2
        // < 2, which is false, and the finished series returns OK.
        return i + 1 < count_ ? Status(std::unexpected(*ctx.Err())) : OkStatus();
      }
    }
    return OkStatus();
  }

 private:
  DumpSpec spec_;
  std::int64_t count_;
  std::chrono::milliseconds interval_;
};

class StackAndHeapPart : public PartAggregator {
 public:
  StackAndHeapPart(std::int64_t count, std::chrono::milliseconds interval)
      : count_(count), interval_(interval) {}
  // Gives one descriptor per row of kDumps, each with the same count and interval, so the series
  // of one profile is independent of the others.
  Result<std::vector<DescriptorPtr>> Descriptors() override {
    std::vector<DescriptorPtr> out;
    for (const auto& spec : kDumps) {
      out.push_back(std::make_shared<DumpDescriptor>(spec, count_, interval_));
    }
    return out;
  }
  // CpuProfilePart uses the same folder name. The files do not collide because no stem in kDumps
  // is cpu_profile.
  std::string DirName() const override { return "thread_dumps"; }

 private:
  std::int64_t count_;
  std::chrono::milliseconds interval_;
};

class CpuProfileDescriptor : public AggregationDescriptor {
 public:
  explicit CpuProfileDescriptor(std::chrono::milliseconds duration) : duration_(duration) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    const std::string target = dir + "/cpu_profile.pprof";
    // The file is opened before profiling starts, so an unwritable folder is noticed before any
    // time is spent sampling. From here on this method owns the descriptor and must close it on
    // each way out.
    auto fd = internal::CreateFile(target);
    if (!fd) {
      LogError(errors, ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v",
               bundle.id, fd.error());
      return OkStatus();
    }
    if (auto started = profiler::StartCpuProfile(); !started) {
      ::close(*fd);
      LogError(errors, ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v",
               bundle.id, started.error());
      return OkStatus();
    }
    // A duration of zero or less skips the wait and counts as complete. Otherwise full is false
    // when the context ended during the sleep.
    const bool full = duration_.count() <= 0 || ctx.SleepFor(duration_);
    // Runs after an interrupted wait too: the profiler has to be stopped in either case, and the
    // samples taken so far are still written.
    const std::string encoded = profiler::Encode(profiler::StopCpuProfile());
    auto written = internal::WriteAll(*fd, encoded, target);
    ::close(*fd);
    if (!written) {
      LogError(errors, ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v",
               bundle.id, written.error());
    }
    // Reported last, so the partial profile is on disk and the descriptor closed before the
    // cancellation is passed on.
    if (!full) return std::unexpected(*ctx.Err());
    return OkStatus();
  }

 private:
  std::chrono::milliseconds duration_;
};

class CpuProfilePart : public PartAggregator {
 public:
  explicit CpuProfilePart(std::chrono::milliseconds duration) : duration_(duration) {}
  Result<std::vector<DescriptorPtr>> Descriptors() override {
    return std::vector<DescriptorPtr>{std::make_shared<CpuProfileDescriptor>(duration_)};
  }
  std::string DirName() const override { return "thread_dumps"; }

 private:
  std::chrono::milliseconds duration_;
};

// Gives an empty string when the file is missing or empty, so callers need no separate check.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Values in these files may be quoted; the quotes go with the blanks.
std::string TrimQuoted(std::string_view s) { return std::string(strutil::Trim(s, " \t\"")); }

// Turns /proc/cpuinfo into one JSON object per processor block. An unreadable file is an error,
// while a readable one without any fields gives an empty array.
Result<Json> CpuRecords() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::unexpected(Error("open /proc/cpuinfo: cannot read"));
  Json cpus = Json::array();
  std::map<std::string, std::string> fields;
  // Emits the collected block and resets the map, so values of one processor cannot leak into the
  // next. An empty map is ignored, which makes repeated blank lines and the final call harmless.
  auto flush = [&] {
    if (fields.empty()) return;
    // Indexing adds an empty string for an absent key, on which stoll throws, so missing and
    // non-numeric fields become 0. Parsing stops at the first non-digit: a cache size of "512 KB"
    // gives 512.
    auto num = [&](const std::string& k) -> std::int64_t {
      try {
        return std::stoll(fields[k]);
      } catch (...) {
        return 0;
      }
    };
    double mhz = 0;
    try {
      mhz = std::stod(fields["cpu MHz"]);
    } catch (...) {
    }
    Json flags = Json::array();
    std::istringstream words(fields["flags"]);
    for (std::string w; words >> w;) flags.push_back(w);
    cpus.push_back({{"cpu", num("processor")},
                    {"vendorId", fields["vendor_id"]},
                    {"family", fields["cpu family"]},
                    {"model", fields["model"]},
                    {"stepping", num("stepping")},
                    {"physicalId", fields["physical id"]},
                    {"coreId", fields["core id"]},
                    {"cores", num("cpu cores")},
                    {"modelName", fields["model name"]},
                    {"mhz", mhz},
                    {"cacheSize", num("cache size")},
                    {"flags", flags},
                    {"microcode", fields["microcode"]}});
    fields.clear();
  };
  for (std::string line; std::getline(in, line);) {
    // Splitting at the first colon keeps later colons inside the value. Trimming removes the tabs
    // that pad the key, so "cpu MHz" matches without them.
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      flush();
      continue;
    }
    fields[TrimQuoted(line.substr(0, colon))] = TrimQuoted(line.substr(colon + 1));
  }
  // The last block may end at the end of the file without a blank line, so it is flushed here.
  flush();
  return cpus;
}

// Returns bytes. A line "MemTotal: 16384000 kB" gives 16384000 * 1024 = 16777216000. An unreadable
// file never enters the loop and ends in the same error as a missing key.
Result<std::uint64_t> TotalMemory() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::uint64_t kb = 0;
    in >> kb;
    if (key == "MemTotal:") return kb * 1024;
    // Drops the unit and the rest of the line, so that the next read starts on a key.
    in.ignore(1 << 20, '\n');
  }
  return std::unexpected(Error("MemTotal not found in /proc/meminfo"));
}

std::uint64_t ProcessMemory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The prefix is 6 characters long; stoull then skips the blanks and stops at the unit. "VmRSS:
    // 2048 kB" becomes 2097152 bytes. Without such a line the result is 0.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Lines without '=' are skipped, and a missing file gives an empty map. Surrounding quotes are
// removed, so ID_LIKE="rhel fedora" is stored as rhel fedora.
std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = TrimQuoted(line.substr(eq + 1));
  }
  return out;
}

// Only an unreadable uptime fails the whole set of facts; the other sources fall back to zero or
// an empty string.
Result<Json> HostFacts() {
  Json host;
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut.
  gethostname(name, sizeof name - 1);
  std::uint64_t uptime = 0;
  {
    std::ifstream in("/proc/uptime");
    double up = 0;
    if (!(in >> up)) return std::unexpected(Error("read /proc/uptime: cannot read"));
    // The fraction is dropped: 350.75 seconds become 350.
    uptime = static_cast<std::uint64_t>(up);
  }
  std::uint64_t boot = 0;
  {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
      if (key == "btime") {
        in >> boot;
        break;
      }
      // Skips the counters after an unwanted key, so that the next word read is again the start of
      // a line.
      in.ignore(1 << 20, '\n');
    }
  }
  std::uint64_t procs = 0;
  // Process folders in /proc are named by their number, so entries starting with 1 to 9 are
  // counted and names such as "self" are not.
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) procs += (e->d_name[0] >= '1' && e->d_name[0] <= '9') ? 1 : 0;
    closedir(d);
  }
  utsname uts{};
  uname(&uts);
  auto release = OsRelease();
  std::string platform = release["ID"];
  std::string family = release["ID_LIKE"].empty() ? platform : release["ID_LIKE"];
  // Keeps the first word: "rhel fedora" gives "rhel". Without a blank, find returns npos and the
  // whole string stays.
  family = family.substr(0, family.find(' '));
  // On Debian, VERSION_ID holds just the major release, while /etc/debian_version also carries the
  // point release.
  std::string version =
      platform == "debian" ? ReadFirstLine("/etc/debian_version") : release["VERSION_ID"];
  std::string virt_system;
  std::string virt_role;
  // Container runtimes are recognised by their marker files. With neither present, both
  // virtualization fields stay empty.
  if (access("/.dockerenv", F_OK) == 0) {
    virt_system = "docker";
    virt_role = "guest";
  } else if (access("/run/.containerenv", F_OK) == 0) {
    virt_system = "podman";
    virt_role = "guest";
  }
  std::string id = ReadFirstLine("/etc/machine-id");
  // Writes a 32-character id in UUID form, in groups of 8, 4, 4, 4 and 12. An id of another
  // length, including an empty one, is kept as read.
  if (id.size() == 32) {
    id = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
  }
  host = {{"hostname", std::string(name)},
          {"uptime", uptime},
          {"bootTime", boot},
          {"procs", procs},
          {"os", "linux"},
          {"platform", platform},
          {"platformFamily", family},
          {"platformVersion", version},
          {"kernelVersion", std::string(uts.release)},
          {"kernelArch", std::string(uts.machine)},
          {"virtualizationSystem", virt_system},
          {"virtualizationRole", virt_role},
          {"hostId", id}};
  return host;
}

// Fixed at compile time, unlike kernelArch above, which is the machine name uname reports at run
// time, such as x86_64 where this gives amd64.
constexpr std::string_view OsArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

class SystemInfoDescriptor : public AggregationDescriptor {
 public:
  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    // The keys get defaults first, so a failed probe leaves null, 0 or an empty object and the
    // document keeps its shape. The ordered JSON type also keeps this order in the file.
    Json doc;
    doc["cpu"] = nullptr;
    doc["total_memory"] = 0;
    doc["process_memory"] = ProcessMemory();
    doc["host"] = Json::object();
    doc["os_arch"] = OsArch();
    doc["os_name"] = "linux";
    doc["os_version"] = "";
    constexpr std::string_view kLine =
        "Failed getting '%s' system info for support bundle id '%s'; error: %+v";
    if (auto cpus = CpuRecords()) {
      doc["cpu"] = *cpus;
    } else {
      LogError(errors, ctx, kLine, "cpu", bundle.id, cpus.error());
    }
    if (auto total = TotalMemory()) {
      doc["total_memory"] = *total;
    } else {
      LogError(errors, ctx, kLine, "totalMemory", bundle.id, total.error());
    }
    if (auto host = HostFacts()) {
      doc["host"] = *host;
      // Repeats a host fact at the top level, so it stays empty when HostFacts fails.
      doc["os_version"] = (*host)["platformVersion"];
    } else {
      LogError(errors, ctx, kLine, "host", bundle.id, host.error());
    }
    if (auto st = internal::WriteFileContent(dir + "/system-info.json", doc.dump(1, '\t')); !st) {
      LogError(errors, ctx, "Failed writing system info for support bundle id '%s'; error: %+v",
               bundle.id, st.error());
    }
    return OkStatus();
  }
};

class SystemInfoPart : public PartAggregator {
 public:
  Result<std::vector<DescriptorPtr>> Descriptors() override {
    return std::vector<DescriptorPtr>{std::make_shared<SystemInfoDescriptor>()};
  }
  std::string DirName() const override { return "system"; }
};

// Acts as part and descriptor at once, as there is a single file to write and the node data is
// already held here.
class NodeManifestPart : public PartAggregator,
                         public AggregationDescriptor,
                         public std::enable_shared_from_this<NodeManifestPart> {
 public:
  explicit NodeManifestPart(ServiceNode node) : node_(std::move(node)) {}
  Result<std::vector<DescriptorPtr>> Descriptors() override {
    // Needs the object to be owned by a shared_ptr already, which NewNodeManifestPart ensures; on
    // a stack object it would throw. The returned pointer also keeps the part alive.
    return std::vector<DescriptorPtr>{shared_from_this()};
  }
  std::string DirName() const override { return "."; }

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    Json info = {{"id", bundle.id}};
    // Empty names and descriptions are left out of bundle_info instead of being written as empty
    // strings; the id is written in any case.
    if (!bundle.name.empty()) info["name"] = bundle.name;
    if (!bundle.description.empty()) info["description"] = bundle.description;
    Json doc = {{"service_type", node_.main_service_type},
                {"microservice_name", node_.microservice_name},
                {"microservice_version", node_.microservice_version},
                {"service_id", node_.service_id},
                {"node_id", node_.node_id},
                {"bundle_info", info}};
    if (auto st = internal::WriteFileContent(dir + "/node_manifest.json", doc.dump(1, '\t')); !st) {
      LogError(errors, ctx, "Failed writing node_manifest for support bundle id '%s'; error: %+v",
               bundle.id, st.error());
    }
    return OkStatus();
  }

 private:
  ServiceNode node_;
};

}  // namespace

namespace internal {
// The numbers are passed on unchecked: a count of zero still gives a descriptor for each profile,
// but these write no files.
PartPtr NewStackAndHeapPart(std::int64_t count, std::chrono::milliseconds interval) {
  return std::make_shared<StackAndHeapPart>(count, interval);
}
PartPtr NewCpuProfilePart(std::chrono::milliseconds duration) {
  return std::make_shared<CpuProfilePart>(duration);
}
PartPtr NewSystemInfoPart() { return std::make_shared<SystemInfoPart>(); }
PartPtr NewNodeManifestPart(ServiceNode node) {
  return std::make_shared<NodeManifestPart>(std::move(node));
}
}  // namespace internal

}  // namespace vantora::supportbundle
