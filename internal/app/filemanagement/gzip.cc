/*
 * Compresses one descriptor into another, choosing the method by how much input there is. GzipCopy
 * first reads up to one byte past the limit; if the input ends within the limit, CompressWhole
 * handles it in one call, otherwise CompressStream compresses the bytes already read and then the
 * rest of the descriptor. Both write through WriteAll, and failed system calls are reported from
 * errno.
 */
#include "internal/app/filemanagement/gzip.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"

namespace vantora::filemanagement {
namespace {

constexpr int kDefaultLevel = 6;
constexpr std::size_t kStreamChunk = 256 << 10;

// Reads errno, so call it before anything else can change that value.
Error SystemError(const char* step) { return Errorf("%s: %s", step, std::strerror(errno)); }

// Reads until `want` bytes are in or the input ends; returns the count.
Result<std::size_t> ReadFull(int fd, unsigned char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status WriteAll(int fd, const unsigned char* buf, std::size_t len) {
  // The outer WriteAll returns its error code, which is put into errno because SystemError takes
  // the text from there.
  if (const int err = vantora::WriteAll(fd, {reinterpret_cast<const char*>(buf), len}); err != 0) {
    errno = err;
    return std::unexpected(SystemError("write"));
  }
  return OkStatus();
}

Status CompressWhole(const unsigned char* data, std::size_t len, int out_fd) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  if (!compressor) return std::unexpected(Error("compress: out of memory"));
  // Sized for the worst case at this length, so one compress call is enough and a result of 0 is
  // treated as an error.
  std::vector<unsigned char> out(libdeflate_gzip_compress_bound(compressor.get(), len));
  const std::size_t n =
      libdeflate_gzip_compress(compressor.get(), data, len, out.data(), out.size());
  if (n == 0) return std::unexpected(Error("compress: output does not fit its bound"));
  return WriteAll(out_fd, out.data(), n);
}

// Streams through zlib; `head` holds what was read before the switch.
Status CompressStream(const std::vector<unsigned char>& head, int in_fd, int out_fd,
                      const std::function<bool()>& stopped) {
  z_stream zs{};
  // 16 + window bits: a gzip wrapper with time 0 and no name.
  if (deflateInit2(&zs, kDefaultLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected(Error("compress: cannot start the gzip stream"));
  }
  // Created only after deflateInit2 succeeded; it frees the zlib state on every return below,
  // including errors and cancellation.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  std::vector<unsigned char> in(kStreamChunk);
  std::vector<unsigned char> out(kStreamChunk);
  auto pump = [&](const unsigned char* data, std::size_t len, int flush) -> Status {
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(len);
    // A full output buffer may mean that zlib holds more, so the loop runs until space is left
    // over. If the output ended exactly at the buffer's end, the extra call can return
    // Z_BUF_ERROR, which is harmless; hence only Z_STREAM_ERROR fails.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected(Error("compress: stream error"));
      if (auto w = WriteAll(out_fd, out.data(), out.size() - zs.avail_out); !w) return w;
    } while (zs.avail_out == 0);
    return OkStatus();
  };
  for (std::size_t off = 0; off < head.size(); off += kStreamChunk) {
    const std::size_t len = std::min(kStreamChunk, head.size() - off);
    if (auto s = pump(head.data() + off, len, Z_NO_FLUSH); !s) return s;
  }
  while (true) {
    // Asked before each read that follows the head. On cancellation, the bytes already written
    // stay in out_fd.
    if (stopped && stopped()) return std::unexpected(Error("compress: stopped", kCanceled));
    auto n = ReadFull(in_fd, in.data(), in.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto s = pump(in.data(), *n, Z_NO_FLUSH); !s) return s;
  }
  // Z_FINISH flushes what zlib still buffers and adds the gzip trailer; without it the output
  // would be truncated.
  return pump(nullptr, 0, Z_FINISH);
}

}  // namespace

Status GzipCopy(int in_fd, int out_fd, const std::function<bool()>& stopped) {
  // One byte more than the limit tells a small input from a large one. The
  // size is only a hint: the file may grow while it is read.
  const std::size_t limit = kWholeBufferGzipLimit + 1;
  std::size_t capacity = limit;
  struct stat st;
  if (::fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) < kWholeBufferGzipLimit) {
    // The extra byte lets one pass detect the end: a 1000-byte file gets a buffer of 1001, and
    // reading only 1000 shows that it is complete. Pipes and large files keep the full limit.
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::vector<unsigned char> head(capacity);
  auto n = ReadFull(in_fd, head.data(), capacity);
  if (!n) return std::unexpected(n.error());
  std::size_t got = *n;
  // A filled buffer means the file outgrew its reported size, so reading goes on up to the limit,
  // keeping the bytes already there.
  if (got == capacity && capacity < limit) {
    head.resize(limit);
    auto more = ReadFull(in_fd, head.data() + got, limit - got);
    if (!more) return std::unexpected(more.error());
    got += *more;
  }
  // The buffer may be larger than the data, so the count is passed separately.
  if (got <= kWholeBufferGzipLimit) return CompressWhole(head.data(), got, out_fd);
  head.resize(got);
  return CompressStream(head, in_fd, out_fd, stopped);
}

}  // namespace vantora::filemanagement
