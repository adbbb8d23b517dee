// At-least-once delivery under crashes, proved line by line: a generator
// writes numbered lines into the logs and usage files of several node
// services and rotates them as the platform does, the repository manager
// fails a share of the uploads in one way or another, and the real program
// is killed with SIGKILL at random moments and started again. At the end
// every line written is stored by the repository manager at least once, and
// a line stored twice is one that a kill may have sent twice.
//
// CI runs a short round. VANTORA_CRASH_SOAK_SECONDS makes it run that long
// (bench/crash_soak.sh), VANTORA_CRASH_SEED repeats a round's random choices,
// and VANTORA_CRASH_DISK_FILL=1 (as root) puts the node's var folder on a
// small tmpfs and fills it once in the middle of the round.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "rotation/logger.h"
#include "tests/system/system_fixture.h"

namespace vantora::tests::system {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SystemTime = std::chrono::system_clock::time_point;
// Lines written, per tenant, with when each was written.
using WrittenLines = std::map<std::string, std::map<std::string, SystemTime>>;

// The node's services whose files are shipped; "kqdv" also names the
// uploads' product.
const std::vector<std::string> kServices = {"kqdv", "kqmd", "kqac"};

std::optional<long> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtol(v, nullptr, 10);
}

// The lines of an upload: gzip members are inflated one after another;
// `cut` tells of a stream that ends inside a member or holds no gzip.
std::vector<std::string> LinesOf(const std::string& bytes, bool* cut) {
  std::string text;
  *cut = false;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      *cut = true;
      return {};
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    char buf[64 * 1024];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      const int rc = inflate(&z, Z_NO_FLUSH);
      text.append(buf, sizeof(buf) - z.avail_out);
      if (rc == Z_STREAM_END) {
        if (z.avail_in == 0) break;
        inflateReset(&z);  // another member follows
        continue;
      }
      if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
        *cut = true;
        break;
      }
    }
    inflateEnd(&z);
  } else {
    text = bytes;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      *cut = true;  // every line written ends with its break
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One file that a node service writes and the platform rotates: the live
// file, and the folder its rotated copies go to.
struct Stream {
  // The tenants whose lines it holds: one (the empty text in single-tenant
  // mode) or several, mixed, for an archive that the service splits.
  std::vector<std::string> tenants;
  std::string name;  // e.g. "kqdv-request"
  std::unique_ptr<rotation::Logger> logger;
  int written = 0;  // lines in the live file since its last rotation
  Clock::time_point rotated;
};

// Writes numbered lines into the streams and rotates them, and remembers
// every line it wrote, per tenant.
class Generator {
 public:
  explicit Generator(std::mt19937_64& random) : random_(random) {}

  // `compress`: rotated copies are gzipped (by the rotation's own task),
  // as the archives of a multi-tenant node are.
  void AddStream(std::vector<std::string> tenants, const std::string& name, const fs::path& live,
                 const fs::path& archive_dir, bool compress = false) {
    fs::create_directories(live.parent_path());
    fs::create_directories(archive_dir);
    rotation::Options o;
    o.filename = live;
    o.backup_dir = archive_dir;
    o.compress = compress;
    auto s = std::make_unique<Stream>();
    s->tenants = std::move(tenants);
    s->name = name;
    s->logger = std::make_unique<rotation::Logger>(std::move(o));
    s->rotated = Clock::now();
    streams_.push_back(std::move(s));
  }

  // Writes `count` lines, each into a stream drawn at random, and rotates a
  // stream once it holds its share of lines.
  void Write(int count) {
    std::uniform_int_distribution<std::size_t> pick(0, streams_.size() - 1);
    std::uniform_int_distribution<int> rotate_after(20, 120);
    for (int i = 0; i < count; ++i) {
      Stream& s = *streams_[pick(random_)];
      const std::string& tenant =
          s.tenants[std::uniform_int_distribution<std::size_t>(0, s.tenants.size() - 1)(random_)];
      ++seq_;
      const std::string line = Format(R"({"tenantId":"%s","stream":"%s","seq":%d,"pad":"%s"})",
                                      tenant, s.name, seq_, std::string(seq_ % 40, 'x'));
      if (!s.logger->Write(line + "\n")) {
        ++write_failures_;
        continue;  // never written: not expected anywhere
      }
      expected_[tenant].emplace(line, std::chrono::system_clock::now());
      ++generated_;
      if (++s.written >= rotate_after(random_)) Rotate(s);
    }
  }

  // Rotates every stream that holds lines, so that all of them wait in the
  // rotated files.
  void RotateAll() {
    for (auto& s : streams_) {
      if (s->written > 0) Rotate(*s);
    }
  }

  const WrittenLines& expected() const { return expected_; }
  long generated() const { return generated_; }
  long write_failures() const { return write_failures_; }

 private:
  void Rotate(Stream& s) {
    // Rotated copies are named by the millisecond: two in one would meet.
    if (Clock::now() - s.rotated < 5ms) return;
    if (s.logger->Rotate()) {
      s.written = 0;
      s.rotated = Clock::now();
    }
  }

  std::mt19937_64& random_;
  std::vector<std::unique_ptr<Stream>> streams_;
  WrittenLines expected_;
  long seq_ = 0;
  long generated_ = 0;
  long write_failures_ = 0;
};

// One stored copy of a line: when it came, and in which upload.
struct Copy {
  SystemTime time;
  std::string file_name;
};

// What the repository manager stored, line by line, with each copy of a
// line.
class StoredLines {
 public:
  void Refresh(standin::Platform& platform) {
    for (const auto& up : platform.Uploads()) {
      if (!read_.insert(up.id).second) continue;
      std::ifstream in(up.stored, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      bool cut = false;
      for (auto& line : LinesOf(bytes, &cut)) {
        lines_[up.tenant_id][line].push_back({up.time, up.file_name});
      }
      if (cut) damaged_.push_back(up.file_name);
    }
  }
  // Lines expected for a tenant and not stored for it.
  long Missing(const WrittenLines& expected) const {
    long missing = 0;
    for (const auto& [tenant, lines] : expected) {
      auto have = lines_.find(tenant);
      for (const auto& [line, written] : lines) {
        if (have == lines_.end() || !have->second.contains(line)) ++missing;
      }
    }
    return missing;
  }
  const std::map<std::string, std::map<std::string, std::vector<Copy>>>& lines() const {
    return lines_;
  }
  const std::vector<std::string>& damaged() const { return damaged_; }

 private:
  std::set<std::string> read_;  // upload ids
  std::map<std::string, std::map<std::string, std::vector<Copy>>> lines_;
  std::vector<std::string> damaged_;  // names of uploads cut short
};

// The ways the repository manager fails a share of the uploads.
struct UploadFault {
  const char* name;
  standin::Behaviour behaviour;
};
const UploadFault kFaults[] = {
    {"none", {.times = 0}},
    {"500", {.status = 500}},
    {"403", {.refuse_token = true}},
    // Longer than the client's time-out, and never stored.
    {"hang", {.delay = 2s, .status = 503}},
    {"drop", {.drop = true}},
    {"reset", {.reset = true}},
};

// A tmpfs over the node's var folder, so that the disk can be filled.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path where) : where_(std::move(where)) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=128m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Takes every free byte; Free gives them back.
  void Fill() {
    std::FILE* f = std::fopen((where_ / "ballast").c_str(), "wb");
    if (f == nullptr) return;
    static const std::string block(1 << 20, '\0');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  void Free() { fs::remove(where_ / "ballast"); }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// The files whose upload the program gave up waiting for, by tenant folder
// and name ("t1/x.log.gz", "x.log.gz" without tenants): the repository
// manager may have stored such an upload all the same, answering too late,
// and the program rightly sends the file again.
std::set<std::string> UploadsAnsweredTooLate(const std::string& service_log,
                                             const std::vector<std::string>& tenants) {
  static constexpr std::string_view kFailed = "Upload failed for file ";
  std::set<std::string> late;
  for (std::size_t at = service_log.find(kFailed); at != std::string::npos;
       at = service_log.find(kFailed, at + 1)) {
    const std::size_t end = service_log.find('\n', at);
    const std::string_view line =
        std::string_view(service_log).substr(at, end == std::string::npos ? end : end - at);
    if (line.find("timed out") == std::string_view::npos) continue;
    const std::string path(
        line.substr(kFailed.size(), line.find(' ', kFailed.size()) - kFailed.size()));
    const fs::path p(path);
    std::string key = p.filename().string();
    for (const auto& tenant : tenants) {
      if (!tenant.empty() && p.parent_path().filename() == tenant) key = tenant + "/" + key;
    }
    late.insert(key);
  }
  return late;
}

// One round, in the mode given; its figures are printed.
void CrashRound(bool multi_tenant) {
  const long seed = EnvNumber("VANTORA_CRASH_SEED").value_or(std::random_device()());
  const auto soak = std::chrono::seconds(EnvNumber("VANTORA_CRASH_SOAK_SECONDS").value_or(0));
  const bool fill_disk = EnvNumber("VANTORA_CRASH_DISK_FILL").value_or(0) != 0;
  const int ci_kills = 4;
  std::printf("crash round (%s): seed %ld%s\n", multi_tenant ? "multi-tenant" : "single-tenant",
              seed, soak.count() > 0 ? Format(", %d s", soak.count()).c_str() : "");
  std::mt19937_64 random(static_cast<std::uint64_t>(seed));

  SystemOptions options;
  // A short client time-out, so that a hanging upload ends its run soon.
  options.vantora_settings = "  depovaultClient:\n    timeoutSecs: 1\n    allowedRetries: 0\n";
  const std::vector<std::string> tenants =
      multi_tenant ? std::vector<std::string>{"t1", "t2"} : std::vector<std::string>{""};
  if (multi_tenant) {
    options.multi_tenant = true;
    options.tenants = tenants;
  }
  ServiceSystem node(options);
  std::unique_ptr<SmallDisk> disk;
  if (fill_disk) {
    if (::geteuid() == 0) disk = std::make_unique<SmallDisk>(node.home() / "var");
    if (!disk || !disk->mounted()) {
      std::printf("disk fill skipped: no tmpfs could be mounted (that needs root)\n");
      disk.reset();
    }
  }
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());

  // Single-tenant: each service's request and audit logs rotate into the
  // archived-log folder, its usage file into its usage archive. Multi-tenant:
  // the logs mix the tenants and rotate into gzip archives that the service
  // splits per tenant; usage files are written per tenant, each into the
  // tenant's folder of the usage archive.
  Generator generator(random);
  for (const auto& service : kServices) {
    for (const char* kind : {"request", "audit"}) {
      const std::string name = service + "-" + kind;
      generator.AddStream(tenants, name, node.LiveLogs() / (name + ".log"), node.ArchivedLogs(),
                          /*compress=*/multi_tenant);
    }
    const fs::path usage = node.home() / "var" / "data" / service / "usage";
    for (const auto& tenant : tenants) {
      const fs::path live = tenant.empty() ? usage : usage / "live" / tenant;
      generator.AddStream({tenant}, service + "-usage", live / (service + "-usage.log"),
                          tenant.empty() ? usage / "archived" : usage / "archived" / tenant);
    }
  }
  if (multi_tenant) {
    // Archives rotated before the splitter watches would wait for ever.
    ASSERT_TRUE(WaitUntil(
        [&] { return node.ServiceLogHas("Watching directory: " + node.ArchivedLogs().string()); },
        kStartDeadline))
        << node.ServiceLog();
  }

  // Kill cycles: a fault for the uploads, lines written at a steady pace for
  // a random time while the program works, then SIGKILL and a new start.
  std::uniform_int_distribution<int> kill_after_ms(300, 2000);
  std::uniform_int_distribution<std::size_t> fault_of(0, std::size(kFaults) - 1);
  std::vector<SystemTime> restarts;
  std::map<std::string, int> faults_used;
  int kills = 0;
  bool disk_filled = false;
  const auto round_start = Clock::now();
  auto more = [&] {
    return soak.count() > 0 ? Clock::now() - round_start < soak : kills < ci_kills;
  };
  while (more()) {
    const UploadFault& fault = kFaults[fault_of(random)];
    ++faults_used[fault.name];
    node.platform().ClearScripts();
    standin::Behaviour b = fault.behaviour;
    b.share = 0.4;
    node.platform().Script(kUploadRoute, b);
    const bool fill_now = disk && !disk_filled && Clock::now() - round_start > soak / 2;
    if (fill_now) disk->Fill();
    // The moment of the kill is drawn; the generator keeps its pace until
    // then (100 lines every 20 ms at most).
    const auto kill_at = Clock::now() + std::chrono::milliseconds(kill_after_ms(random));
    while (Clock::now() < kill_at) {
      if (!fill_now) generator.Write(6);
      std::this_thread::sleep_until(std::min(kill_at, Clock::now() + 20ms));
    }
    const Ending killed = node.Stop(SIGKILL);
    ASSERT_TRUE(killed.ended) << "the program outlived SIGKILL";
    ++kills;
    if (fill_now) {
      disk->Free();
      disk_filled = true;
    }
    restarts.push_back(std::chrono::system_clock::now());
    ASSERT_TRUE(node.StartProgram()) << "restart " << kills;
  }

  // Drain: the repository manager heals, every live file is rotated, and all
  // that was written must arrive.
  node.platform().ClearScripts();
  generator.RotateAll();
  StoredLines stored;
  const auto drain_deadline = std::max<std::chrono::milliseconds>(30s, soak / 4);
  const bool drained = WaitUntil(
      [&] {
        stored.Refresh(node.platform());
        return stored.Missing(generator.expected()) == 0;
      },
      drain_deadline);
  // Read before the stop, which rotates the log away.
  const std::set<std::string> answered_late = UploadsAnsweredTooLate(node.ServiceLog(), tenants);
  const Ending end = node.Stop();
  stored.Refresh(node.platform());

  // The accounting.
  long stored_lines = 0, twice = 0, twice_without_kill = 0, twice_late = 0, foreign = 0,
       misplaced = 0;
  for (const auto& [tenant, lines] : stored.lines()) {
    const auto& expected = generator.expected();
    for (const auto& [line, copies] : lines) {
      ++stored_lines;
      bool known = false;
      SystemTime written{};
      for (const auto& [owner, set] : expected) {
        const auto it = set.find(line);
        if (it == set.end()) continue;
        known = true;
        written = it->second;
        if (owner != tenant) {
          ++misplaced;
          ADD_FAILURE() << "stored for tenant \"" << tenant << "\": " << line;
        }
      }
      if (!known) {
        ++foreign;
        ADD_FAILURE() << "stored, never written: " << line;
      }
      if (copies.size() < 2) continue;
      ++twice;
      // A second copy is allowed once a kill came in the line's way: a start
      // lies between the line's writing and the copy (a killed run may leave
      // a sent file it could not clear, or a log beside its complete
      // compressed copy, which then go both). Otherwise only after an upload
      // that the program gave up waiting for and that was stored all the
      // same.
      std::vector<Copy> sorted = copies;
      std::sort(sorted.begin(), sorted.end(),
                [](const Copy& a, const Copy& b) { return a.time < b.time; });
      bool late = false;
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        const bool restarted = std::any_of(restarts.begin(), restarts.end(), [&](SystemTime r) {
          return written < r && r <= sorted[i].time;
        });
        if (restarted) continue;
        const std::string key =
            tenant.empty() ? sorted[i - 1].file_name : tenant + "/" + sorted[i - 1].file_name;
        if (answered_late.contains(key)) {
          late = true;
          continue;
        }
        ++twice_without_kill;
        ADD_FAILURE() << "stored twice without a kill: " << line << " (in "
                      << sorted[i - 1].file_name << ", then in " << sorted[i].file_name << ")";
        late = false;
        break;
      }
      if (late) ++twice_late;
    }
  }
  const long missing = stored.Missing(generator.expected());
  std::string fault_list;
  for (const auto& [name, n] : faults_used) fault_list += Format(" %s:%d", name, n);
  std::printf(
      "lines generated %ld, lines stored %ld, missing %ld, stored twice %ld "
      "(%ld without a kill: %ld after an upload answered too late, %ld otherwise), "
      "kills survived %d, uploads %zu, damaged uploads %zu, disk filled %s, "
      "faults%s, %.1f s\n",
      generator.generated(), stored_lines, missing, twice, twice_late + twice_without_kill,
      twice_late, twice_without_kill, kills, node.platform().Uploads().size(),
      stored.damaged().size(), disk_filled ? "yes" : "no", fault_list.c_str(),
      std::chrono::duration<double>(Clock::now() - round_start).count());
  std::fflush(stdout);

  EXPECT_TRUE(drained) << missing << " lines never stored (seed " << seed << ")";
  EXPECT_EQ(missing, 0);
  if (missing > 0) {
    // What still waits on the node tells which step dropped it.
    std::string waiting;
    int listed = 0;
    // The service's data folder holds the splits under way.
    std::vector<fs::path> folders = {node.ArchivedLogs(), node.home() / "var" / "data" / "vantora"};
    for (const auto& service : kServices) {
      folders.push_back(node.home() / "var" / "data" / service / "usage" / "archived");
    }
    for (const auto& folder : folders) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, ec), last; !ec && it != last;
           it.increment(ec)) {
        if (!it->is_regular_file() || !Contains(it->path().filename().string(), ".log") ||
            ++listed > 30) {
          continue;
        }
        // Shipped files of a tenant wait in the shared folder, tagged.
        char tag[8] = {};
        const bool shipped = ::getxattr(it->path().c_str(), "user.shipped", tag, sizeof(tag)) > 0;
        waiting += Format("\n  %s (%d bytes%s)", it->path().string(), it->file_size(),
                          shipped ? ", shipped" : "");
      }
    }
    ADD_FAILURE() << "files waiting on the node:" << waiting;
    int shown = 0;
    for (const auto& [tenant, lines] : generator.expected()) {
      auto have = stored.lines().find(tenant);
      for (const auto& [line, written] : lines) {
        if (have != stored.lines().end() && have->second.contains(line)) continue;
        if (++shown > 10) break;
        ADD_FAILURE() << "never stored: " << line;
      }
    }
  }
  EXPECT_TRUE(stored.damaged().empty()) << "cut short: " << stored.damaged().front();
  EXPECT_EQ(foreign + misplaced, 0);
  EXPECT_EQ(twice_without_kill, 0);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
}

TEST(CrashTest, SingleTenantEveryLineIsStoredAtLeastOnceThroughKillsAndFailedUploads) {
  CrashRound(/*multi_tenant=*/false);
}

TEST(CrashTest, MultiTenantEveryLineIsStoredOnceForItsOwnTenantThroughKillsAndSplits) {
  CrashRound(/*multi_tenant=*/true);
}

}  // namespace
}  // namespace vantora::tests::system
