// Verification of bearer tokens: locally with the Access service's root key,
// asking the Access service only for what cannot be decided alone.
#include <charconv>
#include <nlohmann/json.hpp>

#include "accessclient/service/token_service.h"
#include "accessclient/utils/time/time.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "contracts/proto/authentication/authentication.grpc.pb.h"
#include "contracts/proto/token/token.grpc.pb.h"
#include "contracts/stub.h"

namespace vantora::accessclient::service {
namespace {

namespace tokenpb = ::com::zorvex::access::v1::token;
namespace authpb = ::com::zorvex::access::v1::authentication;

constexpr std::string_view kVerifyMethod =
    VANTORA_RPC(authpb::AuthenticationResource, VerifyToken)::kPath;
constexpr std::string_view kByReferenceMethod =
    VANTORA_RPC(tokenpb::TokenResource, GetTokenByReference)::kPath;
constexpr std::string_view kNotSupported =
    "token verification with server is not supported in this flow";
constexpr std::size_t kReferenceTokenLength = 64;

// Returns views into s, so s must outlive the result. There is one piece more than there are
// separators: "a@b" gives two, "a@" gives "a" and an empty piece, and empty input gives one empty
// piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// One matching entry is enough, and an empty audience matches nothing. An entry is a lone "*" or
// type@id, where either half may be "*". For service type kqlnk and instance n1, "kqlnk@n1",
// "*@n1" and "kqcon@*" match, the last through the partner type, while "kqlnk@n2" and a bare
// "kqlnk" do not.
bool AudienceTest(const JwtAccessToken& token, std::string_view service_type,
                  std::string_view instance_id) {
  const std::string_view partner = LegacyServicePartner(service_type);
  for (const std::string& raw : token.GetAudience()) {
    const std::string entry(strutil::TrimSpace(raw));
    if (entry == "*") return true;
    auto pieces = Split(entry, '@');
    if (pieces.size() != 2) continue;
    const std::string_view type = pieces[0];
    const bool type_matches =
        type == "*" || type == service_type || (!partner.empty() && type == partner);
    if (type_matches && (pieces[1] == instance_id || pieces[1] == "*")) return true;
  }
  return false;
}

// The three steps that ask the Access service; the local-only flow replaces
// each by a failure.
struct ServerSteps {
  std::function<Status(const Context&, std::string_view token)> check;
  ReferenceResolver resolve;
  std::function<Status(const Context&, const JwtAccessToken&)> revocation;
};

// Judges a token that ParseTokenWithKey has accepted: expiry first, then audience, then
// revocation. With this order an expired token is refused without a call to the server.
Result<JwtAccessToken> PayloadChecks(const Context& ctx, std::string_view token_text,
                                     const JwtAccessToken& token, std::int64_t threshold,
                                     std::string_view service_type, std::string_view instance_id,
                                     const ServerSteps& steps) {
  const std::int64_t now = utils::time::NowUTCSeconds();
  const std::int64_t exp = token.GetExpiry();
  // An expiry of 0 means none. The expiry second itself counts as expired: with exp 1000, a clock
  // at 999 passes and one at 1000 does not.
  if (exp > 0 && now >= exp) {
    return std::unexpected(
        NewVerificationError(Format("token expired, token expiry [%v] curTime [%v]", exp, now),
                             VerificationErrorTypes::kExpired));
  }
  if (!AudienceTest(token, service_type, instance_id)) {
    // A local mismatch is not final: the server is asked with the whole token text, and its yes
    // returns the token at once, without the revocation step below.
    if (auto st = steps.check(ctx, token_text); !st) {
      return std::unexpected(NewAccessServerTokenVerificationError(
          st.error().Message(), VerificationErrorTypes::kInvalidAudience));
    }
    return token;
  }
  // A token without expiry needs its own test, since 0 minus its issue time would not reach a
  // threshold. With threshold 600, a lifetime of 600 seconds is revocable and 599 is not; a
  // negative threshold switches the lifetime test off.
  const bool revocable = RevocabilityByTokenFlag(token.GetExtension()) || exp == 0 ||
                         (threshold >= 0 && exp - token.GetIssuedAt() >= threshold);
  if (revocable) {
    // A failed call and a token that is gone both end as kRevoked, so a revocable token is
    // accepted only on a clear yes.
    if (auto st = steps.revocation(ctx, token); !st) {
      return std::unexpected(
          NewVerificationError(st.error().Message(), VerificationErrorTypes::kRevoked));
    }
  }
  return token;
}

// Shared by the flows with and without server, which differ only in steps. The text is not
// classified again here, so token_type must already fit it.
Result<JwtAccessToken> Verify(const Context& ctx, std::string_view token, const crypto::Key& key,
                              std::int64_t threshold, AccessTokenType token_type,
                              std::string_view service_type, std::string_view instance_id,
                              const ServerSteps& steps) {
  switch (token_type) {
    case AccessTokenType::kReferenceTokenType: {
      // No signature is checked here for a reference token, so the server must accept the text
      // before it is resolved. The resolved token is returned as it is, without PayloadChecks.
      if (auto st = steps.check(ctx, token); !st) {
        return std::unexpected(NewAccessServerTokenVerificationError(
            st.error().Message(), VerificationErrorTypes::kInvalidSignature));
      }
      return steps.resolve(ctx, token);
    }
    case AccessTokenType::kJwtTokenType: {
      TokenParseResult parsed = ParseTokenWithKey(key, token);
      if (!parsed.error) {
        return PayloadChecks(ctx, token, *parsed.token, threshold, service_type, instance_id,
                             steps);
      }
      // The parser can deliver a readable token together with a signature failure. The server then
      // decides, and its yes returns the token without PayloadChecks.
      if (parsed.token && IsSignatureFailure(*parsed.error)) {
        if (auto st = steps.check(ctx, token); !st) {
          return std::unexpected(NewAccessServerTokenVerificationError(
              st.error().Message(), VerificationErrorTypes::kInvalidSignature));
        }
        return *parsed.token;
      }
      // An error that already is a VerificationError keeps its own type; the others are wrapped as
      // kInvalidToken, so callers find a type either way.
      if (parsed.error->As<VerificationError>() != nullptr) return std::unexpected(*parsed.error);
      return std::unexpected(
          NewVerificationError(parsed.error->Message(), VerificationErrorTypes::kInvalidToken));
    }
    default:
      return std::unexpected(
          NewVerificationError("token type isn't found", VerificationErrorTypes::kInvalidToken));
  }
}

// Gives OK only when the call went through and the server reported success. The audience is sent
// as one type@id text, for instance kqlnk@n1, the form AudienceTest reads.
Status ServerCheck(const Context& ctx, contracts::AuthenticationResourceClient& stub,
                   std::string_view token, std::string_view service_type,
                   std::string_view instance_id) {
  authpb::TokenVerifyRequest req;
  req.set_token(std::string(token));
  req.set_verify_audience(std::string(service_type) + "@" + std::string(instance_id));
  ScopedContext scope(ctx);
  auto answer = stub.VerifyToken(scope.ctx(), req, contracts::CallerOptions(kVerifyMethod));
  if (!answer) {
    return std::unexpected(
        Errorf("token verification with the server failed (failed to execute gRPC call), err [%v]",
               answer.error()));
  }
  if (answer->successful()) return OkStatus();
  return std::unexpected(
      Errorf("token verification with the server failed (failed to execute gRPC call), reason [%s]",
             answer->reason()));
}

Status RevocationTest(const Context& ctx, contracts::TokenResourceClient& stub,
                      const JwtAccessToken& token) {
  const std::string id = token.GetTokenId();
  // A token without an id cannot be looked up, so it counts as revoked without a call.
  if (id.empty()) return std::unexpected(Errorf("token revoked"));
  tokenpb::TokenExistsRequest req;
  req.set_token_id(id);
  ScopedContext scope(ctx);
  auto answer = stub.Exists(scope.ctx(), req, contracts::CallerOptions(kTokenExistsMethod));
  if (!answer) {
    return std::unexpected(
        Errorf("failed to verify the token with the access server, err [%s]", answer.error()));
  }
  if (answer->exists()) return OkStatus();
  return std::unexpected(Errorf("token revoked"));
}

}  // namespace

const std::string& EncodedRefTokenPrefix() {
  // Built once and never deleted, so the reference stays valid until the process ends. Six bytes
  // fill two base64 groups exactly, giving eight characters without padding, so the encoding of a
  // longer text starting with these bytes starts with this prefix too.
  static const auto* prefix = new std::string(crypto::Base64UrlPaddedEncode("reftkn"));
  return *prefix;
}

std::string_view LegacyServicePartner(std::string_view service_type) {
  if (service_type == "kqcon") return "kqlnk";
  if (service_type == "kqlnk") return "kqcon";
  return "";
}

bool RevocabilityByTokenFlag(std::string_view extension) {
  if (extension.empty()) return false;
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  // {"revocable":"true"} yields false, because the member is a string and not a boolean.
  nlohmann::json doc = nlohmann::json::parse(extension, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("revocable");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

Result<JwtAccessToken> VerifyTokenWithKey(
    const Context& ctx, std::string_view token, const crypto::Key& key, std::int64_t threshold,
    contracts::AuthenticationResourceClient& auth_stub, std::string_view service_type,
    std::string_view instance_id, contracts::TokenResourceClient& token_stub,
    const ReferenceResolver& resolver, AccessTokenType token_type, std::string_view /*root_cert*/) {
  ServerSteps steps;
  // The lambdas hold references to this function's parameters, so steps must not outlive the call.
  steps.check = [&](const Context& c, std::string_view t) {
    return ServerCheck(c, auth_stub, t, service_type, instance_id);
  };
  steps.resolve = resolver;
  steps.revocation = [&](const Context& c, const JwtAccessToken& t) {
    return RevocationTest(c, token_stub, t);
  };
  return Verify(ctx, token, key, threshold, token_type, service_type, instance_id, steps);
}

Result<JwtAccessToken> VerifyTokenWithKeyWithoutServer(
    const Context& ctx, std::string_view token, const crypto::Key& key, std::int64_t threshold,
    AccessTokenType token_type, std::string_view service_type, std::string_view instance_id,
    std::string_view /*root_cert*/) {
  // With each step failing, what can still be accepted is a JWT that parses with the key, is
  // unexpired, names this service and is not revocable. The resolve step is not reached, because
  // Verify stops at the failed check before it.
  ServerSteps steps;
  steps.check = [](const Context&, std::string_view) -> Status {
    return std::unexpected(Error(std::string(kNotSupported)));
  };
  steps.resolve = [](const Context&, std::string_view) -> Result<JwtAccessToken> {
    return std::unexpected(Error(std::string(kNotSupported)));
  };
  steps.revocation = [](const Context&, const JwtAccessToken&) -> Status {
    return std::unexpected(Error(std::string(kNotSupported)));
  };
  return Verify(ctx, token, key, threshold, token_type, service_type, instance_id, steps);
}

// Tells the kinds apart by shape first and by parsing second. kInvalidTokenType comes with an
// error, but kReferenceTokenType can carry one too, so callers must look at error before using
// type.
AccessTokenTypeResult AccessTokenService::GetAccessTokenType(const Context& ctx,
                                                             std::string_view token) {
  const std::string& prefix = EncodedRefTokenPrefix();
  if (token.size() == kReferenceTokenLength && token.starts_with(prefix)) {
    auto decoded = crypto::Base64UrlDecode(token);
    if (!decoded) return {AccessTokenType::kInvalidTokenType, decoded.error()};
    auto fields = Split(*decoded, ':');
    // A decoded text such as reftkn:01:1700000000:abc has a two-character second field and a
    // ten-character third one, the expiry in seconds. Text that does not fit falls through to the
    // JWT parser.
    if (fields.size() >= 3 && fields[1].size() == 2 && fields[2].size() == 10) {
      std::int64_t expiry = 0;
      auto [p, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), expiry);
      // from_chars stops at the first character it cannot use and still reports success, so the
      // end pointer is compared too: 17000000x0 would otherwise read as 17000000.
      if (ec != std::errc() || p != fields[2].data() + fields[2].size()) {
        return {AccessTokenType::kInvalidTokenType,
                Errorf("strconv.ParseInt: parsing %q: invalid syntax", fields[2])};
      }
      if (expiry > 0 && utils::time::NowUTCSeconds() >= expiry) {
        return {
            AccessTokenType::kReferenceTokenType,
            NewVerificationError("reference token is expired", VerificationErrorTypes::kExpired)};
      }
      return {AccessTokenType::kReferenceTokenType, std::nullopt};
    }
  }
  auto parsed = ParseToken(ctx, token);
  if (parsed) return {AccessTokenType::kJwtTokenType, std::nullopt};
  // ParseToken has no key, so a signature failure here still means the text is a JWT; Verify
  // judges the signature later with the root key.
  if (IsSignatureFailure(parsed.error())) {
    if (p_.logger) p_.logger->Debugfc(ctx, "Parse token error: %+v", parsed.error());
    return {AccessTokenType::kJwtTokenType, std::nullopt};
  }
  return {AccessTokenType::kInvalidTokenType,
          NewVerificationError(parsed.error().Message(), VerificationErrorTypes::kInvalidToken)};
}

Result<std::int64_t> AccessTokenService::RevocableThreshold(const Context& ctx) {
  // The bypass flow reads the threshold from the local metadata and does not touch the config
  // service. Otherwise a failed config fetch fails the whole verification, as PayloadChecks could
  // not tell which lifetimes are revocable.
  if (p_.token_verification_metadata->should_bypass_server) {
    return p_.token_verification_metadata->GetRevocableExpiryThreshold();
  }
  auto shared = p_.config_service->GetSharedConfig(ctx);
  if (!shared) {
    return std::unexpected(
        Errorf("failed verifying token, could not fetch shared config from access, err [%v]",
               shared.error()));
  }
  return shared->token_revocable_expiry_threshold_seconds;
}

Result<std::pair<crypto::Key, std::string>> AccessTokenService::GetOrInitRootPublicKey(
    const Context& ctx) {
  TokenVerificationMetadata& md = *p_.token_verification_metadata;
  {
    ReaderMutexLock lock(*p_.certificates_mutex);
    if (md.access_public_key) return std::make_pair(*md.access_public_key, md.root_cert_raw);
  }
  // The fetch runs without the lock, so a slow Access service stalls only
  // the verifications that need the key, never the client's other calls.
  return md.root_key_fetch
      .Do(ctx,
          [&](const Context& c) -> Result<std::pair<crypto::Key, std::string>> {
            std::uint64_t generation = 0;
            {
              ReaderMutexLock lock(*p_.certificates_mutex);
              // Looks again because another caller may have stored the key after the first look
              // released its lock.
              if (md.access_public_key) {
                return std::make_pair(*md.access_public_key, md.root_cert_raw);
              }
              generation = md.root_key_generation;
            }
            const std::string url = p_.endpoints_provider(common::kEndPointCertRoot);
            auto answer = p_.http_client->Get(c, url, {});
            std::string text;
            if (auto got = utils::xhttp::HandleErrorAndParseAndCloseResponse(answer, &text); !got) {
              return std::unexpected(got.error());
            }
            // The body holds the certificate's DER bytes as base64 text; surrounding white space,
            // such as a final newline, is removed before decoding.
            auto der = crypto::Base64StdDecode(strutil::TrimSpace(text));
            if (!der) return std::unexpected(der.error());
            auto key = crypto::Key::FromCertificateDer(*der);
            if (!key) return std::unexpected(key.error());
            {
              WriterMutexLock lock(*p_.certificates_mutex);
              // If the generation moved during the download, the result goes to the caller but is
              // not cached. The failure returns above store nothing either, so a later call can
              // try again.
              if (md.root_key_generation == generation) {
                md.access_public_key = *key;
                md.root_cert_raw = *der;
              }
            }
            return std::make_pair(*key, *der);
          })
      .result;
}

Result<JwtAccessToken> AccessTokenService::GetJWTFromReferenceToken(const Context& ctx,
                                                                    std::string_view reference) {
  auto client = p_.grpc_client_producer->GetOrCreateGrpcClient();
  if (!client) return std::unexpected(client.error());
  auto stub = p_.token_resource_client_producer((*client)->GetConnection());
  tokenpb::GetTokenByReferenceRequest req;
  req.set_reference_token(std::string(reference));
  ScopedContext scope(ctx);
  auto answer =
      stub->GetTokenByReference(scope.ctx(), req, contracts::CallerOptions(kByReferenceMethod));
  if (!answer) {
    std::string text = Format(
        "failed to get reference token value, failed to execute gRPC call GetTokenByReference. "
        "The error is: %v",
        answer.error());
    // NOT_FOUND becomes a typed kRevoked error; other call failures keep the original error as
    // their cause and get no verification type.
    if (contracts::StatusCode(answer.error()) == grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(
          NewVerificationError(std::move(text), VerificationErrorTypes::kRevoked));
    }
    return std::unexpected(Error(std::move(text), kGenericError, answer.error()));
  }
  // Without this test protobuf would hand out a default payload, and the token built below would
  // be blank with exp 0, which PayloadChecks reads as no expiry.
  if (!answer->has_token_payload()) {
    return std::unexpected(
        Errorf("failed to get reference token value, token value does not exist"));
  }
  const tokenpb::TokenPayload& payload = answer->token_payload();
  // issued_at is divided down from milliseconds, and expiry counts seconds from it. With issued_at
  // 1700000000500 and expiry 3600, iat becomes 1700000000 and exp 1700003600.
  const std::int64_t issued_at = payload.issued_at() / 1000;
  JwtAccessToken token;
  ClaimsSet& claims = *token.claims_set;
  claims["jti"] = payload.token_id();
  claims["aud"] = payload.audience();
  // A zero expiry must stay 0, the mark for no expiry; adding iat would make the token expire at
  // the moment it was issued.
  claims["exp"] = payload.expiry() != 0 ? payload.expiry() + issued_at : std::int64_t{0};
  claims["ext"] = payload.has_extension() ? payload.extension().value() : std::string();
  claims["iat"] = issued_at;
  claims["iss"] = payload.issuer();
  claims["scp"] = payload.scope();
  claims["kq_rscp"] = payload.restricted_scope();
  claims["sub"] = payload.subject();
  claims["kid"] = payload.kid();
  return token;
}

// Classifies the token, gets the threshold and the root key, then runs the flow with or without
// server. A failed preparation after the classification fills only error, and a refusal by the
// flow fills only result.
VerifyTokenOutcome AccessTokenService::VerifyToken(const Context& ctx, std::string_view token,
                                                   const models::ServiceId& service_id) {
  AccessTokenTypeResult kind = GetAccessTokenType(ctx, token);
  if (kind.error) {
    if (p_.logger) p_.logger->Debugfc(ctx, "%v", *kind.error);
    // Both members are set here, unlike at the later returns, so the failure shows whichever one
    // the caller tests.
    return {VerifyResult{std::nullopt, kind.error}, kind.error};
  }
  auto threshold = RevocableThreshold(ctx);
  if (!threshold) {
    if (p_.logger) p_.logger->Debugfc(ctx, "%v", threshold.error());
    return {std::nullopt, threshold.error()};
  }
  // The bypass flow needs the key too, so even there a verification with an empty cache fetches
  // the certificate over HTTP.
  auto root = GetOrInitRootPublicKey(ctx);
  if (!root) {
    Error err = Errorf("failed verifying token, could not fetch the root public key, err [%v]",
                       root.error());
    if (p_.logger) p_.logger->Debugfc(ctx, "%v", err);
    return {std::nullopt, err};
  }
  const auto& [key, cert] = *root;
  Result<JwtAccessToken> verified = std::unexpected(Error("not verified"));
  if (p_.token_verification_metadata->should_bypass_server) {
    verified =
        VerifyTokenWithKeyWithoutServer(ctx, token, key, *threshold, kind.type,
                                        service_id.service_type, service_id.instance_id, cert);
  } else {
    auto client = p_.grpc_client_producer->GetOrCreateGrpcClient();
    if (!client) {
      Error err =
          Errorf("failed verifying token, failed to create gRPC client, err [%v]", client.error());
      if (p_.logger) p_.logger->Debugfc(ctx, "%v", err);
      return {std::nullopt, err};
    }
    // One connection serves both stubs, which stay alive until VerifyTokenWithKey has returned.
    contracts::ConnectionPtr conn = (*client)->GetConnection();
    auto auth_stub = contracts::NewAuthenticationResourceClient(conn);
    auto token_stub = p_.token_resource_client_producer(conn);
    ReferenceResolver resolver = [this](const Context& c, std::string_view ref) {
      return GetJWTFromReferenceToken(c, ref);
    };
    verified = VerifyTokenWithKey(ctx, token, key, *threshold, *auth_stub, service_id.service_type,
                                  service_id.instance_id, *token_stub, resolver, kind.type, cert);
  }
  if (!verified) {
    if (p_.logger) p_.logger->Debugfc(ctx, "%v", verified.error());
    return {VerifyResult{std::nullopt, verified.error()}, std::nullopt};
  }
  return {VerifyResult{std::move(*verified), std::nullopt}, std::nullopt};
}

}  // namespace vantora::accessclient::service
