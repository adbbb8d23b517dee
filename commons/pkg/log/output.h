// Where finished log lines go: the standard streams, files, and the plain
// line logger that writes a prefix and the local time before each line.
#ifndef VANTORA_COMMONS_PKG_LOG_OUTPUT_H_
#define VANTORA_COMMONS_PKG_LOG_OUTPUT_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"

namespace vantora::log {

// A destination of finished lines. Each Write is handed on as one write, so
// that lines of concurrent writers never interleave.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view data) = 0;
  // Whether a line written now is taken without waiting on a disk, a pipe
  // or another thread: only outputs that buffer in memory can promise it.
  virtual bool WritesWithoutWaiting() const { return false; }
  // Releases the handle behind the output, where there is one; the next
  // write opens it again. The fatal path closes every output it can.
  virtual Status Close() { return OkStatus(); }
};

using OutputPtr = std::shared_ptr<Output>;

// A log file that can be rotated: what the periodic rotation needs of the
// rotating file writer.
class RotatableOutput : public Output {
 public:
  virtual Status Rotate() = 0;
  virtual const std::filesystem::path& Filename() const = 0;
};

OutputPtr StdoutOutput();
OutputPtr StderrOutput();

// Go's plain line logger: the prefix, then (when asked) the local date and
// time "2006/01/02 15:04:05 ", then the text, then a line feed unless the
// text already ends with one; one write per line.
class LineLogger {
 public:
  LineLogger(OutputPtr out, std::string prefix, bool with_date_time,
             std::shared_ptr<const Clock> clock = RealClock());

  void Print(std::string_view text) const;

 private:
  OutputPtr out_;
  std::string prefix_;
  bool with_date_time_;
  std::shared_ptr<const Clock> clock_;
};

// The process-wide plain line logger: standard error, date and time, no prefix.
std::shared_ptr<LineLogger> StandardLineLogger();

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_OUTPUT_H_
