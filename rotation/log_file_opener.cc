/*
 * Adapts the rotating Logger to the log package's file interface. The opener copies a file's
 * settings into Options and wraps a new Logger in a RotatingOutput, which forwards each call to
 * it. Writers made by one opener share its clock.
 */
#include "rotation/log_file_opener.h"

#include <utility>

#include "rotation/logger.h"

namespace vantora::rotation {
namespace {

class RotatingOutput : public log::RotatableOutput {
 public:
  explicit RotatingOutput(Options options) : logger_(std::move(options)) {}

  Status Write(std::string_view data) override {
    // The interface reports only success or failure, so the byte count is dropped and just the
    // error is passed on.
    auto written = logger_.Write(data);
    if (!written) return std::unexpected(written.error());
    return OkStatus();
  }
  Status Close() override { return logger_.Close(); }
  Status Rotate() override { return logger_.Rotate(); }
  const std::filesystem::path& Filename() const override { return logger_.options().filename; }

 private:
  Logger logger_;
};

}  // namespace

log::LogFileOpener RotatingFileOpener(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](const log::LogFileSettings& s) {
    Options o;
    o.filename = s.filename;
    o.max_size = s.max_size_mb;
    o.max_age = s.max_age_days;
    o.max_backups = s.max_backups;
    o.compress = s.compress;
    o.keep_last_decompressed = s.keep_last_decompressed;
    o.backup_dir = s.backup_dir;
    o.clock = clock;
    return std::make_shared<RotatingOutput>(std::move(o));
  };
}

}  // namespace vantora::rotation
