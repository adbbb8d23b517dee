/*
 * Signs and verifies compact JWS tokens with OpenSSL, and reads, makes and writes the keys for it.
 * ParseUnverified splits and decodes a token without checking its signature; the Jws it returns
 * must then pass VerifySignature or VerifyHmacSignature before its claims are relied on. Sign and
 * SignHmac go the other way, from JSON to token text. Asymmetric keys and shared secrets keep to
 * separate functions, and the algorithm named in a token must fit the key it is checked with.
 * OpenSSL reports failures through a queue per thread, which is drained into the error text.
 */
#include "commons/pkg/crypto/jws.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "commons/pkg/core/format.h"

namespace vantora::crypto {
namespace {

// RSA keys below this size are refused for signing and verifying alike.
constexpr int kMinRsaBits = 2048;

struct AlgorithmInfo {
  JwsAlgorithm alg;
  std::string_view name;
};

// Both name lookups scan this table, so a name missing here is refused when a token is parsed,
// "none" among them. Keep the array size equal to the number of rows: a spare row would have an
// empty name, and ParseJwsAlgorithm("") would match it. A new algorithm also needs its case in
// FamilyOf and DigestOf, and in CurveOf if it is ECDSA.
constexpr std::array<AlgorithmInfo, 13> kAlgorithms = {{
    {JwsAlgorithm::kHs256, "HS256"},
    {JwsAlgorithm::kHs384, "HS384"},
    {JwsAlgorithm::kHs512, "HS512"},
    {JwsAlgorithm::kRs256, "RS256"},
    {JwsAlgorithm::kRs384, "RS384"},
    {JwsAlgorithm::kRs512, "RS512"},
    {JwsAlgorithm::kPs256, "PS256"},
    {JwsAlgorithm::kPs384, "PS384"},
    {JwsAlgorithm::kPs512, "PS512"},
    {JwsAlgorithm::kEs256, "ES256"},
    {JwsAlgorithm::kEs384, "ES384"},
    {JwsAlgorithm::kEs512, "ES512"},
    {JwsAlgorithm::kEdDsa, "EdDSA"},
}};

// Decides which kind of key an algorithm takes, whether padding has to be set, and whether the
// signature must be converted from DER.
enum class Family { kHmac, kRsaPkcs1, kRsaPss, kEcdsa, kEdDsa };

Family FamilyOf(JwsAlgorithm alg) {
  switch (alg) {
    case JwsAlgorithm::kHs256:
    case JwsAlgorithm::kHs384:
    case JwsAlgorithm::kHs512:
      return Family::kHmac;
    case JwsAlgorithm::kRs256:
    case JwsAlgorithm::kRs384:
    case JwsAlgorithm::kRs512:
      return Family::kRsaPkcs1;
    case JwsAlgorithm::kPs256:
    case JwsAlgorithm::kPs384:
    case JwsAlgorithm::kPs512:
      return Family::kRsaPss;
    case JwsAlgorithm::kEs256:
    case JwsAlgorithm::kEs384:
    case JwsAlgorithm::kEs512:
      return Family::kEcdsa;
    case JwsAlgorithm::kEdDsa:
      return Family::kEdDsa;
  }
  // Reached for a value outside the enum. KeyMismatch then refuses the key, as it does for HMAC.
  return Family::kHmac;
}

const EVP_MD* DigestOf(JwsAlgorithm alg) {
  switch (alg) {
    case JwsAlgorithm::kHs256:
    case JwsAlgorithm::kRs256:
    case JwsAlgorithm::kPs256:
    case JwsAlgorithm::kEs256:
      return EVP_sha256();
    case JwsAlgorithm::kHs384:
    case JwsAlgorithm::kRs384:
    case JwsAlgorithm::kPs384:
    case JwsAlgorithm::kEs384:
      return EVP_sha384();
    case JwsAlgorithm::kHs512:
    case JwsAlgorithm::kRs512:
    case JwsAlgorithm::kPs512:
    case JwsAlgorithm::kEs512:
      return EVP_sha512();
    // Ed25519 does its own hashing, and OpenSSL wants a null digest for it.
    case JwsAlgorithm::kEdDsa:
      return nullptr;
  }
  return nullptr;
}

// The curve an ECDSA algorithm is defined on, and the byte width of r and s.
struct CurveInfo {
  int nid;
  std::size_t width;
};

CurveInfo CurveOf(JwsAlgorithm alg) {
  switch (alg) {
    case JwsAlgorithm::kEs384:
      return {NID_secp384r1, 48};
    case JwsAlgorithm::kEs512:
      // The 512 in ES512 is the hash, not the curve. 521 bits need 65.125 bytes, rounded up to 66,
      // so a raw signature has 132 bytes.
      return {NID_secp521r1, 66};
    // Stands for ES256, but other families would land here too, so check for Family::kEcdsa before
    // calling.
    default:
      return {NID_X9_62_prime256v1, 32};
  }
}

// The last OpenSSL error queue of this thread as text, emptied.
std::string OpenSslErrors() {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

// Call it right after the failing OpenSSL call: it drains the queue, and a call in between could
// add entries of its own.
Error KeyError(std::string_view what) {
  return Error(Format("%s: %s", what, OpenSslErrors()), kBadKey);
}

// The deleters are types without state, so the pointers below stay as small as raw ones and free
// their object on each return path.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

// Takes over one reference to the key. The caller must not free it afterwards; copies of the
// pointer share it.
std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they are copied before the caller frees it.
  return std::string(data, static_cast<std::size_t>(len));
}

int CurveNid(EVP_PKEY* pkey) {
  char name[80];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof(name), &len) != 1) return NID_undef;
  // A curve can go by its OpenSSL short name, such as prime256v1, or its NIST name, such as P-256,
  // so both tables are tried. A curve found in neither gives NID_undef, which fits no ECDSA
  // algorithm.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

bool HasPrivate(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      // Must start out null, so that OpenSSL allocates the number. The copy is private key
      // material, hence the clearing free, which also accepts null when the lookup failed.
      BIGNUM* d = nullptr;
      bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
      BN_clear_free(d);
      return ok;
    }
    case EVP_PKEY_EC: {
      BIGNUM* priv = nullptr;
      bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1;
      BN_clear_free(priv);
      return ok;
    }
    default: {
      // With a null buffer OpenSSL reports just the length, which is enough to learn whether a raw
      // private key is there.
      std::size_t len = 0;
      return EVP_PKEY_get_raw_private_key(pkey, nullptr, &len) == 1;
    }
  }
}

