/*
 * Compresses bytes to gzip along two paths. GzipWriter feeds zlib piece by piece and hands each
 * filled buffer to its sink; Gzip and CompressStream are built on it. CompressWhole and
 * AppendGzipMember give libdeflate one complete buffer instead. GzipCopy reads the start of its
 * input and picks the path by how much arrived. Errors travel as Status values, and the writer
 * keeps its first one and repeats it.
 */
#include "commons/pkg/utils/ziputil/gzip.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"

namespace vantora::ziputil {
namespace {

constexpr int kDefaultLevel = 6;
constexpr std::size_t kStreamChunk = 256 << 10;
// zlib counts in unsigned int; larger inputs go in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;

// Reads errno when called, so nothing that may change errno can run between the failed step and
// this call.
Error SystemError(const char* step) { return Errorf("%s: %s", step, std::strerror(errno)); }

// Reads until `want` bytes are in or the input ends; returns the count.
Result<std::size_t> ReadFull(int fd, unsigned char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read"));
    }
    // A read of 0 bytes is the end of the input. Short reads, as a pipe gives, just go round
    // again, so a count below `want` means the end was reached.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status WriteAll(int fd, std::string_view data) {
  // The qualified name matters: a plain WriteAll would find this function again. The shared helper
  // returns an errno value, which goes back into errno for SystemError to read.
  if (const int err = vantora::WriteAll(fd, data); err != 0) {
    errno = err;
    return std::unexpected(SystemError("write"));
  }
  return OkStatus();
}

Status CompressWhole(const unsigned char* data, std::size_t len, int out_fd) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  if (!compressor) return std::unexpected(Error("compress: out of memory"));
  // The bound is the worst case for `len` bytes, so incompressible input fits too. A `len` of 0
  // still yields a complete, empty member.
  std::vector<unsigned char> out(libdeflate_gzip_compress_bound(compressor.get(), len));
  const std::size_t n =
      libdeflate_gzip_compress(compressor.get(), data, len, out.data(), out.size());
  if (n == 0) return std::unexpected(Error("compress: output does not fit its bound"));
  return WriteAll(out_fd, {reinterpret_cast<const char*>(out.data()), n});
}

// Streams through the writer; `head` holds what was read before the switch.
Status CompressStream(const std::vector<unsigned char>& head, int in_fd, int out_fd,
                      const std::function<bool()>& stopped) {
  GzipWriter gz([out_fd](std::string_view bytes) { return WriteAll(out_fd, bytes); });
  const auto* head_text = reinterpret_cast<const char*>(head.data());
  // A head of 8 MiB + 1 byte goes in as 32 chunks of 256 KiB and one of a single byte. `stopped`
  // is first asked after the head is in.
  for (std::size_t off = 0; off < head.size(); off += kStreamChunk) {
    const std::size_t len = std::min(kStreamChunk, head.size() - off);
    if (auto s = gz.Write({head_text + off, len}); !s) return s;
  }
  std::vector<unsigned char> in(kStreamChunk);
  while (true) {
    if (stopped && stopped()) return std::unexpected(Error("compress: stopped", kCanceled));
    auto n = ReadFull(in_fd, in.data(), in.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto s = gz.Write({reinterpret_cast<const char*>(in.data()), *n}); !s) return s;
  }
  return gz.Close();
}

}  // namespace

// Kept on the heap at a fixed address, since zlib's internal state points back to its z_stream.
// `started` is set only when deflateInit2 succeeds, so the destructor never ends a stream that was
// not set up.
struct GzipWriter::Stream {
  z_stream z{};
  bool started = false;
  bool finished = false;
  std::optional<Error> failure;  // the first, which ends the stream
  std::vector<unsigned char> out = std::vector<unsigned char>(kStreamChunk);
  ~Stream() {
    if (started) deflateEnd(&z);
  }
};

// A constructor has no Status to return, so a failed start is left in `started` and reported by
// the first Pump.
GzipWriter::GzipWriter(Sink sink) : sink_(std::move(sink)), stream_(std::make_unique<Stream>()) {
  // 16 + window bits: a gzip wrapper with time 0 and no name.
  stream_->started = deflateInit2(&stream_->z, kDefaultLevel, Z_DEFLATED, 16 + MAX_WBITS, 8,
                                  Z_DEFAULT_STRATEGY) == Z_OK;
}

// Defined here because unique_ptr needs the complete Stream to delete it, and the header only
// declares that type.
GzipWriter::~GzipWriter() = default;

