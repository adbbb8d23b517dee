/*
 * Builds errors around an Impl that is filled once and then held as const, so copies can share it;
 * a change of kind goes into a fresh Impl.
 */
#include "commons/pkg/core/error.h"

#include "commons/pkg/core/format.h"

namespace vantora {

Error::Error(std::string message, const ErrorKind& kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Only the address is kept, so the kind must outlive the error.
  impl->kind = &kind;
  impl_ = std::move(impl);
}

Error::Error(std::string message, const ErrorKind& kind, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = &kind;
  impl->cause = std::make_shared<const Error>(std::move(cause));
  impl_ = std::move(impl);
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->impl_->kind == &kind) return true;
  }
  return false;
}

Error Error::WithKind(const ErrorKind& kind) const {
  Error copy = *this;
  // The original still points at the old Impl, so the kind changes in a duplicate that carries
  // message, cause and payload over.
  auto impl = std::make_shared<Impl>(*impl_);
  impl->kind = &kind;
  copy.impl_ = std::move(impl);
  return copy;
}

void Error::FormatTo(std::string& out, const FormatSpec& spec) const {
  FormatString(out, spec, Message());
}

// `ep` must hold an exception: rethrowing a null one is undefined.
std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vantora
