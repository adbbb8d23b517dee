// The rotating writer as the logger factory's file maker.
#ifndef VANTORA_ROTATION_LOG_FILE_OPENER_H_
#define VANTORA_ROTATION_LOG_FILE_OPENER_H_

#include <memory>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/pkg/log/output.h"

namespace vantora::rotation {

// One rotating writer per live file, with the file's settings, backup names
// in UTC in the default layout, and `clock` for rotation and age.
log::LogFileOpener RotatingFileOpener(std::shared_ptr<const Clock> clock = RealClock());

}  // namespace vantora::rotation

#endif  // VANTORA_ROTATION_LOG_FILE_OPENER_H_
