// JSON Web Signatures in compact form (the JWTs of the platform) over
// OpenSSL's EVP interface.
//
// The verifier ties the algorithm named by a token to the kind of key it is
// checked with: HMAC algorithms only ever take a shared secret, RSA
// algorithms an RSA key, ECDSA algorithms an EC key on the curve that belongs
// to the algorithm, EdDSA an Ed25519 key. Any other pairing, and the
// algorithm "none", is a refused signature, never a fallback.
#ifndef VANTORA_COMMONS_PKG_CRYPTO_JWS_H_
#define VANTORA_COMMONS_PKG_CRYPTO_JWS_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/encoding.h"  // Base64UrlEncode, Base64UrlDecode

typedef struct evp_pkey_st EVP_PKEY;

namespace vantora::crypto {

// The token is not three base64url segments of which the first two are JSON
// objects, or its header names no algorithm.
inline constexpr ErrorKind kMalformedToken{"malformed token"};
// The header names an algorithm this layer does not know (or "none").
inline constexpr ErrorKind kUnsupportedAlgorithm{"unsupported algorithm"};
// The signature does not verify with the given key, or the key does not fit
// the algorithm the token names.
inline constexpr ErrorKind kInvalidSignature{"invalid signature"};
// A key that cannot be read, generated or written.
inline constexpr ErrorKind kBadKey{"bad key"};

enum class JwsAlgorithm {
  kHs256,
  kHs384,
  kHs512,
  kRs256,
  kRs384,
  kRs512,
  kPs256,
  kPs384,
  kPs512,
  kEs256,
  kEs384,
  kEs512,
  kEdDsa,
};

// The registered name ("HS256", "EdDSA", ...).
std::string_view JwsAlgorithmName(JwsAlgorithm alg);
// Exact, case-sensitive; "none" and unknown names give nothing.
std::optional<JwsAlgorithm> ParseJwsAlgorithm(std::string_view name);

enum class KeyType { kRsa, kRsaPss, kEc, kEd25519, kOther };

// An asymmetric key held by OpenSSL: a private key (which also verifies) or a
// public key alone. Copies share the key.
class Key {
 public:
  // PEM of a private key (PKCS #8, or the traditional RSA and EC forms), a
  // public key (SubjectPublicKeyInfo or PKCS #1 RSA) or an X.509 certificate,
  // whose public key is taken.
  static Result<Key> FromPem(std::string_view pem);
  // DER of a SubjectPublicKeyInfo.
  static Result<Key> FromPublicDer(std::string_view der);
  // DER of an X.509 certificate; its public key.
  static Result<Key> FromCertificateDer(std::string_view der);
  // A fresh RSA key pair from OpenSSL's secure random source.
  static Result<Key> GenerateRsa(int bits);
  // Takes over one reference of `pkey`.
  static Key Adopt(EVP_PKEY* pkey);

  KeyType type() const;
  bool has_private() const;
  // Size of the key in bits (the modulus for RSA, the field for EC).
  int bits() const;
  EVP_PKEY* evp() const { return pkey_.get(); }

  Result<std::string> PublicDer() const;
  Result<std::string> PublicPem() const;
  Result<std::string> PrivatePem() const;

 private:
  explicit Key(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<EVP_PKEY> pkey_;
};

// A compact token split and decoded; its signature has not been checked.
struct Jws {
  std::string text;               // the whole token as given
  nlohmann::json header;          // the decoded header object
  nlohmann::json claims;          // the decoded payload object
  std::string signing_input;      // the first two segments with their dot
  std::string signature;          // the decoded signature bytes
  std::string signature_segment;  // the third segment as written

  // The header's "alg" (always present after a successful parse).
  std::string Algorithm() const;
  // The header's "kid", or the empty text.
  std::string KeyId() const;
};

// Splits and decodes a token without checking its signature. Fails with
// kMalformedToken or kUnsupportedAlgorithm.
Result<Jws> ParseUnverified(std::string_view token);

// Checks the signature with an asymmetric key by the algorithm the header
// names. Fails with kInvalidSignature when it does not verify or when the key
// does not fit that algorithm (an HMAC algorithm never verifies here).
Status VerifySignature(const Jws& jws, const Key& key);
// Checks an HMAC signature with a shared secret; any non-HMAC algorithm fails
// with kInvalidSignature.
Status VerifyHmacSignature(const Jws& jws, std::string_view secret);

// Produces the compact form. The header members are kept in the order given;
// "alg" is set to the algorithm's name in its place, or put first when the
// header has none. Claims must be an object.
Result<std::string> SignHmac(JwsAlgorithm alg, const nlohmann::ordered_json& header,
                             const nlohmann::ordered_json& claims, std::string_view secret);
Result<std::string> Sign(JwsAlgorithm alg, const nlohmann::ordered_json& header,
                         const nlohmann::ordered_json& claims, const Key& key);

// The two signers the platform uses: join tokens and Access tokens.
inline Result<std::string> SignHs256(const nlohmann::ordered_json& header,
                                     const nlohmann::ordered_json& claims,
                                     std::string_view secret) {
  return SignHmac(JwsAlgorithm::kHs256, header, claims, secret);
}
inline Result<std::string> SignRs256(const nlohmann::ordered_json& header,
                                     const nlohmann::ordered_json& claims, const Key& key) {
  return Sign(JwsAlgorithm::kRs256, header, claims, key);
}

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_JWS_H_