Status GzipWriter::Pump(std::string_view data, int flush) {
  if (!stream_->started) return std::unexpected(Error("compress: cannot start the gzip stream"));
  if (stream_->failure) return std::unexpected(*stream_->failure);
  if (stream_->finished) return std::unexpected(Error("compress: write after close"));
  z_stream& z = stream_->z;
  // The body runs at least once, so Close can pass empty data and still reach deflate with
  // Z_FINISH.
  do {
    const std::size_t piece = std::min(data.size(), kMaxPiece);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(piece);
    data.remove_prefix(piece);
    // Only the last piece carries the caller's flush. For 2.5 GiB the pieces are 1, 1 and 0.5 GiB,
    // and finishing at the first would end the member early.
    const int piece_flush = data.empty() ? flush : Z_NO_FLUSH;
    // A completely filled output buffer may mean zlib holds more, so deflate runs again until it
    // leaves room.
    do {
      z.next_out = stream_->out.data();
      z.avail_out = static_cast<uInt>(stream_->out.size());
      // Z_BUF_ERROR is let through: it only says there was nothing to do, as when the previous
      // round filled the buffer exactly.
      if (deflate(&z, piece_flush) == Z_STREAM_ERROR) {
        stream_->failure = Error("compress: stream error");
        return std::unexpected(*stream_->failure);
      }
      const std::size_t made = stream_->out.size() - z.avail_out;
      // In a do-while, `continue` jumps to the condition. With nothing made the buffer is still
      // empty, so the loop ends and the sink is not called with no bytes.
      if (made == 0) continue;
      if (auto s = sink_({reinterpret_cast<const char*>(stream_->out.data()), made}); !s) {
        stream_->failure = s.error();
        return s;
      }
    } while (z.avail_out == 0);
  } while (!data.empty());
  return OkStatus();
}

Status GzipWriter::Write(std::string_view data) {
  // Returns before Pump looks at the state, so an empty write succeeds even after Close or a
  // failure.
  if (data.empty()) return OkStatus();
  return Pump(data, Z_NO_FLUSH);
}

Status GzipWriter::Close() {
  // A second Close does nothing. After a failure `finished` stays false, so Close goes to Pump
  // again and returns the stored error.
  if (stream_->finished) return OkStatus();
  auto s = Pump({}, Z_FINISH);
  if (s) stream_->finished = true;
  return s;
}

std::string Gzip(std::string_view data) {
  std::string out;
  GzipWriter gz([&out](std::string_view bytes) {
    out.append(bytes);
    return OkStatus();
  });
  (void)gz.Write(data);
  (void)gz.Close();
  return out;
}

void AppendGzipMember(std::string_view data, std::string& out) {
  // One compressor per thread, kept: making one costs more than a small
  // block's compression.
  thread_local std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>
      compressor(libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  // There is no Status to carry the failure, so it is thrown like any failed allocation.
  if (!compressor) throw std::bad_alloc();
  // The member starts here and the callback returns the full new length: 4 bytes kept and a
  // 30-byte member give 34.
  const std::size_t at = out.size();
  // Not cleared first: the compressor writes what is kept.
  out.resize_and_overwrite(at + libdeflate_gzip_compress_bound(compressor.get(), data.size()),
                           [&](char* buf, std::size_t size) {
                             // The bound always holds the member.
                             return at + libdeflate_gzip_compress(compressor.get(), data.data(),
                                                                  data.size(), buf + at, size - at);
                           });
}

Status GzipCopy(int in_fd, int out_fd, const std::function<bool()>& stopped) {
  // One byte more than the limit tells a small input from a large one. The
  // size is only a hint: the file may grow while it is read.
  const std::size_t limit = kWholeBufferGzipLimit + 1;
  std::size_t capacity = limit;
  struct stat st;
  if (::fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) < kWholeBufferGzipLimit) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::vector<unsigned char> head(capacity);
  auto n = ReadFull(in_fd, head.data(), capacity);
  if (!n) return std::unexpected(n.error());
  std::size_t got = *n;
  // A full buffer means the file outgrew its size hint. A file of 100 bytes gets a buffer of 101;
  // if all 101 fill, reading goes on up to the limit before the path is chosen.
  if (got == capacity && capacity < limit) {
    head.resize(limit);
    auto more = ReadFull(in_fd, head.data() + got, limit - got);
    if (!more) return std::unexpected(more.error());
    got += *more;
  }
  if (got <= kWholeBufferGzipLimit) return CompressWhole(head.data(), got, out_fd);
  // Reading stops at `limit`, so `got` is exactly kWholeBufferGzipLimit + 1 here and the rest is
  // still unread in `in_fd`.
  head.resize(got);
  return CompressStream(head, in_fd, out_fd, stopped);
}

}  // namespace vantora::ziputil
