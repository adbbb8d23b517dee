// Error values returned through std::expected: a message, a kind and a cause.
#ifndef VANTORA_COMMONS_PKG_CORE_ERROR_H_
#define VANTORA_COMMONS_PKG_CORE_ERROR_H_

#include <any>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantora {

// A kind tags an error so that callers can test for it anywhere in a chain.
// Kinds are compared by identity: declare each one once, as an inline
// constexpr variable in the header of the module that owns it.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

inline constexpr ErrorKind kGenericError{"generic"};
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};
inline constexpr ErrorKind kNotExist{"not exist"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};

struct FormatSpec;

class Error {
 public:
  explicit Error(std::string message, const ErrorKind& kind = kGenericError);
  Error(std::string message, const ErrorKind& kind, Error cause);

  // The full text, as Go's Error() gives it.
  const std::string& Message() const { return impl_->message; }
  const ErrorKind& Kind() const { return *impl_->kind; }
  // The wrapped cause, or nullptr at the end of the chain.
  const Error* Cause() const { return impl_->cause.get(); }

  // True when this error or any of its causes has the kind.
  bool Is(const ErrorKind& kind) const;

  // Attaches a typed payload (a status code, a verification result...) that
  // callers find with As<T>() anywhere in the chain.
  template <typename T>
  Error WithPayload(T value) const {
    Error copy = *this;
    auto impl = std::make_shared<Impl>(*impl_);
    impl->payload = std::move(value);
    copy.impl_ = std::move(impl);
    return copy;
  }
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->impl_->payload)) return p;
    }
    return nullptr;
  }

  // Returns a copy whose own kind is replaced (the cause chain is kept).
  Error WithKind(const ErrorKind& kind) const;

  void FormatTo(std::string& out, const FormatSpec& spec) const;

 private:
  struct Impl {
    std::string message;
    const ErrorKind* kind = &kGenericError;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<const Impl> impl_;
};

// A value or an error. [[nodiscard]] so that a dropped error fails the build;
// where dropping one is intended, the call site says why and casts to void.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Go's errors.Is over an optional error: false for "no error".
inline bool ErrorIs(const std::optional<Error>& err, const ErrorKind& kind) {
  return err.has_value() && err->Is(kind);
}

// The message of a caught exception, for catch (...) blocks that turn it
// into an Error.
std::string ExceptionText(std::exception_ptr ep);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_ERROR_H_
