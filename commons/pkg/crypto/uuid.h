// Random identifiers in the UUID text form.
#ifndef VANTORA_COMMONS_PKG_CRYPTO_UUID_H_
#define VANTORA_COMMONS_PKG_CRYPTO_UUID_H_

#include <string>

namespace vantora::crypto {

// A random (version 4) UUID as 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_UUID_H_