// Whether `key` may be used with `alg`; the reason when not.
std::optional<std::string> KeyMismatch(JwsAlgorithm alg, const Key& key) {
  const std::string_view name = JwsAlgorithmName(alg);
  switch (FamilyOf(alg)) {
    // No Key fits an HMAC algorithm. This stops a token whose header says HS256 from being checked
    // with a public key's bytes as the secret.
    case Family::kHmac:
      return Format("%s needs a shared secret, not an asymmetric key", name);
    case Family::kRsaPkcs1:
      if (key.type() != KeyType::kRsa) return Format("%s needs an RSA key", name);
      break;
    case Family::kRsaPss:
      // A key of the RSA-PSS type is bound to that padding, so it is accepted here but not for the
      // RS algorithms; a plain RSA key serves both.
      if (key.type() != KeyType::kRsa && key.type() != KeyType::kRsaPss) {
        return Format("%s needs an RSA key", name);
      }
      break;
    case Family::kEcdsa:
      // The curve must match as well as the type: ES256 with a P-384 key is refused.
      if (key.type() != KeyType::kEc || CurveNid(key.evp()) != CurveOf(alg).nid) {
        return Format("%s needs an EC key on curve %s", name, OBJ_nid2sn(CurveOf(alg).nid));
      }
      return std::nullopt;
    case Family::kEdDsa:
      if (key.type() != KeyType::kEd25519) return Format("%s needs an Ed25519 key", name);
      return std::nullopt;
  }
  // The RSA families alone get this far; the others have returned, their size being fixed by the
  // curve.
  if (key.bits() < kMinRsaBits) {
    return Format("RSA keys below %d bits are refused (key has %d)", kMinRsaBits, key.bits());
  }
  return std::nullopt;
}

