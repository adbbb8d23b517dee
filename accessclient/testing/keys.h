// The RSA key the Access client's token tests sign with.
#ifndef VANTORA_ACCESSCLIENT_TESTING_KEYS_H_
#define VANTORA_ACCESSCLIENT_TESTING_KEYS_H_

#include "commons/pkg/crypto/jws.h"

namespace vantora::accessclient::testing {

// Made once per test program: a 2048-bit key takes a while under the
// sanitizers, and no test needs one of its own.
inline const crypto::Key& SigningKey() {
  static const auto* key = new crypto::Key(crypto::Key::GenerateRsa(2048).value());
  return *key;
}

}  // namespace vantora::accessclient::testing

#endif  // VANTORA_ACCESSCLIENT_TESTING_KEYS_H_
