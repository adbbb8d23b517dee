/*
 * Copies log files into the bundle, masking secrets and replacing IP addresses with pseudonyms
 * where asked. LogsPart walks the logs folder, chooses files by name and modification time, and
 * gives each a unique flat name. Each LogsDescriptor then reads through a Source, rewrites with a
 * Filter and writes through a Target. Long input is rewritten in pieces, so Filter::SplitPoint
 * looks for cuts that divide neither an address nor a secret.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/supportbundle/internal.h"
#include "commons/pkg/utils/ziputil/gzip.h"

namespace vantora::supportbundle {
namespace {

namespace fs = std::filesystem;

using internal::kMask;
// Scrubbed lines are processed in pieces of at most this size.
constexpr std::size_t kMaxSegment = 64 * 1024;
// How far back from the piece's end a split point is sought.
constexpr std::size_t kSplitSearch = 4096;
// Size of a single read. In CopyLines at most kMaxSegment bytes are pending before a read, so the
// buffer there stays within about 128 KiB whatever the line length.
constexpr std::size_t kReadChunk = 64 * 1024;
// Secrets shorter than this are not searched for: they would mask ordinary
// words everywhere.
constexpr std::size_t kMinSecretLength = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
// Characters an address match can hold; a piece split elsewhere matches as
// the whole line would.
bool IsAddressChar(char c) { return IsLowerHex(c) || c == '.' || c == ':'; }

// (?:[0-9]{1,3}\.){3}[0-9]{1,3} at `p`, leftmost-first: the length, or 0.
std::size_t MatchIpv4(std::string_view s, std::size_t p) {
  std::size_t i = p;
  for (int group = 0; group < 3; ++group) {
    std::size_t n = 0;
    while (n < 3 && i + n < s.size() && IsDigit(s[i + n])) ++n;
    // Taking as many digits as possible needs no backtracking: with fewer, the next character
    // would be a digit and not the dot.
    if (n == 0 || i + n >= s.size() || s[i + n] != '.') return 0;
    i += n + 1;
  }
  std::size_t n = 0;
  while (n < 3 && i + n < s.size() && IsDigit(s[i + n])) ++n;
  // The last group stops after three digits, so "10.0.0.1234" gives 10 and leaves the "4" in the
  // text.
  return n == 0 ? 0 : i + n - p;
}

// (?:[a-f0-9]{1,4}:){7}[a-f0-9]{1,4} at `p`: the length, or 0.
std::size_t MatchIpv6(std::string_view s, std::size_t p) {
  // Needs eight written groups: "1:2:3:4:5:6:7:8" gives 15, while an empty group gives 0.
  std::size_t i = p;
  for (int group = 0; group < 7; ++group) {
    std::size_t n = 0;
    while (n < 4 && i + n < s.size() && IsLowerHex(s[i + n])) ++n;
    if (n == 0 || i + n >= s.size() || s[i + n] != ':') return 0;
    i += n + 1;
  }
  std::size_t n = 0;
  while (n < 4 && i + n < s.size() && IsLowerHex(s[i + n])) ++n;
  return n == 0 ? 0 : i + n - p;
}

using Memory = std::unordered_map<std::string, std::string>;

// The result depends only on the text and the salt, so an address gets the same pseudonym in every
// file even though each copy has its own memory. The memory only saves hashing again; its key
// leaves out the salt, so one memory must serve one salt.
std::string Pseudonym(std::string_view text, std::string_view salt, Memory& memory) {
  auto it = memory.find(std::string(text));
  if (it != memory.end()) return it->second;
  std::string input(text);
  input += salt;
  const crypto::Sha256Digest digest = crypto::Sha256(input);
  // The first four digest bytes are read lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513, hence
  // "Scrubbed-IP-513". With 32 bits, two addresses can in principle share a number.
  const std::uint32_t n =
      static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
      static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
  std::string value = "Scrubbed-IP-" + std::to_string(n);
  memory.emplace(std::string(text), value);
  return value;
}

std::string ReplaceAll(std::string_view line, std::size_t (*match)(std::string_view, std::size_t),
                       std::string_view salt, Memory& memory) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t n = match(line, i);
    if (n == 0) {
      out += line[i++];
      continue;
    }
    out += Pseudonym(line.substr(i, n), salt, memory);
    i += n;
  }
  return out;
}

// The second pass reads the output of the first. A pseudonym has no ':', so by itself it cannot be
// taken for an IPv6 address.
std::string Scrub(std::string_view line, std::string_view salt, Memory& memory) {
  return ReplaceAll(ReplaceAll(line, MatchIpv4, salt, memory), MatchIpv6, salt, memory);
}

// Rewrites what a copy reads: masks secrets and, when asked, IP addresses.
class Filter {
 public:
  Filter(bool scrub, const std::vector<std::string>& secrets, std::string salt)
      : scrub_(scrub), salt_(std::move(salt)) {
    for (const auto& s : secrets) {
      if (s.size() >= kMinSecretLength) secrets_.push_back(s);
    }
    // At one position the longest secret wins.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // SplitPoint keeps this many bytes back from the end of a piece; it stays 0 without secrets.
    for (const auto& s : secrets_) longest_ = std::max(longest_, s.size());
  }

  // When this is false the file is copied byte for byte.
  bool Active() const { return scrub_ || !secrets_.empty(); }
  bool Scrubbing() const { return scrub_; }

  // Secrets go first, because a secret that contains an address would no longer be found once the
  // address had been rewritten. The call may add to memory_, so a Filter must not be shared
  // between threads.
  std::string Apply(std::string_view text) {
    std::string redacted = Redact(text);
    return scrub_ ? Scrub(redacted, salt_, memory_) : redacted;
  }

  // The longest prefix of `text` that can be rewritten apart from what
  // follows: no address and no secret spans its end. 0 when none is found.
  std::size_t SplitPoint(std::string_view text) const {
    // A secret may begin in the last longest_ bytes and not be complete yet, so the search starts
    // before them. For 65536 bytes and a longest secret of 20, positions 65516 down to 61420 are
    // tried.
    if (text.size() <= longest_) return 0;
    const std::size_t high = text.size() - longest_;
    // The bound is at least 1, so the loop ends before the unsigned position could wrap, and 0
    // remains free to mean that nothing was found.
    const std::size_t low = high > kSplitSearch ? high - kSplitSearch : 1;
    for (std::size_t p = high; p >= low && p > 0; --p) {
      // An address is an unbroken run of address characters, so none can cross a cut that follows
      // some other character. A "\r" stays with what comes next, as CopyLines can drop it only
      // when it sees the "\n" too.
      if (scrub_ && (IsAddressChar(text[p - 1]) || text[p - 1] == '\r')) continue;
      if (!SecretSpans(text, p)) return p;
    }
    return 0;
  }

 private:
  bool SecretSpans(std::string_view text, std::size_t p) const {
    for (const auto& s : secrets_) {
      // The window is just wide enough that any occurrence inside it crosses p. For a secret of 4
      // bytes and p = 10 it covers bytes 7 to 12, where a match can start only at 7, 8 or 9.
      const std::size_t from = p >= s.size() ? p - s.size() + 1 : 0;
      const std::size_t to = std::min(text.size(), p + s.size() - 1);
      if (to > from && text.substr(from, to - from).find(s) != std::string_view::npos) return true;
    }
    return false;
  }

  std::string Redact(std::string_view text) const {
    if (secrets_.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      bool hit = false;
      // The list is sorted by falling length, so with "abcd" and "abcdef" as secrets the text
      // "abcdefg" becomes "*****g" and not "*****efg".
      for (const auto& s : secrets_) {
        // compare() clips at the end of the text, so a tail shorter than the secret is simply
        // unequal.
        if (text.compare(i, s.size(), s) == 0) {
          out += kMask;
          i += s.size();
          hit = true;
          break;
        }
      }
      if (!hit) out += text[i++];
    }
    return out;
  }

  bool scrub_;
  std::string salt_;
  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
  Memory memory_;
};

// Reads a plain file or, through the decompressor, a gzip file.
class Source {
 public:
  // Exactly one of fd_ and gz_ owns the descriptor of an opened Source. O_NONBLOCK keeps the open
  // from waiting for a writer if the path has become a pipe.
  static Result<std::unique_ptr<Source>> Open(const std::string& path, bool gzip) {
    // A file swapped for a link after the selection is not followed either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
    auto src = std::unique_ptr<Source>(new Source);
    src->fd_ = fd;
    if (gzip) {
      src->gz_ = gzdopen(fd, "rb");
      if (src->gz_ == nullptr) {
        ::close(fd);
        // The descriptor has just been closed, so the destructor must not close it again.
        src->fd_ = -1;
        return std::unexpected(Error("gzip: cannot open the stream"));
      }
      // gzclose will close the descriptor along with the stream.
      src->fd_ = -1;
    }
    return src;
  }
  ~Source() {
    if (gz_ != nullptr) gzclose(gz_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Bytes read; 0 at the end.
  Result<std::size_t> Read(char* buf, std::size_t size) {
    if (gz_ != nullptr) {
      const int n = gzread(gz_, buf, static_cast<unsigned>(size));
      if (n < 0) {
        int code = 0;
        return std::unexpected(Errorf("gzip: %s", gzerror(gz_, &code)));
      }
      // zlib hands data without a gzip header through unchanged. gzdirect reveals that after the
      // first read, and it is then reported as an error.
      if (!checked_) {
        checked_ = true;
        if (n > 0 && gzdirect(gz_)) return std::unexpected(Error("gzip: invalid header"));
      }
      return static_cast<std::size_t>(n);
    }
    while (true) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno != EINTR) return std::unexpected(Errorf("read: %s", std::strerror(errno)));
    }
  }

 private:
  Source() = default;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  bool checked_ = false;
};

// Writes a plain file or, through the compressor, a gzip file.
class Target {
 public:
  // Takes over the descriptor. The compressor's callback holds `this`, so a Target must stay at
  // one address while it is in use.
  Target(int fd, std::string path, bool gzip) : fd_(fd), path_(std::move(path)) {
    if (gzip) {
      gz_.emplace([this](std::string_view bytes) { return internal::WriteAll(fd_, bytes, path_); });
    }
  }
  // Closes on early exits but drops the error; a caller who needs the result calls Close() first.
  // A second Close() finds nothing left to do.
  ~Target() { (void)Close(); }
  Status Write(std::string_view data) {
    if (data.empty()) return OkStatus();
    if (gz_) return gz_->Write(data);
    return internal::WriteAll(fd_, data, path_);
  }
  Status Close() {
    // The compressor is closed while the descriptor is still open, as it writes its remaining
    // bytes through it. If that fails, the descriptor is closed all the same and the compressor's
    // error is returned.
    if (gz_) {
      auto s = gz_->Close();
      gz_.reset();
      if (!s) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return s;
      }
    }
    if (fd_ >= 0) {
      const int rc = ::close(fd_);
      // Cleared whatever the outcome, so a failed close is not tried again on a number that may
      // already belong to another file.
      fd_ = -1;
      if (rc != 0) return std::unexpected(Errorf("close %s: %s", path_, std::strerror(errno)));
    }
    return OkStatus();
  }

 private:
  int fd_;
  std::string path_;
  std::optional<ziputil::GzipWriter> gz_;
};

Status IsGzipFile(const std::string& path) {
  unsigned char magic[2] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, magic, sizeof magic, 0);
  if (fd >= 0) ::close(fd);
  // n is -1 if the open or the read failed and below 2 for a shorter file, so all these cases get
  // the same error as wrong magic bytes.
  if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return std::unexpected(Error("gzip: invalid header"));
  }
  return OkStatus();
}

Status CopyBytes(Source& in, Target& out) {
  std::vector<char> buf(kReadChunk);
  while (true) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return OkStatus();
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

// Line by line: every line ends in "\n" (a "\r" before it is dropped) and
// a line of any length is kept whole, rewritten piece by piece.
Status CopyLines(Source& in, Target& out, Filter& filter) {
  std::vector<char> buf(kReadChunk);
  std::string pending;
  std::string written;
  bool eof = false;
  while (true) {
    std::size_t nl;
    // Takes out each complete line, so past this loop pending holds at most the beginning of one
    // line.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      written += filter.Apply(line);
      written += '\n';
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxSegment) {
      // Only the first kMaxSegment bytes are offered, so a piece never exceeds that size even if
      // more is pending.
      std::size_t split = filter.SplitPoint(std::string_view(pending).substr(0, kMaxSegment));
      if (split == 0) split = kMaxSegment;  // nothing but address characters: cut anyway
      written += filter.Apply(std::string_view(pending).substr(0, split));
      pending.erase(0, split);
      continue;
    }
    if (!written.empty()) {
      if (auto st = out.Write(written); !st) return st;
      written.clear();
    }
    // Tested after the write, so the lines completed by the last round still reach the target.
    if (eof) break;
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof = true;
      // Lets a last line without an ending go through the loop above like the others: "ab\r\ncd"
      // becomes "ab\ncd\n". With nothing pending, no empty line is added.
      if (!pending.empty()) pending += '\n';
      continue;
    }
    pending.append(buf.data(), *n);
  }
  return OkStatus();
}

// The bytes as they are, with secrets masked.
Status CopyRedacted(Source& in, Target& out, Filter& filter) {
  std::vector<char> buf(kReadChunk);
  std::string pending;
  while (true) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    while (pending.size() > kMaxSegment) {
      std::size_t split = filter.SplitPoint(pending);
      // No cut was found, so more input is read and the buffer grows until one appears or the
      // input ends.
      if (split == 0) break;
      if (auto st = out.Write(filter.Apply(std::string_view(pending).substr(0, split))); !st) {
        return st;
      }
      pending.erase(0, split);
    }
  }
  // Nothing more can follow that would complete a secret, so the rest is rewritten whole.
  return out.Write(filter.Apply(pending));
}

class LogsDescriptor : public AggregationDescriptor {
 public:
  LogsDescriptor(std::string source, std::string target_name, bool scrub,
                 std::vector<std::string> secrets, std::string salt)
      : source_(std::move(source)),
        target_name_(std::move(target_name)),
        scrub_(scrub),
        secrets_(std::move(secrets)),
        salt_(std::move(salt)) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                     const log::Logger& errors) override {
    // A failed copy is logged and success returned; otherwise one unreadable log would cancel the
    // whole bundle.
    if (auto st = Copy(dir); !st) {
      errors.Errorfc(ctx, "Failed writing '%s' log for support bundle id '%s'; error: %+v",
                     target_name_, bundle.id, st.error());
    }
    return OkStatus();
  }

 private:
  Status Copy(const std::string& dir) {
    // Each copy has its own Filter, so tasks running in parallel share no pseudonym memory.
    Filter filter(scrub_, secrets_, salt_);
    // A ".gz" file is unpacked and packed again only when its text must be rewritten; otherwise
    // its compressed bytes are copied directly.
    const bool gzip = filter.Active() && source_.ends_with(".gz");
    // The source is opened before the target is created, so a file that cannot be opened leaves no
    // empty target behind.
    auto in = Source::Open(source_, gzip);
    if (!in) return std::unexpected(in.error());
    const std::string target = dir + "/" + target_name_;
    auto fd = internal::CreateFile(target);
    if (!fd) return std::unexpected(fd.error());
    if (gzip) {
      // Checked while no Target owns the descriptor yet, which is why this path closes it by hand.
      if (auto checked = IsGzipFile(source_); !checked) {
        ::close(*fd);
        return checked;
      }
    }
    Target out(*fd, target, gzip);
    Status copied = !filter.Active()     ? CopyBytes(**in, out)
                    : filter.Scrubbing() ? CopyLines(**in, out, filter)
                                         : CopyRedacted(**in, out, filter);
    // Closed explicitly, since packed output may still fail to be written here. An error from the
    // copy takes precedence.
    auto closed = out.Close();
    if (!copied) return copied;
    return closed;
  }

  std::string source_;
  std::string target_name_;
  bool scrub_;
  std::vector<std::string> secrets_;
  std::string salt_;
};

// A link found in the logs folder: nothing is copied through it, and the
// bundle's log says which it was.
class SkippedLinkDescriptor : public AggregationDescriptor {
 public:
  explicit SkippedLinkDescriptor(std::string path) : path_(std::move(path)) {}
  Status WriteToFile(const Context& ctx, const std::string&, const Bundle& bundle,
                     const log::Logger& errors) override {
    errors.Warningfc(ctx, "Skipping link %q in the logs folder for support bundle id '%s'", path_,
                     bundle.id);
    return OkStatus();
  }

 private:
  std::string path_;
};

class LogsPart : public PartAggregator {
 public:
  explicit LogsPart(LogsSelection selection) : s_(std::move(selection)) {}

  Result<std::vector<DescriptorPtr>> Descriptors() override {
    std::vector<Candidate> found;
    if (auto st = Select(s_.logs_dir, "", found); !st) return std::unexpected(st.error());
    // The tree is flattened: files of the logs folder itself keep their
    // names, a later file of a name already taken is kept under its
    // relative path.
    std::set<std::string> names;
    // Reserves the top-level names first, because a subfolder's files can come earlier in the
    // list. With "a/x.log" and "x.log", the nested one becomes "a_x.log".
    for (auto& c : found) {
      if (c.rel.empty() && !c.link) names.insert(c.name);
    }
    std::vector<DescriptorPtr> out;
    for (auto& c : found) {
      if (c.link) {
        out.push_back(std::make_shared<SkippedLinkDescriptor>(c.path));
        continue;
      }
      std::string target = c.name;
      // Top-level files skip the insert: their names are already in the set and would look taken.
      if (!c.rel.empty() && !names.insert(target).second) {
        target = c.rel + c.name;
        std::replace(target.begin(), target.end(), '/', '_');
        const std::string base = target;
        // If "a_x.log" is taken as well, "2_a_x.log" is tried, then "3_a_x.log". The insert in the
        // condition also reserves the name that ends the loop.
        for (int n = 2; !names.insert(target).second; ++n) target = std::to_string(n) + "_" + base;
      }
      out.push_back(std::make_shared<LogsDescriptor>(c.path, target, s_.scrub_ips, s_.secrets,
                                                     s_.scrub_salt));
    }
    return out;
  }
  std::string DirName() const override { return "logs"; }

 private:
  // For "a/b/x.log" below the logs folder, rel is "a/b/" and name is "x.log". rel is empty for the
  // folder's own files and otherwise ends in a slash.
  struct Candidate {
    std::string path;
    std::string rel;
    std::string name;
    bool link = false;  // skipped, with a warning
  };

  Status Select(const std::string& dir, const std::string& rel, std::vector<Candidate>& out) {
    std::error_code ec;
    std::vector<std::string> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(Errorf("open %s: %s", dir, ec.message()));
    // Directory order is unspecified; sorting makes it repeatable which of several equal names
    // keeps its plain form.
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
      const std::string path = dir + "/" + name;
      // Links are never followed, to a file or to a folder: what they
      // point at may be anything of the host.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(Errorf("error getting file info of %q: %w", name,
                                      Errorf("lstat %s: %s", path, std::strerror(errno))));
      }
      if (S_ISLNK(st.st_mode)) {
        // Named as the folder or the file it stands for would be taken.
        struct stat target {};
        // stat follows the link only to learn whether it leads to a folder; nothing is opened. A
        // dangling link counts as a file.
        const bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        // The name filter applies to files alone, so a link to a folder is reported whatever its
        // name, just as real folders are entered without asking the filter.
        if (folder || !s_.filter || s_.filter(name)) out.push_back({path, rel, name, true});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto r = Select(path, rel + name + "/", out); !r) return r;
        continue;
      }
      if (s_.filter && !s_.filter(name)) continue;
      // Only regular files: reading a pipe or a device would never end.
      if (!S_ISREG(st.st_mode)) continue;
      const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      // Both ends of the time range are included.
      if (mtime < s_.start || mtime > s_.end) continue;
      out.push_back({path, rel, name});
    }
    return OkStatus();
  }

  LogsSelection s_;
};

}  // namespace

Status CheckScrubSalt(std::string_view salt) {
  // The salt is hashed as text, so the same digits in lower case would yield different pseudonyms;
  // only the upper-case spelling passes.
  const bool ok = salt.size() == 16 && std::all_of(salt.begin(), salt.end(), [](char c) {
                    return IsDigit(c) || (c >= 'A' && c <= 'F');
                  });
  if (!ok) {
    return std::unexpected(Error("the scrub salt must be 16 upper-case hexadecimal characters"));
  }
  return OkStatus();
}

// Gives the pseudonym that a scrubbed log shows for this address under the same salt. The address
// must be spelled as in the log, since the text itself is hashed.
std::string ScrubbedValue(std::string_view address, std::string_view salt) {
  Memory memory;
  return Pseudonym(address, salt, memory);
}

// The memory lasts for one call, yet separate calls agree on an address because its pseudonym
// follows from text and salt alone.
std::string ScrubIpFromLogLine(std::string_view line, std::string_view salt) {
  Memory memory;
  return Scrub(line, salt, memory);
}

namespace internal {
PartPtr NewLogsPart(LogsSelection selection) {
  return std::make_shared<LogsPart>(std::move(selection));
}
}  // namespace internal

}  // namespace vantora::supportbundle