// Prepares a sign or verify context for `alg` over `key`.
Status InitDigestContext(EVP_MD_CTX* ctx, JwsAlgorithm alg, const Key& key, bool sign) {
  // Belongs to ctx once the init call succeeds, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = DigestOf(alg);
  int ok = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.evp())
                : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.evp());
  if (ok != 1) return std::unexpected(KeyError("cannot use the key"));
  // RS algorithms need no setting, since PKCS #1 v1.5 is the default padding for a plain RSA key.
  if (FamilyOf(alg) == Family::kRsaPss) {
    // The salt is as long as the digest, as the JWA registration fixes it.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return std::unexpected(KeyError("cannot set RSA-PSS padding"));
    }
  }
  return OkStatus();
}

// ECDSA signatures travel as r and s, each left-padded to the curve's width.
Result<std::string> EcdsaDerToRaw(std::string_view der, std::size_t width) {
  // The d2i functions move the pointer they are given past what they read, so they get a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return std::unexpected(KeyError("cannot read the ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and are gone when it is freed.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // DER drops leading zero bytes, so its length varies; the raw form must not. For ES256 it has 64
  // bytes, r in 0 to 31 and s in 32 to 63. A number too large for its half makes BN_bn2binpad
  // return -1.
  std::string raw(2 * width, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(r, out, static_cast<int>(width)) < 0 ||
      BN_bn2binpad(s, out + width, static_cast<int>(width)) < 0) {
    return std::unexpected(KeyError("cannot write the ECDSA signature"));
  }
  return raw;
}

std::optional<std::string> EcdsaRawToDer(std::string_view raw, std::size_t width) {
  // For ES256 exactly 64 bytes pass, so a signature sent in DER form is refused here.
  if (raw.size() != 2 * width) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(in, static_cast<int>(width), nullptr);
  BIGNUM* s = BN_bin2bn(in + width, static_cast<int>(width), nullptr);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 is tried last and takes over r and s when it succeeds. On failure they are
  // still ours and are freed below, where null is allowed; after success sig frees them.
  if (r == nullptr || s == nullptr || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // Null asks OpenSSL to allocate the output, which must then go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> HmacOf(JwsAlgorithm alg, std::string_view secret, std::string_view data) {
  // Large enough for the longest digest; mac_len says how much was used, for example 32 bytes for
  // HS256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A zero-length secret still has to be a valid pointer for OpenSSL.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (HMAC(DigestOf(alg), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_len) == nullptr) {
    return std::unexpected(Error(Format("HMAC failed: %s", OpenSslErrors())));
  }
  return std::string(reinterpret_cast<char*>(mac), mac_len);
}

// The first two segments of a token about to be signed.
Result<std::string> SigningInput(JwsAlgorithm alg, const nlohmann::ordered_json& header,
                                 const nlohmann::ordered_json& claims) {
  if (!header.is_object()) return std::unexpected(Error("token header must be a JSON object"));
  if (!claims.is_object()) return std::unexpected(Error("token claims must be a JSON object"));
  nlohmann::ordered_json h = header;
  const std::string name(JwsAlgorithmName(alg));
  // The alg argument wins over what the caller's header says, so the header cannot name an
  // algorithm other than the one used to sign. If absent it is put first: {"kid":"k1"} with HS256
  // becomes {"alg":"HS256","kid":"k1"}, the other members keeping their order.
  if (h.contains("alg")) {
    h["alg"] = name;
  } else {
    nlohmann::ordered_json first = nlohmann::ordered_json::object();
    first["alg"] = name;
    for (auto& [k, v] : h.items()) first[k] = v;
    h = std::move(first);
  }
  // dump throws on a string that is not valid UTF-8; here that becomes an error result.
  try {
    return Base64UrlEncode(h.dump()) + "." + Base64UrlEncode(claims.dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(Format("cannot encode the token: %s", e.what())));
  }
}

