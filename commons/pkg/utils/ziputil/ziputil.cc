/*
 * Walks a folder depth first and writes each file into a ZIP archive as it is met. ZipDir settles
 * the target and opens it, AddDir recurses over sorted entries, and ZipWriter compresses each file
 * and remembers what the central directory needs. Finish writes that directory last and closes the
 * file. Each local header goes out with zero sizes and is patched after its content, so the target
 * must be seekable. A failed entry is cut off again, so the archive can still be finished with the
 * entries before it.
 */
#include "commons/pkg/utils/ziputil/ziputil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"

namespace vantora::ziputil {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBufferSize = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;
// The largest value a 32-bit ZIP field holds. The archive is written without Zip64 records, so
// sizes and offsets must fit in these fields.
constexpr std::uint64_t kMaxZip32 = 0xFFFFFFFFull;
constexpr std::size_t kMaxEntries = 0xFFFF;
// Unix as creator, format version 2.0 (Deflate).
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlagUtf8 = 0x800;
constexpr std::uint16_t kMethodDeflate = 8;

Error Errno(std::string_view op, const std::string& path) {
  return Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// ZIP stores numbers low byte first: 0x0800 becomes the bytes 00 08, whatever the byte order of
// the machine.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// What Finish needs to describe one entry. WriteEntry fills it and adds it to the list only once
// the entry is completely written.
struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::uint32_t offset = 0;
  std::uint32_t external_attrs = 0;
};

// The archive file: a small write buffer over the descriptor, the offset of
// everything written, and the central directory gathered so far.
class ZipWriter {
 public:
  // Takes ownership of `fd`. The destructor closes it only if Finish has not done so.
  ZipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ZipWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status AddFile(const std::string& name, const std::string& source) {
    if (entries_.size() >= kMaxEntries) {
      return std::unexpected(Errorf("too many entries: at most %d are supported", kMaxEntries));
    }
    // `offset_` also counts buffered bytes, so this is the place of the entry's header in the
    // finished file.
    const std::uint64_t start = offset_;
    auto added = WriteEntry(name, source, start);
    if (!added) {
      // Drop the half-written entry, so what was added before stays readable.
      if (auto flushed = Flush(); flushed && ::ftruncate(fd_, static_cast<off_t>(start)) == 0 &&
                                  ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) >= 0) {
        // Flushing first empties the buffer, so no bytes of the dropped entry can land after the
        // cut. The seek is needed because ftruncate leaves the file position past the new end, and
        // the next write would leave a gap.
        offset_ = start;
      }
      return added;
    }
    return OkStatus();
  }

