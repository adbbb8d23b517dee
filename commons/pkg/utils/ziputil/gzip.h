// The one gzip writer: a single gzip member at the default level, with no
// file name and no time in its header, so that the same input always gives
// the same bytes.
#ifndef VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_GZIP_H_
#define VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_GZIP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::ziputil {

// Compresses what it is given in order and hands the gzip bytes to `sink` as
// they come; the first error of the sink or of the compressor is returned and
// ends the stream.
class GzipWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit GzipWriter(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status Write(std::string_view data);
  // Ends the member; nothing may be written after it.
  Status Close();

 private:
  struct Stream;
  Status Pump(std::string_view data, int flush);

  Sink sink_;
  std::unique_ptr<Stream> stream_;
};

// A whole input in memory.
std::string Gzip(std::string_view data);

// The whole input as one gzip member at the default level, appended to
// `out`: several times faster than Gzip, though not the same bytes. Members
// appended one after the other make one gzip file of their inputs in order.
void AppendGzipMember(std::string_view data, std::string& out);

// Inputs up to this size are compressed whole, which is several times faster;
// larger ones are streamed in bounded memory.
inline constexpr std::size_t kWholeBufferGzipLimit = 8 << 20;

// Reads `in_fd` to its end and writes its gzip form to `out_fd`. The error
// names the failed step (read, write or compress). `stopped`, when given, is
// asked between chunks; once it says so the copy ends with kCanceled.
Status GzipCopy(int in_fd, int out_fd, const std::function<bool()>& stopped = {});

}  // namespace vantora::ziputil

#endif  // VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_GZIP_H_
