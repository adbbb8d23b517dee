#include "commons/pkg/log/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::log {
namespace {

// Writes to a standard stream's descriptor directly: one write(2) per line
// keeps lines whole across tasks and leaves nothing buffered at exit.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

  Status Write(std::string_view data) override {
    if (const int err = WriteAll(fd_, data); err != 0) {
      return std::unexpected(Error(std::strerror(err)));
    }
    return OkStatus();
  }

 private:
  int fd_;
};

}  // namespace

// Process-wide by nature: the console's file descriptors are the process's.
OutputPtr StdoutOutput() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDOUT_FILENO));
  return *out;
}

OutputPtr StderrOutput() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

LineLogger::LineLogger(OutputPtr out, std::string prefix, bool with_date_time,
                       std::shared_ptr<const Clock> clock)
    : out_(std::move(out)),
      prefix_(std::move(prefix)),
      with_date_time_(with_date_time),
      clock_(std::move(clock)) {}

void LineLogger::Print(std::string_view text) const {
  std::string line = prefix_;
  if (with_date_time_) {
    timeutil::AppendTime(line, clock_->Now(), timeutil::kLogLineStamp, timeutil::Zone::kLocal);
  }
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // A console copy that cannot be written is dropped: the file keeps the line.
  (void)out_->Write(line);
}

// Process-wide by nature: the console logger, one for the process's standard error.
std::shared_ptr<LineLogger> StandardLineLogger() {
  static auto* logger =
      new std::shared_ptr<LineLogger>(std::make_shared<LineLogger>(StderrOutput(), "", true));
  return *logger;
}

}  // namespace vantora::log