  // Writes one 46-byte record plus the name for each entry, then the 22-byte end record that tells
  // readers where the directory starts. No entry may be added afterwards, since the descriptor is
  // closed.
  Status Finish() {
    const std::uint64_t cd_start = offset_;
    for (const CentralEntry& e : entries_) {
      std::string h;
      Put32(h, 0x02014b50);
      Put16(h, kVersionMadeBy);
      Put16(h, kVersionNeeded);
      Put16(h, e.flags);
      Put16(h, kMethodDeflate);
      Put16(h, 0);  // time
      Put16(h, 0);  // date
      Put32(h, e.crc);
      Put32(h, e.compressed);
      Put32(h, e.uncompressed);
      Put16(h, static_cast<std::uint16_t>(e.name.size()));
      Put16(h, 0);  // extra
      Put16(h, 0);  // comment
      Put16(h, 0);  // disk
      Put16(h, 0);  // internal attributes
      Put32(h, e.external_attrs);
      Put32(h, e.offset);
      h += e.name;
      if (auto st = Write(h); !st) return st;
    }
    // Taken before the end record is written, which is not part of the directory's size.
    const std::uint64_t cd_size = offset_ - cd_start;
    if (cd_start > kMaxZip32 || cd_size > kMaxZip32) {
      return std::unexpected(Error("archive of 4 GiB or more is not supported"));
    }
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, static_cast<std::uint16_t>(entries_.size()));
    Put16(end, static_cast<std::uint16_t>(entries_.size()));
    Put32(end, static_cast<std::uint32_t>(cd_size));
    Put32(end, static_cast<std::uint32_t>(cd_start));
    Put16(end, 0);
    if (auto st = Write(end); !st) return st;
    if (auto st = Flush(); !st) return st;
    const int fd = fd_;
    // Cleared before close, so the destructor does not close the same number again even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(Errno("close", path_));
    return OkStatus();
  }

 private:
  Status WriteEntry(const std::string& name, const std::string& source, std::uint64_t start) {
    // Guards the cast of `start` to 32 bits below: an entry may begin only where its offset can be
    // stored.
    if (start > kMaxZip32) {
      return std::unexpected(Error("archive of 4 GiB or more is not supported"));
    }
    struct stat st {};
    // stat follows links, so a link to a file is stored with the content and mode of its target,
    // while a link to a folder is refused by the next check. Checking before open also avoids
    // blocking on a named pipe.
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(Errno("stat", source));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("%s: not a regular file", source));
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(Errno("open", source));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};

    CentralEntry e;
    e.name = name;
    e.offset = static_cast<std::uint32_t>(start);
    // Unix attributes sit in the upper 16 bits. A regular file with mode 0640 has st_mode 0x81A0
    // and is stored as 0x81A00000.
    e.external_attrs = static_cast<std::uint32_t>(st.st_mode & (S_IFMT | 07777)) << 16;
    // Pure ASCII names read the same with or without the flag, so it is set only when some byte is
    // above 0x7F.
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      e.flags |= kFlagUtf8;
    }
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, kVersionNeeded);
    Put16(h, e.flags);
    Put16(h, kMethodDeflate);
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, 0);  // crc, sizes: patched once the content is written
    Put32(h, 0);
    Put32(h, 0);
    Put16(h, static_cast<std::uint16_t>(name.size()));
    Put16(h, 0);
    h += name;
    if (auto s = Write(h); !s) return s;

    z_stream z{};
    // Negative window bits ask for raw Deflate, as ZIP entries hold it: without the zlib header
    // and checksum, since the CRC is kept in the ZIP headers.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return std::unexpected(Error("deflate: cannot initialise"));
    }
    // Declared only after deflateInit2 succeeded, so every later return frees the zlib state
    // exactly once.
    struct Ender {
      z_stream* z;
      ~Ender() { deflateEnd(z); }
    } ender{&z};
    std::vector<unsigned char> in_buf(kReadChunk);
    std::vector<unsigned char> out_buf(kReadChunk);
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    bool eof = false;
    while (!eof) {
      const ssize_t n = ::read(in, in_buf.data(), in_buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errno("read", source));
      }
      // The pass that reads 0 bytes still runs the rest of the loop: the CRC stays as it was and
      // deflate gets Z_FINISH. An empty file thus takes one pass and gets a valid empty Deflate
      // stream.
      eof = n == 0;
      crc = crc32(crc, in_buf.data(), static_cast<uInt>(n));
      total_in += static_cast<std::uint64_t>(n);
      // 0xFFFFFFFF itself is refused too, since ZIP uses it to mark a Zip64 size. Below it the
      // casts to 32 bits lose nothing.
      if (total_in >= kMaxZip32) {
        return std::unexpected(Errorf("%s: files of 4 GiB or more are not supported", source));
      }
      z.next_in = in_buf.data();
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = out_buf.data();
        z.avail_out = static_cast<uInt>(out_buf.size());
        const int rc = deflate(&z, eof ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return std::unexpected(Error("deflate: stream error"));
        const std::size_t produced = out_buf.size() - z.avail_out;
        total_out += produced;
        if (auto s =
                Write(std::string_view(reinterpret_cast<const char*>(out_buf.data()), produced));
            !s) {
          return s;
        }
      } while (z.avail_out == 0);
    }
    // Checked apart from the input size because incompressible data grows slightly when deflated.
    if (total_out >= kMaxZip32) {
      return std::unexpected(Errorf("%s: files of 4 GiB or more are not supported", source));
    }
    e.crc = crc;
    e.compressed = static_cast<std::uint32_t>(total_out);
    e.uncompressed = static_cast<std::uint32_t>(total_in);
    // The header may still be in the buffer. Patching before it reaches the file would let the
    // later flush write the zeros over the patch. It also leaves the buffer empty between entries,
    // so a rollback never concerns bytes of an earlier entry.
    if (auto s = Flush(); !s) return s;
    std::string sizes;
    Put32(sizes, e.crc);
    Put32(sizes, e.compressed);
    Put32(sizes, e.uncompressed);
    // The CRC follows 14 bytes of header: a 4-byte signature and five 2-byte fields. pwrite leaves
    // the file position at the end, where the next entry goes.
    if (::pwrite(fd_, sizes.data(), sizes.size(), static_cast<off_t>(start + 14)) !=
        static_cast<ssize_t>(sizes.size())) {
      return std::unexpected(Errno("write", path_));
    }
    entries_.push_back(std::move(e));
    return OkStatus();
  }

  // Small pieces gather in the buffer and large ones bypass it. With 4000 bytes held, 200 more
  // flush first and are then kept; 5000 flush and go straight out. Flushing before the direct
  // write keeps the bytes in order.
  Status Write(std::string_view data) {
    offset_ += data.size();
    if (buf_.size() + data.size() > kWriteBufferSize) {
      if (auto st = Flush(); !st) return st;
      if (data.size() >= kWriteBufferSize) return WriteAll(data);
    }
    buf_.append(data);
    return OkStatus();
  }

  Status Flush() {
    auto st = WriteAll(buf_);
    // Cleared on failure as well, so a later flush does not send the same bytes twice.
    buf_.clear();
    return st;
  }

  Status WriteAll(std::string_view data) {
    if (const int err = vantora::WriteAll(fd_, data); err != 0) {
      errno = err;
      return std::unexpected(Errno("write", path_));
    }
    return OkStatus();
  }

  int fd_;
  std::string path_;
  std::string buf_;
  // The logical end of the archive, ahead of the descriptor's position by what `buf_` holds.
  std::uint64_t offset_ = 0;
  std::vector<CentralEntry> entries_;
};

