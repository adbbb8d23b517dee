#include "internal/app/application/bootstrap.h"

namespace vantora::application {

Result<std::unique_ptr<Application>> Bootstrap(const Context&, home::ZorvexServiceHomePtr,
                                               log::LoggerPtr) {
  // The application framework lands in its own change; until then the
  // command must not pretend to serve.
  return std::unexpected(Error("the application framework is not part of this build yet"));
}

}  // namespace vantora::application