// Decodes one segment, refusing the spellings that differ from the canonical
// one only in unused trailing bits, so that one token has one text.
Result<std::string> DecodeSegment(std::string_view segment, std::string_view what) {
  auto bytes = Base64UrlDecode(segment);
  if (!bytes) {
    return std::unexpected(
        Errorf(kMalformedToken, "illegal base64 data in token %s: %w", what, bytes.error()));
  }
  // "QQ" and "QR" both start with the eight bits of the letter A and differ in the four left over.
  // Encoding again gives "QQ", so "QR" is refused.
  if (Base64UrlEncode(*bytes) != segment) {
    return std::unexpected(
        Error(Format("token %s is not in canonical base64url", what), kMalformedToken));
  }
  return bytes;
}

Result<nlohmann::json> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = DecodeSegment(segment, what);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value. Valid JSON such as an array is
  // refused too, because the callers look up members.
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(Error(Format("token %s is not a JSON object", what), kMalformedToken));
  }
  return value;
}

}  // namespace

std::string_view JwsAlgorithmName(JwsAlgorithm alg) {
  for (const auto& info : kAlgorithms) {
    if (info.alg == alg) return info.name;
  }
  return "";
}

std::optional<JwsAlgorithm> ParseJwsAlgorithm(std::string_view name) {
  for (const auto& info : kAlgorithms) {
    // The comparison is exact, so "hs256" is not found.
    if (info.name == name) return info.alg;
  }
  return std::nullopt;
}

Result<Key> Key::FromPem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, without copying them, so pem must stay alive until
  // the function returns.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(KeyError("cannot read PEM"));
  // The marker may stand anywhere in the text, so a certificate is preferred over a key block in
  // the same text.
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return std::unexpected(KeyError("cannot read the PEM certificate"));
    // Returns a reference of its own, so the key outlives cert.
    EVP_PKEY* pkey = X509_get_pubkey(cert.get());
    if (pkey == nullptr) return std::unexpected(KeyError("certificate has no usable key"));
    return Key(Share(pkey));
  }
  EVP_PKEY* pkey = nullptr;
  // No key type and no selection are given, so public and private keys of different types can all
  // be read. The decoder stores its result in pkey while OSSL_DECODER_from_bio runs.
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, nullptr, 0, nullptr, nullptr);
  if (dctx == nullptr) return std::unexpected(KeyError("cannot read PEM"));
  int ok = OSSL_DECODER_from_bio(dctx, bio.get());
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) {
    // A key may have been set even though decoding failed; freeing null does nothing.
    EVP_PKEY_free(pkey);
    return std::unexpected(KeyError("cannot read the PEM key"));
  }
  return Key(Share(pkey));
}

Result<Key> Key::FromPublicDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Expects the SubjectPublicKeyInfo structure, the same form that PublicDer writes.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return std::unexpected(KeyError("cannot read the DER public key"));
  return Key(Share(pkey));
}

Result<Key> Key::FromCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(KeyError("cannot read the DER certificate"));
  EVP_PKEY* pkey = X509_get_pubkey(cert.get());
  if (pkey == nullptr) return std::unexpected(KeyError("certificate has no usable key"));
  return Key(Share(pkey));
}

Result<Key> Key::GenerateRsa(int bits) {
  // Tested before the cast to unsigned, which would turn a negative size into a huge one.
  if (bits < kMinRsaBits) {
    return std::unexpected(
        Error(Format("RSA keys below %d bits are refused", kMinRsaBits), kBadKey));
  }
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (pkey == nullptr) return std::unexpected(KeyError("cannot generate an RSA key"));
  return Key(Share(pkey));
}

// Takes over the caller's reference and checks nothing about the key.
Key Key::Adopt(EVP_PKEY* pkey) { return Key(Share(pkey)); }

KeyType Key::type() const {
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRsa;
    case EVP_PKEY_RSA_PSS:
      return KeyType::kRsaPss;
    case EVP_PKEY_EC:
      return KeyType::kEc;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    // KeyMismatch accepts kOther for no algorithm, so such a key can be loaded but neither signs
    // nor verifies here.
    default:
      return KeyType::kOther;
  }
}

