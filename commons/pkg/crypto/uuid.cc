/*
 * Draws a random UUID with libuuid; 37 bytes hold 36 characters and NUL.
 */
#include "commons/pkg/crypto/uuid.h"

#include <uuid/uuid.h>

namespace vantora::crypto {

std::string NewUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace vantora::crypto
