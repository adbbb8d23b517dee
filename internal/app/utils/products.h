// The products a service of this kind runs beside, by the type of their
// services: read where the service id is resolved and where a tenant's
// product is named.
#ifndef VANTORA_INTERNAL_APP_UTILS_PRODUCTS_H_
#define VANTORA_INTERNAL_APP_UTILS_PRODUCTS_H_

#include <map>
#include <string>
#include <vector>

namespace vantora::app::utils {

// Service type id to product name.
const std::map<std::string, std::string>& ServiceToProductNameMap();
// Types of products a service of this kind attaches to, in search order.
const std::vector<std::string>& ParentServiceTypeList();
// Types of platform-wide services.
const std::vector<std::string>& PlatformServiceTypeList();

}  // namespace vantora::app::utils

#endif  // VANTORA_INTERNAL_APP_UTILS_PRODUCTS_H_