// Entries of one folder in ascending byte order of their names.
Result<std::vector<fs::directory_entry>> SortedEntries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Errorf("open %s: %s", dir.string(), ec.message()));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop without
  // reaching its own check. Without this one a partial listing would pass as complete.
  if (ec) return std::unexpected(Errorf("readdir %s: %s", dir.string(), ec.message()));
  // The directory gives no fixed order, so sorting makes the entry order repeatable. Comparison is
  // by byte: "B" comes before "a", and "node10" before "node2".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return entries;
}

// Sorts level by level, not by full path: a folder "a" holding "x" beside a file "a.txt" gives
// "a/x" before "a.txt". Folders get no entry of their own, so empty ones leave no trace, and the
// first failure ends the walk.
Status AddDir(ZipWriter& zip, const fs::path& dir, const std::string& prefix) {
  auto entries = SortedEntries(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // A link to a folder is not walked: it is added as a file and fails.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (auto st = AddDir(zip, entry.path(), prefix + "/" + name); !st) return st;
      continue;
    }
    if (auto st = zip.AddFile(prefix + "/" + name, entry.path().string()); !st) return st;
  }
  return OkStatus();
}

}  // namespace

ZipOption WithTargetZipPath(std::string path) {
  return [path = std::move(path)](ZipSpec& spec) { spec.target_zip_path = path; };
}

ZipOption WithForceWrite() {
  return [](ZipSpec& spec) { spec.force_write = true; };
}

Status ZipDir(const Context&, const std::string& dir, const std::vector<ZipOption>& options) {
  fs::path folder = fs::path(dir).lexically_normal();
  // A trailing slash leaves an empty last component: "x/kqvt/" becomes "x/kqvt", so both the root
  // name and the default target come out right.
  if (folder.has_filename() == false) folder = folder.parent_path();
  ZipSpec spec;
  spec.root_name_in_zip = folder.filename().string();
  // Beside the folder, never inside it, where the walk would meet it.
  spec.target_zip_path = folder.string() + ".zip";
  // Options run after the defaults are set, so they override them, and a later option wins over an
  // earlier one.
  for (const auto& option : options) option(spec);

  std::error_code ec;
  // symlink_status does not follow links, so even a link that points nowhere counts as an existing
  // archive.
  if (!spec.force_write && fs::exists(fs::symlink_status(spec.target_zip_path, ec))) {
    return std::unexpected(Errorf("archive already exists: %s", spec.target_zip_path));
  }
  const int fd =
      ::open(spec.target_zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(Errorf("failed to create archive '%s'; error: %+v", spec.target_zip_path,
                                  Errno("open", spec.target_zip_path)));
  }
  // From here the writer owns the descriptor, and every return below leaves it closed.
  ZipWriter zip(fd, spec.target_zip_path);
  auto walked = AddDir(zip, folder, spec.root_name_in_zip);
  // What was added before a failure still makes a readable archive.
  auto finished = zip.Finish();
  // The walk's error is reported ahead of one from Finish, as it is the earlier failure.
  if (!walked) {
    return std::unexpected(Errorf("failed to populate archive '%s'; error: %+v",
                                  spec.target_zip_path, walked.error()));
  }
  if (!finished) {
    return std::unexpected(Errorf("failed to populate archive '%s'; error: %+v",
                                  spec.target_zip_path, finished.error()));
  }
  return OkStatus();
}

}  // namespace vantora::ziputil