bool Key::has_private() const { return HasPrivate(pkey_.get()); }

int Key::bits() const { return EVP_PKEY_get_bits(pkey_.get()); }

Result<std::string> Key::PublicDer() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey_.get(), &der);
  if (len <= 0) return std::unexpected(KeyError("cannot write the public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Writes the public part alone, even when the key also holds a private one.
Result<std::string> Key::PublicPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) != 1) {
    return std::unexpected(KeyError("cannot write the public key"));
  }
  return BioText(bio.get());
}

Result<std::string> Key::PrivatePem() const {
  if (!has_private()) return std::unexpected(Error("the key has no private part", kBadKey));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With a null cipher and no passphrase the PEM text is not encrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return std::unexpected(KeyError("cannot write the private key"));
  }
  return BioText(bio.get());
}

std::string Jws::Algorithm() const {
  auto it = header.find("alg");
  // An absent "alg" and one that is not a string both read as empty, which no algorithm matches.
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Jws::KeyId() const {
  auto it = header.find("kid");
  // "kid" is optional and ParseUnverified does not check it, so callers must expect an empty id.
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Jws> ParseUnverified(std::string_view token) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are refused. A token ending in its second
  // dot gets past this test with an empty signature, which verification then turns down.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Error("token contains an invalid number of segments", kMalformedToken));
  }
  Jws jws;
  jws.text = std::string(token);
  auto header = DecodeObject(token.substr(0, first), "header");
  if (!header) return std::unexpected(header.error());
  jws.header = std::move(*header);
  auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->is_string()) {
    return std::unexpected(Error("token header names no \"alg\"", kMalformedToken));
  }
  // Comes before the claims are decoded, so an unsupported algorithm is reported even when the
  // claims are broken too.
  if (!ParseJwsAlgorithm(alg->get<std::string>())) {
    return std::unexpected(
        Error(Format("signing method %q is not supported", alg->get<std::string>()),
              kUnsupportedAlgorithm));
  }
  // For "aa.bb.cc" the dots are at 2 and 5, so this takes 5 - 2 - 1 = 2 characters from position
  // 3, "bb".
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return std::unexpected(claims.error());
  jws.claims = std::move(*claims);
  jws.signature_segment = std::string(token.substr(second + 1));
  auto signature = DecodeSegment(jws.signature_segment, "signature");
  if (!signature) return std::unexpected(signature.error());
  jws.signature = std::move(*signature);
  // The signature covers the text as received, here "aa.bb". Writing the parsed JSON out again
  // could change member order or spacing and break a good signature.
  jws.signing_input = std::string(token.substr(0, second));
  return jws;
}

Status VerifySignature(const Jws& jws, const Key& key) {
  auto alg = ParseJwsAlgorithm(jws.Algorithm());
  if (!alg) {
    return std::unexpected(
        Error(Format("signing method %q is not supported", jws.Algorithm()), kInvalidSignature));
  }
  // The algorithm comes from the token, which is not yet verified, so it has to fit the key before
  // anything is computed with it.
  if (auto mismatch = KeyMismatch(*alg, key)) {
    return std::unexpected(Error(*mismatch, kInvalidSignature));
  }
  // A copy, because the ECDSA form is rewritten as DER for OpenSSL while the Jws stays unchanged.
  std::string signature = jws.signature;
  if (FamilyOf(*alg) == Family::kEcdsa) {
    auto der = EcdsaRawToDer(signature, CurveOf(*alg).width);
    if (!der) return std::unexpected(Error("signature is invalid", kInvalidSignature));
    signature = std::move(*der);
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(KeyError("cannot verify"));
  if (auto st = InitDigestContext(ctx.get(), *alg, key, /*sign=*/false); !st) {
    // Wraps the kBadKey error as kInvalidSignature, the kind used for the other refusals of a
    // token here.
    return std::unexpected(Errorf(kInvalidSignature, "signature is invalid: %w", st.error()));
  }
  int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(jws.signing_input.data()), jws.signing_input.size());
  // A failed check can leave entries in the queue; without this they would turn up in the text of
  // a later, unrelated error on this thread.
  ERR_clear_error();
  // The call returns 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors, so testing for nonzero would accept a failure.
  if (ok != 1) return std::unexpected(Error("signature is invalid", kInvalidSignature));
  return OkStatus();
}

