// Run-or-abort for steps the process cannot go on without.
#ifndef VANTORA_COMMONS_PKG_UTILS_PANICUTIL_PANICUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_PANICUTIL_PANICUTIL_H_

#include <functional>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::panicutil {

// Runs `step`; when it fails, raises a vantora::Panic whose text is the
// message, ": " and the step's error text.
void DoOrPanicWithMessage(std::string_view message, const std::function<Status()>& step);

}  // namespace vantora::panicutil

#endif  // VANTORA_COMMONS_PKG_UTILS_PANICUTIL_PANICUTIL_H_
