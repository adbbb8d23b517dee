/*
 * Turns a step's failed Status into a thrown exception, so the caller cannot go on without
 * catching it.
 */
#include "commons/pkg/utils/panicutil/panicutil.h"

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"

namespace vantora::panicutil {

void DoOrPanicWithMessage(std::string_view message, const std::function<Status()>& step) {
  if (auto st = step(); !st) throw Panic(Format("%s: %s", message, st.error()));
}

}  // namespace vantora::panicutil