Status VerifyHmacSignature(const Jws& jws, std::string_view secret) {
  auto alg = ParseJwsAlgorithm(jws.Algorithm());
  // The counterpart of the HMAC case in KeyMismatch: a token naming RS256 or ES256 is not checked
  // against a shared secret.
  if (!alg || FamilyOf(*alg) != Family::kHmac) {
    return std::unexpected(
        Error(Format("signing method %q does not take a shared secret", jws.Algorithm()),
              kInvalidSignature));
  }
  auto mac = HmacOf(*alg, secret, jws.signing_input);
  if (!mac) return std::unexpected(mac.error());
  // The sizes must be equal first, as CRYPTO_memcmp reads the same number of bytes from both
  // sides. It takes the same time wherever they differ, so timing does not tell how much of a
  // signature was right.
  if (mac->size() != jws.signature.size() ||
      CRYPTO_memcmp(mac->data(), jws.signature.data(), mac->size()) != 0) {
    return std::unexpected(Error("signature is invalid", kInvalidSignature));
  }
  return OkStatus();
}

Result<std::string> SignHmac(JwsAlgorithm alg, const nlohmann::ordered_json& header,
                             const nlohmann::ordered_json& claims, std::string_view secret) {
  if (FamilyOf(alg) != Family::kHmac) {
    return std::unexpected(
        Error(Format("signing method %q does not take a shared secret", JwsAlgorithmName(alg)),
              kInvalidArgument));
  }
  auto input = SigningInput(alg, header, claims);
  if (!input) return std::unexpected(input.error());
  auto mac = HmacOf(alg, secret, *input);
  if (!mac) return std::unexpected(mac.error());
  // Appends to the very text that was signed, so the first two segments match the MAC byte for
  // byte.
  return *input + "." + Base64UrlEncode(*mac);
}

Result<std::string> Sign(JwsAlgorithm alg, const nlohmann::ordered_json& header,
                         const nlohmann::ordered_json& claims, const Key& key) {
  // The key is checked before the JSON is touched, so a bad key is reported ahead of a bad header
  // or claims.
  if (auto mismatch = KeyMismatch(alg, key)) {
    return std::unexpected(Error(*mismatch, kBadKey));
  }
  if (!key.has_private()) {
    return std::unexpected(Error("signing needs a private key", kBadKey));
  }
  auto input = SigningInput(alg, header, claims);
  if (!input) return std::unexpected(input.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(KeyError("cannot sign"));
  if (auto st = InitDigestContext(ctx.get(), alg, key, /*sign=*/true); !st) {
    return std::unexpected(st.error());
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input->data());
  std::size_t len = 0;
  // The first call, without a buffer, gives the largest possible length and the second one signs.
  // The one-shot function is needed because Ed25519 cannot be fed in pieces.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input->size()) != 1) {
    return std::unexpected(KeyError("cannot sign"));
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, data,
                     input->size()) != 1) {
    return std::unexpected(KeyError("cannot sign"));
  }
  // A DER-encoded ECDSA signature is often shorter than the length first announced, so the unused
  // tail is cut off before the text is converted or encoded.
  signature.resize(len);
  // OpenSSL produces DER, while the token carries r and s side by side; VerifySignature makes the
  // opposite conversion.
  if (FamilyOf(alg) == Family::kEcdsa) {
    auto raw = EcdsaDerToRaw(signature, CurveOf(alg).width);
    if (!raw) return std::unexpected(raw.error());
    signature = std::move(*raw);
  }
  return *input + "." + Base64UrlEncode(signature);
}

}  // namespace vantora::crypto
