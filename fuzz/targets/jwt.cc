// Bearer tokens as a caller hands them over: the JWS layer (split, decode,
// signature checks with an RSA, an EC and an Ed25519 key and an HMAC
// secret), the Access token parse with and without the root key, the claims
// the verification reads, and the principal built from the scope claims.
// Properties: a signature only ever verifies by an algorithm of the key's
// kind, and a parse that succeeds has the header's algorithm and objects for
// header and claims.
#include <string>
#include <vector>

#include "accessclient/parsing/scope.h"
#include "accessclient/service/access_token.h"
#include "accessclient/service/principal.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/jws.h"
#include "fuzz/targets.h"

namespace vantora::fuzz {
namespace {

namespace service = accessclient::service;

// The public halves of the unit tests' keys, so that their tokens in the
// corpus verify.
constexpr std::string_view kRsaPublicPem = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA28LXRpP2yEfH8zNPJRcM
rAprq/75KHqHoqMbiFZl5JHeBoiS8ek40/q2yndFBLPB9fRA+3i+wsbU88XxZMvv
FB03h+vPm3QyDPjz8Bv0KQ5rW2r8e3uw7iXwt3tPFIw6FPlALP4AhClwCATkW4nK
NCE738x1deh7YJeMU94viNV+xjntaqxSPDzYv5fzwWJpB8W+FILIIoMY1fwgegud
w8HJPX1AscbvDcdlKvEOTfnhKJtJ74STVI96o1RkXmc0CQuiwwO23G+CrAioa+dm
MsiRb7VLfmmDWJD4auQv5Kxr2DNf1Pi6xSa7fBcu3tLX2pwZec/noVUeZ+j9+dVd
jwIDAQAB
-----END PUBLIC KEY-----)";
constexpr std::string_view kEc256PublicPem = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEExmURxjt9uTax8JTSZ0GGMps1A9U
B12x0uDWNYBFnf0uDMqoa4KaCHlFDiUGE3jdDPGwx/I0HR+wcpdrG7xunw==
-----END PUBLIC KEY-----)";
constexpr std::string_view kEd25519PublicPem = R"(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAm5BYIzdf09qT8vSMyu3Qq3w50D5Bhrz6QcZlenfG7hs=
-----END PUBLIC KEY-----)";
constexpr std::string_view kHmacSecret = "secret";

const std::vector<crypto::Key>& Keys() {
  static const auto* keys = new std::vector<crypto::Key>{*crypto::Key::FromPem(kRsaPublicPem),
                                                         *crypto::Key::FromPem(kEc256PublicPem),
                                                         *crypto::Key::FromPem(kEd25519PublicPem)};
  return *keys;
}

bool AlgorithmFitsKey(std::string_view alg, crypto::KeyType type) {
  switch (type) {
    case crypto::KeyType::kRsa:
    case crypto::KeyType::kRsaPss:
      return alg.starts_with("RS") || alg.starts_with("PS");
    case crypto::KeyType::kEc:
      return alg == "ES256";  // the key's curve is P-256
    case crypto::KeyType::kEd25519:
      return alg == "EdDSA";
    case crypto::KeyType::kOther:
      return false;
  }
  return false;
}

// What the service reads of a token once parsed.
void ReadToken(const service::JwtAccessToken& token) {
  (void)token.GetTokenId();
  (void)token.GetAudience();
  (void)token.GetIssuer();
  (void)token.GetExpiry();
  (void)token.GetIssuedAt();
  (void)token.GetExtension();
  (void)token.GetKid();
  service::AccessClaims claims(*token.claims_set);
  (void)claims.Valid();
  (void)claims.VerifyExpiresAt(0, true);
  (void)claims.VerifyNotBefore(0, true);
  auto scope = accessclient::parsing::ParseScope(token.GetScope());
  if (!scope) return;
  auto principal = service::NewAccessPrincipalWithServiceId(token, *scope, "kqvt", "0000", {});
  (void)principal->GetName();
  (void)principal->IsAdmin();
  (void)principal->ElevatePrincipal();
}

}  // namespace

std::string FuzzJwt(std::string_view input) {
  if (auto jws = crypto::ParseUnverified(input)) {
    const std::string alg = jws->Algorithm();
    if (alg.empty() || !crypto::ParseJwsAlgorithm(alg)) {
      return Format("parsed with algorithm %q", alg);
    }
    if (!jws->header.is_object() || !jws->claims.is_object()) {
      return "parsed with a header or claims that are no object";
    }
    (void)jws->KeyId();
    for (const crypto::Key& key : Keys()) {
      if (crypto::VerifySignature(*jws, key) && !AlgorithmFitsKey(alg, key.type())) {
        return Format("%s verified with a key of another kind", alg);
      }
    }
    if (crypto::VerifyHmacSignature(*jws, kHmacSecret) && !alg.starts_with("HS")) {
      return Format("%s verified with an HMAC secret", alg);
    }
  }
  for (const crypto::Key& key : Keys()) {
    service::TokenParseResult parsed = service::ParseTokenWithKey(key, input);
    if (parsed.token) ReadToken(*parsed.token);
  }
  service::TokenParseResult parsed = service::ParseTokenWithoutKey(input);
  if (parsed.token) ReadToken(*parsed.token);
  return "";
}

}  // namespace vantora::fuzz
