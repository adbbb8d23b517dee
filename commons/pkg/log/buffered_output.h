// A log file written from memory: lines are taken into a buffer and written
// to the file by a task of the output's own, many lines per write, so that a
// writer never waits on the disk while the buffer has room.
#ifndef VANTORA_COMMONS_PKG_LOG_BUFFERED_OUTPUT_H_
#define VANTORA_COMMONS_PKG_LOG_BUFFERED_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/output.h"

namespace vantora::log {

struct BufferedOutputOptions {
  // Bytes that may wait in memory; beyond them a writer waits for the file.
  // A writer under a NoWaitScope waits only beyond twice as many.
  std::size_t capacity = 1024 * 1024;
  // Once a line has come, the task waits this long for more before it
  // writes, so that a busy log gets one write for many lines: the longest a
  // line stays in memory. Zero writes at once.
  std::chrono::milliseconds linger{2};
  // The largest write handed to the file (a line longer than this goes
  // alone), so that a size-rotated file is never asked to take a huge write.
  std::size_t max_write = 64 * 1024;
};

// Lines keep their order. A line the output refuses is lost, as with a
// direct write. Close, Rotate and Flush write what waits first.
class BufferedOutput : public RotatableOutput {
 public:
  // `out` is rotated by Rotate when it is a RotatableOutput.
  BufferedOutput(OutputPtr out, BufferedOutputOptions options = {});
  // Writes what waits and ends the task.
  ~BufferedOutput() override;
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  Status Write(std::string_view data) override;
  bool WritesWithoutWaiting() const override;
  Status Close() override;
  Status Rotate() override;
  const std::filesystem::path& Filename() const override;

  // Writes what waits, on the calling thread.
  Status Flush();
  // Writes what waits and ends the task; from then on every line is written
  // at once, on its writer's thread. Safe to call twice.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  TaskGroup task_;
};

// While one lives on a thread, buffered outputs take that thread's lines
// into a reserve as large again as their capacity when their buffer is full:
// for threads that must never wait (the HTTP front's event loops), which ask
// WritesWithoutWaiting before they take on work that writes a line. Only a
// writer that fills the reserve too waits, so memory stays bounded.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool outer_;
};

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_BUFFERED_OUTPUT_H_
