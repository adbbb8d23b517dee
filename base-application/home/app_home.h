// The application home: the service home as the framework's components see
// it, with the folders an application needs made sure of at start.
#ifndef VANTORA_BASE_APPLICATION_HOME_APP_HOME_H_
#define VANTORA_BASE_APPLICATION_HOME_APP_HOME_H_

#include <memory>

#include "commons/pkg/sysenv/home/home.h"

namespace vantora::baseapp::home {

// The same folders as the service home it wraps.
class AppHome : public vantora::home::ZorvexServiceHome {};

using AppHomePtr = std::shared_ptr<const AppHome>;

// Wraps the service home and ensures, in this order, its backup, bootstrap,
// data, etc, log and work folders. A folder that cannot be made raises
// vantora::Panic "failed to ensure directory '<path>' exists: <cause>".
AppHomePtr NewAppHome(vantora::home::ZorvexServiceHomePtr service_home);

}  // namespace vantora::baseapp::home

#endif  // VANTORA_BASE_APPLICATION_HOME_APP_HOME_H_
