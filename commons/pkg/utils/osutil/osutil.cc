#include "commons/pkg/utils/osutil/osutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/fileutil/path.h"

namespace vantora::osutil {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? kNotExist : kGenericError);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (const int err = vantora::WriteAll(fd, data); err != 0) {
    return std::unexpected(SysError("write", path, err));
  }
  return OkStatus();
}

}  // namespace

AtomicWriteFileHelper::AtomicWriteFileHelper(std::shared_ptr<const log::Logger> logger)
    : logger_(logger ? std::move(logger) : log::NilLogger()) {}

Status AtomicWriteFileHelper::WriteFile(const Context& ctx, const std::string& path,
                                        std::string_view data, mode_t permission) const {
  const std::string prefix = Format("failed performing atomic write to file: '%s'", path);

  std::string temp;
  int fd = -1;
  {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = fileutil::DirOf(path) + "/tmp-atomic-write" + std::to_string(rng() % 10000000000ULL);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      return std::unexpected(Errorf("%s; failed creating temp file 'tmp-atomic-write'; error: %+v",
                                    prefix, SysError("open", temp, errno)));
    }
  }
  logger_->Tracefc(ctx, "Created temp file: %s", temp);

  bool renamed = false;
  auto close_quietly = [&] {
    if (fd < 0) return;
    if (::close(fd) != 0) {
      logger_->Tracefc(ctx, "Failed closing file: %s error: %+v", temp,
                       SysError("close", temp, errno));
    }
    fd = -1;
  };
  // Whatever happens below, the temporary file is closed and removed.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    close_quietly();
    if (renamed) return;
    logger_->Tracefc(ctx, "Deleting file: %s if exists", temp);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      logger_->Tracefc(ctx, "Failed removing file: %s error: %+v", temp,
                       SysError("remove", temp, errno));
    }
  }};

  if (auto st = WriteAll(fd, data, temp); !st) {
    return std::unexpected(
        Errorf("%s; failed writing to temp file '%s'; error: %+v", prefix, temp, st.error()));
  }
  // On disk before the rename makes it the file: a crash must not leave the
  // target empty.
  if (::fsync(fd) != 0) {
    return std::unexpected(Errorf("%s; failed syncing temp file '%s'; error: %+v", prefix, temp,
                                  SysError("sync", temp, errno)));
  }
  close_quietly();

  logger_->Tracefc(ctx, "Renaming file '%s' to '%s'", temp, path);
  std::optional<Error> move_error;
  if (::rename(temp.c_str(), path.c_str()) == 0) {
    renamed = true;
    if (::chmod(path.c_str(), permission) != 0) {
      logger_->Errorfc(ctx, "Failed changing file '%s' mode to '%s': %v", path,
                       ModeString(permission), SysError("chmod", path, errno));
    }
  } else {
    logger_->Tracefc(ctx,
                     "Failed performing cross-device rename '%s' to '%s', falling back to "
                     "copy/delete instead",
                     temp, path);
    // Copy in place: an existing target keeps its own permission bits.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permission);
    if (out < 0) {
      move_error = SysError("open", path, errno);
    } else {
      auto st = WriteAll(out, data, path);
      if (::close(out) != 0 && st) st = std::unexpected(SysError("close", path, errno));
      if (!st) move_error = st.error();
    }
  }
  if (move_error) {
    return std::unexpected(Errorf("%s; failed renaming file '%s' to '%s'. error: %+v", prefix, temp,
                                  path, *move_error));
  }
  logger_->Tracefc(ctx, "Successfully performed atomic write to file: %s", path);
  return OkStatus();
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::string ModeString(mode_t mode) {
  std::string s = S_ISDIR(mode) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Without O_NONBLOCK the open of a pipe waits for a writer that may never
  // come; what is not a regular file is refused below before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", path, errno));
  // Reading a folder gives no bytes and no error, which would pass for an
  // empty file.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(Error(Format("read %s: is a directory", path), kIsADirectory));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error(Format("read %s: not a regular file", path), kNotRegularFile));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(
          Error(Format("read %s: file is larger than %d bytes", path, max_bytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vantora::osutil
