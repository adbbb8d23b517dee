/*
 * Signs, records and checks access tokens with one RSA key that is made in the background. Issue
 * builds the claims, signs them and files the token under its id; two side maps lead from
 * reference and refresh texts to that id. Verify goes the other way: IdOfText turns a text into an
 * id, and the stored record, not the claims, then decides on revocation, expiry and audience.
 * Records are flagged when revoked and never erased, so an id found once stays valid. mu_ guards
 * the maps and is not held while signing, checking a signature or waiting for the key.
 */
#include "standin/tokens.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/uuid.h"

namespace vantora::standin {
namespace {

constexpr std::string_view kReferenceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The secure source failing is not something a caller can handle.
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// The views point into `s`, so they live no longer than its text. Runs of blanks yield no empty
// entries.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // After trailing blanks j equals i, and nothing is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Returns the certificate as DER. It names itself as issuer and is signed by the same key whose
// public half it carries.
Result<std::string> SelfSignedCertificate(const crypto::Key& key, std::string_view common_name) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) return std::unexpected(Error("cannot make a certificate"));
  // The field counts from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  std::string serial = RandomBytes(16);
  // With the top bit clear the serial fits 16 DER bytes; a set bit would need a leading zero byte
  // to stay positive.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                         static_cast<int>(serial.size()), nullptr);
  // The value is copied into the certificate's own serial, so the BIGNUM is still ours to free.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a peer whose clock runs a little behind accepts it. Both
  // limits count from the system time, not from the authority's clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(std::string(common_name).c_str()), -1, -1, 0);
  // The issuer is copied from the subject, so the name must be complete by now.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.evp()) != 1) {
    return std::unexpected(Error("cannot put the key into the certificate"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate here, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return std::unexpected(Error("cannot make a certificate extension"));
    // X509_add_ext stores a copy, which is why the extension is freed right after; -1 appends it.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's length, so zero or less is failure.
  if (X509_sign(cert.get(), key.evp(), EVP_sha256()) <= 0) {
    return std::unexpected(Error("cannot sign the certificate"));
  }
  // A null pointer makes i2d_X509 allocate the buffer, which must go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::unexpected(Error("cannot write the certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

Error Unknown(std::string message) { return Error(std::move(message), kTokenUnknown); }

}  // namespace

// Splits the service id at its first '@' and compares both parts with each entry until one
// matches. An empty audience list admits nothing.
bool AudienceAdmits(std::string_view audiences, std::string_view service_id) {
  const std::size_t at = service_id.find('@');
  // This comes before the entries are read, so an id without '@' is refused even by a lone "*".
  if (at == std::string_view::npos) return false;
  const std::string_view type = service_id.substr(0, at);
  const std::string_view instance = service_id.substr(at + 1);
  for (std::string_view entry : SplitBlanks(audiences)) {
    if (entry == "*") return true;
    const std::size_t e_at = entry.find('@');
    // An entry must hold exactly one '@'. Others, such as "kqvt" or "kqvt@0000@x", are skipped and
    // do not spoil the entries after them.
    if (e_at == std::string_view::npos || entry.find('@', e_at + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view e_type = entry.substr(0, e_at);
    const std::string_view e_instance = entry.substr(e_at + 1);
    if ((e_type == "*" || e_type == type) && (e_instance == "*" || e_instance == instance)) {
      return true;
    }
  }
  return false;
}

std::string MakeReferenceToken(std::int64_t expiry) {
  char head[32];
  // An expiry of 1765870120 gives "reftkn:01:1765870120:", 21 characters, which leaves 27 random
  // ones below; 0 is padded to ten zeros. Even the longest 64-bit number, 20 characters with its
  // sign, fits: 31 and the terminator.
  std::snprintf(head, sizeof(head), "reftkn:01:%010lld:", static_cast<long long>(expiry));
  std::string text = head;
  const std::string random = RandomBytes(48 - text.size());
  for (char c : random) {
    text += kReferenceAlphabet[static_cast<unsigned char>(c) % kReferenceAlphabet.size()];
  }
  return crypto::Base64UrlEncode(text);  // 48 bytes: 64 characters, no padding
}

TokenAuthority::TokenAuthority(std::string issuer, std::shared_ptr<const Clock> clock,
                               std::int64_t default_lifetime_seconds)
    : issuer_(std::move(issuer)),
      clock_(std::move(clock)),
      default_lifetime_seconds_(default_lifetime_seconds) {}

std::unique_ptr<TokenAuthority> TokenAuthority::Create(std::string issuer,
                                                       std::shared_ptr<const Clock> clock,
                                                       std::int64_t default_lifetime_seconds) {
  std::unique_ptr<TokenAuthority> authority(
      new TokenAuthority(std::move(issuer), std::move(clock), default_lifetime_seconds));
  // The key is made while the caller goes on; the first use waits for it.
  auto make =
      std::make_shared<std::packaged_task<Result<KeyMaterial>()>>([]() -> Result<KeyMaterial> {
        auto key = crypto::Key::GenerateRsa(2048);
        if (!key) {
          return std::unexpected(Errorf("generating the token-signing key: %w", key.error()));
        }
        auto der = SelfSignedCertificate(*key, "Zorvex Access stand-in root");
        if (!der) return std::unexpected(der.error());
        auto public_der = key->PublicDer();
        if (!public_der) return std::unexpected(public_der.error());
        // The key id is derived from the public key, as the first 16 hex digits of its hash, so
        // the same key always gets the same id.
        return KeyMaterial{*key, std::move(*der), crypto::Sha256Hex(*public_der).substr(0, 16)};
      });
  // The future is taken before the task starts and is shared, because a plain std::future hands
  // out its result just once while Ready and Material ask for it again and again. An exception
  // thrown in the task is kept there too and rethrown by get().
  authority->material_ = make->get_future().share();
  // The lambda shares ownership of the packaged task, which cannot be copied itself, and so keeps
  // it alive until it has run. The task touches no member of the authority.
  authority->key_task_.Go("standin-key-material", [make] { (*make)(); });
  return authority;
}

Status TokenAuthority::Ready() const {
  const auto& m = material_.get();
  if (!m) return std::unexpected(m.error());
  return OkStatus();
}

// The reference points into the result held by material_, so it stays valid as long as the
// authority does.
const TokenAuthority::KeyMaterial& TokenAuthority::Material() const {
  const auto& m = material_.get();
  if (!m) throw std::runtime_error(m.error().Message());
  return *m;
}

std::string TokenAuthority::CertificatePem() const {
  const std::string& der = certificate_der();
  const std::string b64 = crypto::Base64StdEncode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // Breaks the text every 64 characters; substr shortens the last piece, so 130 characters give
  // lines of 64, 64 and 2.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

std::int64_t TokenAuthority::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

// Works in three steps: a refresh first fills its gaps from the old token under the lock, then the
// token is built and signed without it, and at last it is recorded under the lock again.
Result<IssuedToken> TokenAuthority::Issue(const TokenGrant& grant) {
  TokenGrant g = grant;
  if (g.grant_type == "refresh_token") {
    MutexLock lock(mu_);
    auto it = g.refresh_token ? id_by_refresh_.find(*g.refresh_token) : id_by_refresh_.end();
    if (it == id_by_refresh_.end()) {
      return std::unexpected(Error("unknown refresh token", kInvalidArgument));
    }
    // at() finds the record because Issue adds refresh entries and records under one lock and no
    // record is ever erased.
    const IssuedToken& old = by_id_.at(it->second);
    // What the request states wins; these gaps are filled from the old token. The lifetime is not
    // carried over and follows the request or the default.
    if (g.scope.empty()) g.scope = old.scope;
    if (!g.audience) g.audience = old.audience;
    if (!g.extension && !old.extension.empty()) g.extension = old.extension;
    if (g.subject.empty()) g.subject = old.subject;
    g.refreshable = true;
    // Lookup and removal share one lock, so of two callers with the same refresh token just one
    // succeeds.
    id_by_refresh_.erase(it);
  } else if (g.grant_type != "client_credentials") {
    return std::unexpected(
        Error(Format("unsupported grant type %q", g.grant_type), kInvalidArgument));
  }

  IssuedToken t;
  t.token_id = crypto::NewUuid();
  t.issued_at = NowSeconds();
  t.expires_in = g.expires_in.value_or(default_lifetime_seconds_);
  // A negative lifetime counts as absent. Zero is kept and means no expiry; 120 at 1765870000
  // gives the expiry 1765870120.
  if (t.expires_in < 0) t.expires_in = default_lifetime_seconds_;
  t.expiry = t.expires_in == 0 ? 0 : t.issued_at + t.expires_in;
  t.subject = g.subject;
  if (g.username && !g.username->empty()) {
    // "kqvt@0000" with user "alice" becomes "kqvt@0000/users/alice"; without a subject it is
    // "users/alice".
    t.subject = (g.subject.empty() ? std::string() : g.subject + "/") + "users/" + *g.username;
  }
  t.scope = g.scope;
  t.audience = g.audience.value_or("*@*");
  t.issuer = g.issuer && !g.issuer->empty() ? *g.issuer : issuer_;
  t.extension = g.extension.value_or("");
  t.restricted_scope = g.restricted_scope.value_or("");
  t.admin = g.admin;

  // The ordered JSON keeps the claims in the order they are set here. Optional ones are left out
  // rather than written empty, so a token that never expires has no "exp".
  nlohmann::ordered_json claims;
  if (!t.extension.empty()) claims["ext"] = t.extension;
  claims["sub"] = t.subject;
  claims["scp"] = t.scope;
  claims["aud"] = t.audience;
  claims["iss"] = t.issuer;
  if (t.expiry != 0) claims["exp"] = t.expiry;
  claims["iat"] = t.issued_at;
  claims["jti"] = t.token_id;
  if (!t.restricted_scope.empty()) claims["kq_rscp"] = t.restricted_scope;
  nlohmann::ordered_json header;
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  // key_id() and key() wait for the background task if it is still running.
  header["kid"] = key_id();
  auto signed_token = crypto::SignRs256(header, claims, key());
  if (!signed_token) return std::unexpected(signed_token.error());
  t.access_token = std::move(*signed_token);
  if (g.refreshable) t.refresh_token = crypto::NewUuid();
  if (g.include_reference_token) t.reference_token = MakeReferenceToken(t.expiry);

  // All maps change under one lock, so a reference or refresh text never leads to an id without
  // its record.
  MutexLock lock(mu_);
  if (!t.refresh_token.empty()) id_by_refresh_[t.refresh_token] = t.token_id;
  if (!t.reference_token.empty()) id_by_reference_[t.reference_token] = t.token_id;
  order_.push_back(t.token_id);
  by_id_[t.token_id] = t;
  return t;
}

// Tries the text as a reference token first, then as a JWT. It ignores expiry and revocation,
// which are left to the caller.
std::optional<std::string> TokenAuthority::IdOfText(std::string_view token) const {
  {
    MutexLock lock(mu_);
    if (auto it = id_by_reference_.find(token); it != id_by_reference_.end()) return it->second;
  }
  auto jws = crypto::ParseUnverified(token);
  // The claims are read once the signature holds, since parsing alone proves nothing.
  if (!jws || !crypto::VerifySignature(*jws, key())) return std::nullopt;
  auto jti = jws->claims.find("jti");
  if (jti == jws->claims.end() || !jti->is_string()) return std::nullopt;
  MutexLock lock(mu_);
  // A good signature is not enough: the id must also be on record, as callers look it up with
  // at().
  if (!by_id_.contains(jti->get<std::string>())) return std::nullopt;
  return jti->get<std::string>();
}

// The first failing check names the error: a token both revoked and expired is reported as
// revoked.
Result<IssuedToken> TokenAuthority::Verify(std::string_view token,
                                           std::string_view service_id) const {
  if (token.empty()) return std::unexpected(Unknown("no token"));
  auto id = IdOfText(token);
  if (!id) return std::unexpected(Unknown("token is not signed by this Access service"));
  IssuedToken t;
  {
    MutexLock lock(mu_);
    // Copies the record, so the checks below run without the lock.
    t = by_id_.at(*id);
  }
  if (t.revoked) return std::unexpected(Error("token revoked", kTokenRevoked));
  const std::int64_t now = NowSeconds();
  // The expiry second itself is already too late: with expiry 1765870120 the last good second is
  // 1765870119.
  if (t.expiry != 0 && now >= t.expiry) {
    return std::unexpected(Error(
        Format("token expired, token expiry [%d] curTime [%d]", t.expiry, now), kTokenExpired));
  }
  if (!service_id.empty() && !AudienceAdmits(t.audience, service_id)) {
    return std::unexpected(Error(
        Format("token audience %q does not admit %q", t.audience, service_id), kTokenAudience));
  }
  return t;
}

// Passes no service id, so the audience is not checked. A valid token without the admin flag is
// answered as unknown, not as forbidden.
Result<IssuedToken> TokenAuthority::VerifyAdmin(std::string_view token) const {
  auto t = Verify(token);
  if (!t) return t;
  if (!t->admin) return std::unexpected(Unknown("not a service admin token"));
  return t;
}

// Returns a copy, also of a revoked or expired token; callers check that themselves.
std::optional<IssuedToken> TokenAuthority::ById(std::string_view token_id) const {
  MutexLock lock(mu_);
  auto it = by_id_.find(token_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<IssuedToken> TokenAuthority::ByReference(std::string_view reference) const {
  MutexLock lock(mu_);
  auto it = id_by_reference_.find(reference);
  if (it == id_by_reference_.end()) return std::nullopt;
  return by_id_.at(it->second);
}

bool TokenAuthority::Exists(std::string_view token_id) const {
  auto t = ById(token_id);
  // Uses the same expiry limit as Verify, so both turn at the same second.
  return t && !t->revoked && (t->expiry == 0 || NowSeconds() < t->expiry);
}

bool TokenAuthority::Revoke(std::string_view token_id) {
  MutexLock lock(mu_);
  auto it = by_id_.find(token_id);
  if (it == by_id_.end()) return false;
  // The record stays, so that Verify can answer "revoked" instead of "unknown". Revoking twice is
  // harmless and returns true again.
  it->second.revoked = true;
  return true;
}

bool TokenAuthority::RevokeText(std::string_view token) {
  auto id = IdOfText(token);
  // Each call takes and releases mu_ itself, so no lock may be held here. An expired token can
  // still be revoked.
  return id && Revoke(*id);
}

void TokenAuthority::RevokeAdminTokens() {
  MutexLock lock(mu_);
  for (auto& [id, t] : by_id_) {
    if (t.admin) t.revoked = true;
  }
}

std::vector<IssuedToken> TokenAuthority::All() const {
  MutexLock lock(mu_);
  std::vector<IssuedToken> out;
  out.reserve(order_.size());
  // by_id_ is sorted by id, so order_ is what gives the tokens in the order of their issue.
  for (const auto& id : order_) out.push_back(by_id_.at(id));
  return out;
}

}  // namespace vantora::standin
