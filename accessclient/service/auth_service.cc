/*
 * Logs callers in and decides what they may do. A login takes a token out of an authorization
 * header, verifies it through a cache keyed by token and service, and turns it into a principal
 * carrying a parsed scope; a decision reads that scope first, then project roles, and asks the ACL
 * last. Resource queries go the other way and walk the ACL's effective permissions to list
 * repositories instead of testing one. A token that was judged and refused is kept apart from a
 * verification that could not be carried out, because only a refusal is cached and only a refusal
 * can lead to the Basic credentials fallback.
 */
#include "accessclient/service/auth_service.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "accessclient/models/json_fields.h"
#include "accessclient/permissions_cache/custom_data/custom_data.h"
#include "accessclient/service/access_client.h"
#include "accessclient/utils/serviceid/serviceid.h"
#include "accessclient/utils/strs/strs.h"
#include "accessclient/utils/time/time.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/thread_share.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "contracts/proto/permission/permission.pb.h"

namespace vantora::accessclient::service {
namespace {

namespace permission_pb = ::com::zorvex::access::v1::permission;
namespace auth_pb = ::com::zorvex::access::v1::authentication;
namespace strs = utils::strs;
using permissions::PermissionScope;

constexpr std::string_view kSpanPrefix = "access_client.AuthService.";

// Opens the operation's span and ends it with the error being returned.
class Span {
 public:
  // Callers must pass ctx() on to nested calls rather than the context they were given, so that
  // those calls run under this span. With op "IsAdmin" the span is named
  // "access_client.AuthService.IsAdmin".
  Span(const Context& ctx, const tracing::TracerPtr& tracer, std::string_view op) {
    auto [span_ctx, span] =
        tracing::StartSpan(ctx, tracer.get(), std::string(kSpanPrefix) + std::string(op));
    ctx_ = std::move(span_ctx);
    span_ = std::move(span);
  }
  // Runs when the operation's scope is left, after the return value is built, so an error recorded
  // by Return() is already in err_. A path that returns without Return() ends the span with no
  // error.
  ~Span() { tracing::EndSpan(*span_, err_); }
  const Context& ctx() const { return ctx_; }
  template <typename T>
  T Return(T result) {
    // Only the error is copied into the span; the result itself passes through unchanged, which
    // lets a return statement wrap a success or a failure alike.
    if (!result) err_ = result.error();
    return result;
  }

 private:
  Context ctx_ = Context::Background();
  std::shared_ptr<tracing::Span> span_;
  std::optional<Error> err_;
};

// Holds the two sides of the colon as decoded. Either may be empty, since decoding insists only on
// the colon.
struct BasicAuthCredentials {
  std::string username;
  std::string password;
};

// Expects the part of the header after "Basic ". Text that is not valid base64 and decoded text
// without a colon are both errors; a lone ":" decodes to an empty user name and an empty password.
Result<BasicAuthCredentials> DecodeBasicAuth(std::string_view text) {
  auto decoded = crypto::Base64StdDecode(text);
  if (!decoded) return std::unexpected(decoded.error());
  auto [user, password, found] = strs::Cut(*decoded, ":");
  if (!found) return std::unexpected(Errorf("invalid basic auth format"));
  return BasicAuthCredentials{std::string(user), std::string(password)};
}

// Finds the token in either header form: "Bearer abc" gives "abc", while for "Basic" the token is
// the password and the user name is dropped. The method is compared by exact case, so "bearer abc"
// is refused as unsupported.
Result<std::string> ExtractAuthHeaderToken(std::string_view header) {
  if (header.empty()) return std::unexpected(Errorf("authorization header is empty"));
  auto [method, rest, two] = strs::Cut(header, " ");
  if (two && !rest.empty()) {
    if (method == "Basic") {
      auto creds = DecodeBasicAuth(rest);
      if (!creds) return std::unexpected(Errorf("unsupported authorization method: %s", method));
      return creds->password;
    }
    if (method == "Bearer") return std::string(rest);
    return std::unexpected(Errorf("unsupported authorization method: %s", method));
  }
  // Reached when there is no space or nothing after it, so both "Bearer" and "Bearer " end here.
  // Other methods in that shape get the general message below.
  if (method == "Bearer") return std::unexpected(Errorf("bearer authorization token is empty"));
  return std::unexpected(Errorf("authorization token is empty"));
}

// Keeps the user name that ExtractAuthHeaderToken drops, because the fallback login has to send
// both parts. An empty payload needs no test of its own: it cannot yield the colon that
// DecodeBasicAuth requires.
Result<BasicAuthCredentials> ExtractBasicAuthCredentials(std::string_view header) {
  if (header.empty()) return std::unexpected(Errorf("authorization header is empty"));
  auto [method, rest, two] = strs::Cut(header, " ");
  if (!two || method != "Basic") return std::unexpected(Errorf("not a Basic auth header"));
  auto creds = DecodeBasicAuth(rest);
  if (!creds) {
    return std::unexpected(Errorf("failed to decode Basic auth credentials: %w", creds.error()));
  }
  return creds;
}

// Tells which resource types may be put to the ACL. PrincipalCanDoInternal denies a type outside
// this set once scopes and project roles have failed to grant it, so adding a name here opens the
// ACL path for that type.
bool IsLegacyResourceType(const permissions::ResourceType& t) {
  // Built once on the first call, with the language guarding against two threads doing it
  // together, and never destroyed, so a call made late during process exit still finds it. The
  // views point at string literals, which live as long as the program.
  static const auto* legacy = new std::set<std::string_view>{"repo",
                                                             "build",
                                                             "release-bundle",
                                                             "scanlet-policy",
                                                             "scanlet-watch",
                                                             "scanlet-report",
                                                             "scanlet-source",
                                                             "ml-model",
                                                             "ml-datasource",
                                                             "ml-featureset",
                                                             "ml-secret",
                                                             "ml-runtime-env",
                                                             "application",
                                                             "artifact",
                                                             "sievix-policy-enforcement",
                                                             "application-version",
                                                             "certivo-policy",
                                                             "system"};
  return legacy->contains(t.Name());
}

// Rewrites the target into the form that the later checks compare. It is not idempotent: a second
// pass would put the stage in front again, so it must run once, on a copy the caller does not
// reuse.
void NormalizeScope(PermissionScope& scope) {
  if (scope.resource_type == permissions::kResourceTypeApplicationVersion &&
      std::find(scope.actions.begin(), scope.actions.end(), permissions::kActionExecute) !=
          scope.actions.end()) {
    // For an execute request, stage "prod" and target "app:1" become "prod:app:1". Only the first
    // stage value is used, and a missing or empty stage leaves the target as it was.
    auto it = scope.attributes.find("stage");
    if (it != scope.attributes.end() && !it->second.empty() && !it->second.front().empty()) {
      scope.target = it->second.front() + ":" + scope.target;
    }
  }
  // A wildcard asked for within a project narrows to the project itself: "*" with project key "p1"
  // becomes "p1". An empty key or "default" names no such project and keeps "*".
  if ((scope.resource_type == permissions::kResourceTypeCertivoPolicy ||
       scope.resource_type == permissions::kResourceTypeApplication) &&
      scope.target == "*" && !scope.project_key.empty() && scope.project_key != "default") {
    scope.target = scope.project_key;
  }
}

// Scans all options and lets the last recognised value win. Options of another type, values that
// are not strings and texts that ParseRepoType does not know are skipped, so kRepoTypeUnset comes
// back when nothing fits.
models::DepovaultRepoType ExtractRepoType(const std::vector<AdditionalOpt>& options) {
  models::DepovaultRepoType type = permissions_cache::custom_data::kRepoTypeUnset;
  for (const AdditionalOpt& o : options) {
    if (o.opt_type == nullptr || o.opt_type->Name() != "depovault_repo_type") continue;
    // The pointer form of any_cast yields null on a type mismatch instead of throwing. The match
    // is exact: a value stored as const char* is not a std::string and is passed over.
    const std::string* text = std::any_cast<std::string>(&o.value);
    if (text == nullptr) continue;
    auto [value, found] = permissions_cache::custom_data::ParseRepoType(*text);
    if (found) type = value;
  }
  return type;
}

// The scope's own "repoType" attribute takes precedence over the options. Only its first value is
// looked at, and one that is not recognised falls through to the options rather than failing the
// check.
models::DepovaultRepoType ExtractRepoTypeFromScopeOrOpt(const std::vector<AdditionalOpt>& options,
                                                        const PermissionScope& scope) {
  auto it = scope.attributes.find("repoType");
  if (it != scope.attributes.end() && !it->second.empty()) {
    auto [value, found] = permissions_cache::custom_data::ParseRepoType(it->second.front());
    if (found) return value;
  }
  return ExtractRepoType(options);
}

// Translates a scope into the ACL's terms. An empty optional means the type has no counterpart
// there, which CanDoActionByPermissions turns into a denial and not into an error.
std::optional<models::ResourceDetails> PermissionScopeToResourceDetails(
    const std::vector<AdditionalOpt>& options, const PermissionScope& scope) {
  permission_pb::ResourceType type;
  // The lookup goes by the enum's value name, so Key() must spell it exactly. NO_RESOURCE_TYPE is
  // itself a name that parses, hence the separate test that keeps it from reaching the ACL as if
  // it were a real type.
  if (!permission_pb::ResourceType_Parse(std::string(scope.resource_type.Key()), &type) ||
      type == permission_pb::NO_RESOURCE_TYPE) {
    return std::nullopt;
  }
  return models::ResourceDetails{
      scope.target, type, ExtractRepoTypeFromScopeOrOpt(options, scope), {scope.sub_resource}};
}

// Copies the fields listed here and leaves the rest of UserResponse, groups and custom_data among
// them, at their defaults. The times handled by to_string become decimal text.
models::UserResponse FromUserDetails(const auth_pb::UserDetails& d) {
  models::UserResponse u;
  u.user_name = d.username();
  u.email = d.email();
  u.status = d.status();
  u.realm = d.realm();
  u.last_login_time = std::to_string(d.lastlogintime());
  u.password_last_modified = d.passwordlastmodified();
  u.created = std::to_string(d.created());
  u.modified = std::to_string(d.modified());
  return u;
}

// What a cached verification result holds, roughly: the token's texts,
// its claims (parsed, about twice their text) and the refusal's message.
std::size_t EstimatedBytes(const VerifyResult& result) {
  std::size_t bytes = sizeof(VerifyResult);
  if (const auto& t = result.token) {
    bytes += t->signed_jwt.size() + t->token_value.size();
    // dump() serialises the whole document, so this estimate costs real work; it is made when an
    // entry is stored and not on a cache hit. Claims of 500 characters count as 1000 bytes.
    if (t->claims_set) bytes += 2 * t->claims_set->dump().size();
    if (t->jws_header) bytes += 2 * t->jws_header->dump().size();
  }
  if (result.verification_error) bytes += result.verification_error->Message().size();
  return bytes;
}

// A kept principal shares the token's claims; its own part is the parsed
// scope, about four times the scope's text.
std::size_t EstimatedBytes(const VerifyResult& result,
                           const std::shared_ptr<const AccessPrincipal>& principal) {
  std::size_t bytes = EstimatedBytes(result);
  if (principal && result.token) {
    // A scope text of 50 characters adds 200 bytes to the size of the object itself. The claims
    // are left out here because the overload above has already counted them.
    bytes += sizeof(AccessPrincipal) + 4 * result.token->GetScope().size();
  }
  return bytes;
}

// Whether a login with this scope asks the ACL if its principal is an
// admin: a scope without the admin flag that names a user or a group.
bool AsksAclForAdmin(const parsing::Scope& scope) {
  // Used both when a principal is cached and when one is generated, and the two must agree. If
  // NeedToAddAdminScope asked the ACL in a case this function denies, principals cached by
  // TokenOnlyPrincipal would miss that answer.
  return !scope.admin && (scope.user || !scope.groups.empty());
}

// The principal of a login with `token`, when the token alone makes it:
// its scope parses, names no user (which a login looks up) and needs no
// answer of the ACL. Such a login logs nothing and fails in nothing, so one
// principal serves them all.
std::shared_ptr<const AccessPrincipal> TokenOnlyPrincipal(const JwtAccessToken& token,
                                                          const models::ServiceId& id) {
  // A null return is not a failure: it sends each login through GeneratePrincipal, where a scope
  // that does not parse is logged and reported. The user test is needed beside AsksAclForAdmin,
  // since a scope with both the user and the admin flag asks the ACL nothing yet still needs the
  // user lookup.
  auto scope = parsing::ParseScope(token.GetScope());
  if (!scope || scope->user || AsksAclForAdmin(*scope)) return nullptr;
  return NewAccessPrincipalWithServiceId(token, std::move(*scope), id.service_type, id.instance_id);
}

}  // namespace

// The parts are moved into p_ first and the caches are then built from p_, never from the emptied
// argument. This relies on p_ being declared ahead of the caches in the class, as members are
// initialised in declaration order.
AccessAuthService::AccessAuthService(AuthServiceParts parts)
    : p_(std::move(parts)),
      verify_cache_(
          p_.verify_cache_expiration,
          {.max_entries = p_.bounds.max_cached_tokens, .max_bytes = p_.bounds.max_cache_bytes},
          p_.clock),
      project_keys_cache_(p_.verify_cache_expiration, p_.verify_cache_expiration, p_.clock) {
  // Gives the methods below a logger they can call without a null test.
  if (!p_.logger) p_.logger = log::NilLogger();
  // Held behind Load and Store, unlike the other caches. AccessMtlsAuthenticate loads the pointer
  // once and keeps to that instance for both its lookup and its store.
  certs_to_user_cache_.Store(std::make_shared<utils::cache::Cache<Result<models::UserResponse>>>(
      p_.verify_cache_expiration, p_.verify_cache_expiration, p_.clock));
}

// --- Login ---

Result<AccessAuthPrincipalPtr> AccessAuthService::LoginByAuthHeader(const Context& ctx,
                                                                    std::string_view header,
                                                                    std::string_view service_id) {
  Span span(ctx, p_.tracer, "LoginByAuthHeader");
  auto token = ExtractAuthHeaderToken(header);
  if (!token) return span.Return(Result<AccessAuthPrincipalPtr>(std::unexpected(token.error())));
  // Checked before the token is hashed or verified, so an oversized one costs neither. A token of
  // exactly max_token_bytes still passes.
  if (token->size() > p_.bounds.max_token_bytes) {
    // Not a refusal of the token's own: no fallback to Basic credentials.
    return span.Return(Result<AccessAuthPrincipalPtr>(std::unexpected(Errorf(
        kInvalidArgument, "authorization token exceeds %d bytes", p_.bounds.max_token_bytes))));
  }
  auto id = utils::serviceid::Parse(service_id);
  if (!id) return span.Return(Result<AccessAuthPrincipalPtr>(std::unexpected(id.error())));
  // The answer has two layers. An error in the Result means that no verdict was reached; a
  // verification_error inside a successful Result means that the token was judged and refused.
  auto verified = VerifyToken(span.ctx(), *token, *id);
  if (!verified) {
    return span.Return(Result<AccessAuthPrincipalPtr>(std::unexpected(verified.error())));
  }
  if (verified->verification_error) {
    return span.Return(
        Result<AccessAuthPrincipalPtr>(std::unexpected(*verified->verification_error)));
  }
  // Must come before the token is used: on a cache hit that carries a principal, the token field
  // is left empty.
  if (verified->principal) return span.Return(Result<AccessAuthPrincipalPtr>(verified->principal));
  // With neither a refusal nor a principal, VerifyToken has set the token, so the dereference
  // holds. This path runs the user lookup and the ACL question anew on each login, which is why
  // such a principal is not cached.
  return span.Return(GeneratePrincipal(span.ctx(), std::move(*verified->token), *id));
}

// Answers from the cache when it can and otherwise asks the token service and stores the verdict.
// On success the result holds a refusal, a token, a ready principal, or a token together with a
// principal when the entry was just made.
Result<AccessAuthService::Verified> AccessAuthService::VerifyToken(const Context& ctx,
                                                                   const std::string& token,
                                                                   const models::ServiceId& id) {
  // The verdict belongs to a token and a service together, so the same token presented to another
  // service is verified again. The digest stands in for the token text and has a fixed length of
  // 64 characters, so the service type can follow it without a separator.
  const std::string key = crypto::Sha256Hex(token) + id.service_type + "@" + id.instance_id;
  std::optional<Verified> hit;
  // The lambda builds the answer straight from the cached entry and takes only what the login
  // needs: the principal if there is one, otherwise the token. A cached refusal is copied in
  // either case.
  if (verify_cache_.Peek(key, [&](const CachedVerification& cached) {
        hit.emplace(Verified{std::nullopt, cached.result.verification_error, nullptr});
        // Every request with this token reads its claims or its principal,
        // on every thread: the copy counts them on this thread's own line.
        if (cached.principal) {
          hit->principal = ThreadShare(cached.principal);
        } else if (const auto& t = cached.result.token) {
          hit->token = t->WithClaimsOwnedBy(ThreadShare(t->claims_set));
        }
      })) {
    return std::move(*hit);
  }
  VerifyTokenOutcome outcome = p_.token->VerifyToken(ctx, token, id);
  // No verdict was reached, so nothing is cached and the next login with this token asks the token
  // service again.
  if (outcome.error || !outcome.result) {
    Error err = outcome.error.value_or(Errorf("token verification gave no result"));
    p_.logger->Debugfc(ctx, "Failed to verify token: %+v", err);
    return std::unexpected(err);
  }
  const VerifyResult& result = *outcome.result;
  // Refusals are cached as well, which keeps a bad token sent repeatedly from reaching the token
  // service each time. No lifetime is passed, as there may be no token whose expiry could set one.
  if (result.verification_error) {
    p_.logger->Debugfc(ctx, "Bad token provided: %+v", *result.verification_error);
    verify_cache_.Set(key, CachedVerification{result, nullptr}, EstimatedBytes(result));
    return Verified{result.token, result.verification_error, nullptr};
  }
  // Guards the dereference on the next line and those in AddTokenToCache: past this point a cached
  // entry without a refusal has a token.
  if (!result.token) return std::unexpected(Errorf("token verification gave no token"));
  CachedVerification entry{result, TokenOnlyPrincipal(*result.token, id)};
  // The entry has to be stored before its principal is moved into the returned value, or the cache
  // would receive a null principal.
  AddTokenToCache(ctx, entry, key);
  p_.logger->Debugfc(ctx, "Token verified");
  return Verified{result.token, std::nullopt, std::move(entry.principal)};
}

// Gives the smaller of the token's remaining life and the configured cache expiration, in whole
// seconds. With now at 1000 and a bound of 300, an expiry of 1060 gives 60 and an expiry of 2000
// gives 300. It keeps a cached answer from outliving the token it was derived from.
std::chrono::seconds AccessAuthService::RemainingLifetime(const Context& ctx, std::int64_t expiry,
                                                          std::string_view cache) {
  p_.logger->Debugfc(ctx, "accessToken.GetExpiry(): %v", expiry);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(p_.clock->Now().time_since_epoch()).count();
  const std::int64_t remaining = expiry - now;
  // At or past the expiry the answer is zero, never a negative duration.
  if (remaining <= 0) return std::chrono::seconds(0);
  const auto bound =
      std::chrono::duration_cast<std::chrono::seconds>(p_.verify_cache_expiration).count();
  const std::chrono::seconds lifetime(std::min<std::int64_t>(remaining, bound));
  p_.logger->Debugfc(ctx, "%s cache expiry: %v", cache, lifetime);
  return lifetime;
}

// Requires an entry whose token is set, which VerifyToken has checked before calling. Accepted
// tokens get a lifetime of their own here, unlike refusals.
void AccessAuthService::AddTokenToCache(const Context& ctx, const CachedVerification& entry,
                                        const std::string& key) {
  const auto lifetime = RemainingLifetime(ctx, entry.result.token->GetExpiry(), "token");
  verify_cache_.Set(key, entry, EstimatedBytes(entry.result, entry.principal), lifetime);
}

// Makes the principal for tokens that need outside answers. The user check comes first, so a token
// resting solely on a missing user fails before the ACL is asked about admin rights.
Result<AccessAuthPrincipalPtr> AccessAuthService::GeneratePrincipal(const Context& ctx,
                                                                    JwtAccessToken token,
                                                                    const models::ServiceId& id) {
  auto scope = ParseScopeAndAssertUserExistsIfNeeded(ctx, token);
  if (!scope) return std::unexpected(scope.error());
  auto elevate = NeedToAddAdminScope(ctx, *scope, token);
  if (!elevate) return std::unexpected(elevate.error());
  // Admin standing found in the ACL is handed over as an extra scope, leaving the token's own
  // scope text as it was issued.
  std::vector<std::string> extra;
  if (*elevate) extra.emplace_back(parsing::kAdminScope);
  // Both token and scope are moved away here, so this must stay the last step that uses them.
  return NewAccessPrincipalWithServiceId(std::move(token), std::move(*scope), id.service_type,
                                         id.instance_id, extra);
}

// Returns the parsed scope, and looks the user up only when the scope claims a user identity. A
// missing user is fatal only if the token carries nothing else that could grant access.
Result<parsing::Scope> AccessAuthService::ParseScopeAndAssertUserExistsIfNeeded(
    const Context& ctx, const JwtAccessToken& token) {
  const std::string scope_text = token.GetScope();
  auto scope = parsing::ParseScope(scope_text);
  if (!scope) {
    p_.logger->Errorfc(ctx, "parseScope error %v, %+v", scope_text, scope.error());
    return std::unexpected(scope.error());
  }
  const std::string user_name = parsing::ParseSubject(token.GetSubject()).user_name;
  if (!scope->user) return scope;
  // A user scope means nothing without someone to apply it to, so this fails even when the token
  // also names groups or roles.
  if (user_name.empty()) {
    p_.logger->Errorfc(ctx, "Invalid user identity token - subject has no username");
    return std::unexpected(Errorf("invalid user identity token - subject has no username"));
  }
  auto user = p_.user()->GetUser(ctx, user_name);
  if (!user) {
    // A scope holding only the user flag fails here if the lookup does. One that also names a
    // group goes on, and later decisions rest on that group.
    const bool nothing_else = scope->groups.empty() && scope->project_and_roles.empty() &&
                              !scope->admin && scope->permission_scopes.empty();
    if (nothing_else) {
      p_.logger->Errorfc(ctx, "Unauthorized user identity token - user does not exist: %s: %+v",
                         user_name, user.error());
      return std::unexpected(
          Errorf("unauthorized user identity token - user does not exist: %s: %w", user_name,
                 user.error()));
    }
    p_.logger->Debugfc(ctx,
                       "User identity token subject does not exist in Access, relying on other "
                       "scopes for permissions: %s: %+v",
                       user_name, user.error());
  }
  return scope;
}

// Returns false without a call when the scope already has the admin flag or names neither a user
// nor a group. An ACL failure is passed on and fails the login, rather than being taken as "not an
// admin".
Result<bool> AccessAuthService::NeedToAddAdminScope(const Context& ctx, const parsing::Scope& scope,
                                                    const JwtAccessToken& token) {
  if (!AsksAclForAdmin(scope)) return false;
  const std::string subject = token.GetSubject();
  std::string name = parsing::ParseSubject(subject).user_name;
  // The subject of a token that rests on groups alone may hold no user name; the whole subject
  // then serves as the name given to the ACL.
  if (name.empty()) name = subject;
  auto admin = p_.acl()->IsAdmin(ctx, name, scope.user, scope.groups);
  if (!admin) {
    p_.logger->Debugfc(ctx, "Acl IsAdmin failed %v", admin.error().Message());
    return std::unexpected(admin.error());
  }
  return *admin;
}

// --- Decisions ---

Result<bool> AccessAuthService::PrincipalCanDo(const Context& ctx,
                                               const AccessAuthPrincipalPtr& principal,
                                               PermissionScope scope,
                                               const std::vector<AdditionalOpt>& options) {
  Span span(ctx, p_.tracer, "PrincipalCanDo");
  // The null test protects only GetName() in the log call. Judging the principal is left to
  // ToAccessPrincipal below.
  if (p_.logger->IsDebugEnabled() && principal) {
    p_.logger->Debugfc(span.ctx(),
                       "PrincipalCanDo called for principal: %s, resource: %s, actions: %v",
                       principal->GetName(), scope.target, scope.ActionNames());
  }
  auto p = ToAccessPrincipal(principal);
  if (!p) {
    p_.logger->Debugfc(span.ctx(), "Failed to convert principal to accessPrincipal: %v", p.error());
    return span.Return(Result<bool>(std::unexpected(p.error())));
  }
  // The first dereference opens the Result and the second the pointer inside it. The scope is
  // moved because the callee rewrites its own copy.
  return span.Return(PrincipalCanDoInternal(span.ctx(), **p, options, std::move(scope)));
}

// Tries the cheap sources first: restricted patterns, which can only deny, then the admin flag,
// the token's scopes, the project roles and finally the ACL. The first source that grants ends the
// check, so the ACL is asked only when the principal itself settles nothing.
Result<bool> AccessAuthService::PrincipalCanDoInternal(const Context& ctx,
                                                       const AccessPrincipal& principal,
                                                       const std::vector<AdditionalOpt>& options,
                                                       PermissionScope scope) {
  // Has to run before any comparison, so that patterns, scopes, project roles and the ACL all
  // judge the same target.
  NormalizeScope(scope);
  // Read once, since the flag guards many log calls whose arguments would otherwise be built on
  // each decision.
  const bool debug = p_.logger->IsDebugEnabled();
  const auto& parsed = principal.GetParsedScope();
  // A restricted token is held to its patterns; one whose patterns did not
  // parse grants nothing rather than everything else it carries.
  if (principal.HasRestrictedScopeToken()) {
    const auto& patterns = principal.GetRestrictedScopePatterns();
    // One matching pattern is enough, but a match grants nothing by itself: it only lets the
    // request go on to the ordinary checks. This stands before the admin test so that a restricted
    // token with the admin flag is still held to its patterns.
    const bool covered = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const auto& pt) { return pt.Match(scope); });
    if (!covered) {
      if (debug) {
        p_.logger->Debugfc(
            ctx, "Permission denied by restricted scope patterns for Permission Scope: %v", scope);
      }
      return false;
    }
  }
  // The admin flag opens every resource type except the internal one, which also requires a
  // service principal. Another admin asking for the internal type is not denied here but goes on
  // to the remaining checks.
  if (parsed.admin && (scope.resource_type != permissions::kResourceTypeInternal ||
                       principal.IsServicePrincipal())) {
    if (debug) {
      p_.logger->Debugfc(ctx, "Access granted by admin status for principal: %s",
                         principal.GetName());
    }
    return true;
  }
  if (debug) {
    p_.logger->Debugfc(ctx, "Checking scope match for principal: %s, scope: %s, actions: %v",
                       principal.GetName(), scope.target, scope.ActionNames());
  }
  for (std::size_t i = 0; i < parsed.permission_scopes.size(); ++i) {
    if (debug) {
      p_.logger->Debugfc(ctx, "Checking permission scope %d: %+v", i, parsed.permission_scopes[i]);
    }
    if (parsed.permission_scopes[i].Match(scope)) {
      if (debug)
        p_.logger->Debugfc(ctx, "Scope found in principal's parsed scope, granting access");
      return true;
    }
  }
  p_.logger->Debugfc(ctx, "scope is not in principal");
  // Each project's roles are asked in turn until one grants. Without a project service the roles
  // grant nothing and the check moves on.
  for (const auto& [project_key, roles] : parsed.project_and_roles) {
    if (p_.project_service &&
        p_.project_service->CanProjectRoleDo(ctx, project_key, roles, scope)) {
      if (debug) p_.logger->Debugfc(ctx, "Project role permissions granted access");
      return true;
    }
  }
  if (IsLegacyResourceType(scope.resource_type)) {
    if (debug) {
      p_.logger->Debugfc(ctx, "Checking permissions through ACL for principal: %s",
                         principal.GetName());
    }
    // An ACL failure goes back to the caller as an error, so it can be told apart from a plain
    // denial.
    auto granted = CanDoActionByPermissions(ctx, options, principal, scope, debug);
    if (!granted) {
      if (debug)
        p_.logger->Debugfc(ctx, "Error checking permissions through ACL: %v", granted.error());
      return std::unexpected(granted.error());
    }
    if (debug) p_.logger->Debugfc(ctx, "ACL permission check result: %t", *granted);
    return *granted;
  }
  if (debug) {
    p_.logger->Debugfc(ctx, "Resource type %s is not legacy, denying access", scope.resource_type);
  }
  return false;
}

// Asks the ACL about one action at a time, and all of them must be granted. With read granted and
// write refused, a request for both is denied, and actions listed after write are not asked about.
Result<bool> AccessAuthService::CanDoActionByPermissions(const Context& ctx,
                                                         const std::vector<AdditionalOpt>& options,
                                                         const AccessPrincipal& principal,
                                                         const PermissionScope& scope, bool debug) {
  auto details = PermissionScopeToResourceDetails(options, scope);
  if (!details) {
    if (debug) {
      p_.logger->Debugfc(ctx, "%v resource type not found in permissions resource types",
                         scope.resource_type);
    }
    return false;
  }
  const auto& parsed = principal.GetParsedScope();
  if (debug) {
    p_.logger->Debugfc(ctx, "***\tCanDoAction input\t***");
    p_.logger->Debugfc(ctx, "username: \t%v", principal.GetName());
    p_.logger->Debugfc(ctx, "resource: \t%+v", *details);
    p_.logger->Debugfc(ctx, "actions: \t%v (%v)", scope.ActionCodes(), scope.ActionNames());
    p_.logger->Debugfc(ctx, "userScope: %t", parsed.user);
    p_.logger->Debugfc(ctx, "groups: \t%v", parsed.groups);
    p_.logger->Debugfc(ctx, "***\tCanDoAction input end\t*** ");
  }
  // Fetched once so that all actions of this request are put to the same ACL object.
  auto acl = p_.acl();
  for (const auto& action : scope.actions) {
    auto granted = acl->CanDoAction(ctx, principal.GetName(), *details, action.Code(), parsed.user,
                                    parsed.groups);
    if (!granted) return std::unexpected(granted.error());
    if (!*granted) {
      if (debug) {
        p_.logger->Debugfc(ctx, "Action %q (%s) is not granted for principal %s", action.Name(),
                           action.Code(), principal.GetName());
      }
      return false;
    }
  }
  return true;
}

// Asks the permission question first and looks at the kind of principal only if that is granted. A
// denial and an error are both returned as they came.
Result<bool> AccessAuthService::PrincipalCanDoAndIsService(
    const Context& ctx, const AccessAuthPrincipalPtr& principal, PermissionScope scope,
    const std::vector<AdditionalOpt>& options) {
  Span span(ctx, p_.tracer, "PrincipalCanDoAndIsService");
  auto can = PrincipalCanDo(span.ctx(), principal, std::move(scope), options);
  if (!can || !*can) return span.Return(can);
  return span.Return(IsServicePrincipal(span.ctx(), principal));
}

// Returns positions in the given list, not the scopes themselves: if the second of three is
// denied, the answer is {0, 2}. Callers must keep the list in the same order to read it.
Result<std::set<std::size_t>> AccessAuthService::PrincipalCanDoMany(
    const Context& ctx, const AccessAuthPrincipalPtr& principal,
    const std::vector<PermissionScope>& scopes) {
  Span span(ctx, p_.tracer, "PrincipalCanDoMany");
  using R = Result<std::set<std::size_t>>;
  // Returns before the principal is converted, so an empty request succeeds whatever the principal
  // is.
  if (scopes.empty()) return std::set<std::size_t>{};
  if (principal) {
    p_.logger->Debugfc(span.ctx(),
                       "PrincipalCanDoMany called for principal: %s, checking %d scopes",
                       principal->GetName(), scopes.size());
  }
  auto p = ToAccessPrincipal(principal);
  if (!p) {
    p_.logger->Debugfc(span.ctx(), "Failed to convert principal to accessPrincipal: %v", p.error());
    return span.Return(R(std::unexpected(p.error())));
  }
  // One context serves the whole batch; making it inside the loop would give each scope a fresh
  // one.
  const Context memo = permissions_cache::NewContextCache(span.ctx());
  std::set<std::size_t> allowed;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    // Passes a copy of the scope, because normalising rewrites it and the caller's list must stay
    // intact. No options are given, so a repository type can come only from a scope's own
    // attributes.
    auto can = PrincipalCanDoInternal(memo, **p, {}, scopes[i]);
    // A single failed check discards the answers gathered so far, so the caller never takes a
    // partial set for a complete one.
    if (!can) return span.Return(R(std::unexpected(can.error())));
    if (*can) allowed.insert(i);
  }
  p_.logger->Debugfc(span.ctx(), "PrincipalCanDoMany returning %d allowed scopes out of %d",
                     allowed.size(), scopes.size());
  return allowed;
}

// Answers from the token's admin flag when it is set and otherwise asks the ACL. Unlike
// NeedToAddAdminScope, it asks even when the scope names neither a user nor a group.
Result<bool> AccessAuthService::IsAdmin(const Context& ctx,
                                        const AccessAuthPrincipalPtr& principal) {
  Span span(ctx, p_.tracer, "IsAdmin");
  auto p = ToAccessPrincipal(principal);
  if (!p) return span.Return(Result<bool>(std::unexpected(p.error())));
  const auto& scope = (*p)->GetParsedScope();
  if (scope.admin) return true;
  return span.Return(p_.acl()->IsAdmin(span.ctx(), (*p)->GetName(), scope.user, scope.groups));
}

Result<bool> AccessAuthService::IsServiceAdmin(const Context& ctx,
                                               const AccessAuthPrincipalPtr& principal) {
  Span span(ctx, p_.tracer, "IsServiceAdmin");
  auto p = ToAccessPrincipal(principal);
  if (!p) return span.Return(Result<bool>(std::unexpected(p.error())));
  return (*p)->IsServiceAdmin();
}

Result<bool> AccessAuthService::IsServicePrincipal(const Context& ctx,
                                                   const AccessAuthPrincipalPtr& principal) {
  Span span(ctx, p_.tracer, "IsServicePrincipal");
  auto p = ToAccessPrincipal(principal);
  if (!p) return span.Return(Result<bool>(std::unexpected(p.error())));
  return (*p)->IsServicePrincipal();
}

// --- Other flows ---

Result<models::UserResponse> AccessAuthService::Gateway(const Context& ctx,
                                                        const nlohmann::json& body,
                                                        std::string_view service_id) {
  auto creds = p_.access_creds();
  common::HeaderMap headers;
  if (creds) creds->SetAuthHeader(headers);
  const std::string url = (creds ? creds->GetFullUrl(common::kEndPointOpenIdAuth) : std::string()) +
                          std::string(service_id);
  // The body carries either a user name and password or a token; the two public callers differ
  // only in that and share everything else here, from the endpoint to the decoding.
  auto answer = p_.http_client->Post(ctx, url, "application/json", body.dump(), headers);
  auto text = utils::xhttp::ReadSuccessBody(answer);
  if (!text) return std::unexpected(text.error());
  // Parsing with exceptions turned off reports bad JSON as a discarded value, so it must be tested
  // before the document is used.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(
        Error("invalid character in JSON answer body", models::kJsonDecodeError));
  }
  models::UserAuth auth;
  if (auto st = auth.FromJson(doc); !st) return std::unexpected(st.error());
  return auth.user_resp;
}

Result<models::UserResponse> AccessAuthService::AccessAuthenticate(const Context& ctx,
                                                                   std::string_view user_name,
                                                                   std::string_view password,
                                                                   std::string_view service_id) {
  Span span(ctx, p_.tracer, "AccessAuthenticate");
  return span.Return(Gateway(
      span.ctx(), {{"username", std::string(user_name)}, {"password", std::string(password)}},
      service_id));
}

// Lets the remote endpoint judge the token and returns the user it names. It does not go through
// VerifyToken or its cache.
Result<models::UserResponse> AccessAuthService::AccessTokenAuthenticate(
    const Context& ctx, std::string_view token, std::string_view service_id) {
  Span span(ctx, p_.tracer, "AccessTokenAuthenticate");
  return span.Return(Gateway(span.ctx(), {{"token", std::string(token)}}, service_id));
}

// Goes through the authentication handler instead of the HTTP gateway, and is tied to no service
// id. The user it returns carries only the fields that FromUserDetails fills.
Result<models::UserResponse> AccessAuthService::AccessUserCredentialsAuthenticate(
    const Context& ctx, std::string_view user_name, std::string_view password) {
  Span span(ctx, p_.tracer, "AccessUserCredentialsAuthenticate");
  using R = Result<models::UserResponse>;
  auto answer =
      p_.authentication_handler->AuthenticateUserCredentials(span.ctx(), user_name, password);
  if (!answer) {
    p_.logger->Warningfc(span.ctx(), "Error while authenticating user credentials: %+v",
                         answer.error());
    return span.Return(R(std::unexpected(answer.error())));
  }
  // An unset message field reads as a default instance in protobuf, so without this test an answer
  // lacking a user would turn into a success with an empty name.
  if (!answer->has_user()) {
    return span.Return(R(std::unexpected(Errorf("authentication answer holds no user"))));
  }
  return FromUserDetails(answer->user());
}

// Authenticates by the client certificate that arrives in a configured request header. The
// conditions are tested in order, and each one not met ends the call with an error, so a caller
// can go on to another way of logging in.
Result<models::UserResponse> AccessAuthService::AccessMtlsAuthenticate(
    const Context& ctx, const RequestHeaderLookup& headers) {
  Span span(ctx, p_.tracer, "AccessMtlsAuthenticate");
  using R = Result<models::UserResponse>;
  // The configuration is asked for before the cache is consulted, so once it reports mTLS as
  // disabled, users already in the cache are no longer answered from it.
  auto config = p_.config_service->GetMtlsConfig(span.ctx());
  if (!config) {
    p_.logger->Warningfc(span.ctx(), "mTLS skipped: failed to get MTLS config");
    return span.Return(R(std::unexpected(config.error())));
  }
  if (!config->enabled) {
    p_.logger->Debugfc(span.ctx(), "mTLS skipped: mTLS authentication is disabled");
    return span.Return(R(std::unexpected(Errorf("mTLS authentication is disabled"))));
  }
  // A request that brings an Authorization header is left to that form of login, even if it also
  // carries a certificate.
  if (!headers("Authorization").empty()) {
    p_.logger->Debugfc(span.ctx(), "mTLS skipped: request has %s header", "Authorization");
    return span.Return(R(std::unexpected(Errorf("request has Authorization header"))));
  }
  const std::string value = headers(config->header_name);
  if (value.empty()) {
    p_.logger->Debugfc(span.ctx(), "mTLS skipped: no mTLS header");
    return span.Return(R(std::unexpected(Errorf("no mTLS header"))));
  }
  // The header value is URL-encoded. The decoded text is both the cache key and what the handler
  // receives, so two encodings of one certificate share an entry.
  auto decoded = strutil::QueryUnescape(value);
  if (!decoded) {
    p_.logger->Warningfc(span.ctx(), "mTLS skipped: error when decoding mTLS header; %+v",
                         decoded.error());
    return span.Return(R(std::unexpected(decoded.error())));
  }
  auto cache = certs_to_user_cache_.Load();
  if (auto hit = cache->Get(*decoded)) return span.Return(*hit);
  const std::chrono::seconds lifetime(config->cache_expiry_secs);
  auto answer = p_.authentication_handler->AuthenticateMtls(span.ctx(), *decoded);
  // Brings three outcomes into one Result: a user, an answer without a user, and a failed call.
  // The cache holds that whole Result, so an error is served from it in the same way as a user.
  R result = answer ? (answer->has_user()
                           ? R(FromUserDetails(answer->user()))
                           : R(std::unexpected(Errorf("authentication answer holds no user"))))
                    : R(std::unexpected(answer.error()));
  cache->Set(*decoded, result, lifetime);
  return span.Return(result);
}

// The name must match an entry exactly, including its case. A failure to read the configuration is
// returned as an error and not as "disabled".
Result<bool> AccessAuthService::IsRealmEnabled(const Context& ctx, std::string_view realm) {
  auto config = p_.config_service->GetEnabledRealmsConfig(ctx);
  if (!config) return std::unexpected(config.error());
  const auto& realms = config->enabled_realms;
  return std::find(realms.begin(), realms.end(), realm) != realms.end();
}

AccessTokenType AccessAuthService::GetAccessTokenType(const Context& ctx, std::string_view token) {
  Span span(ctx, p_.tracer, "GetAccessTokenType");
  AccessTokenTypeResult type = p_.token->GetAccessTokenType(span.ctx(), token);
  // The signature has no room for an error, so it is only logged. The caller receives whatever
  // type the token service put beside it.
  if (type.error) {
    p_.logger->Errorfc(span.ctx(), "%s", "cannot get access token type " + type.error->Message());
  }
  return type.type;
}

// Serves clients that send a real password where a token is expected. For a Basic header, the
// first attempt verifies the password as a token; if that is refused as invalid, the same header
// is decoded again and its user name and password go to the authentication endpoint.
Result<AccessAuthPrincipalPtr> AccessAuthService::LoginByAuthHeaderWithFallback(
    const Context& ctx, std::string_view header, std::string_view service_id) {
  Span span(ctx, p_.tracer, "LoginByAuthHeaderWithFallback");
  using R = Result<AccessAuthPrincipalPtr>;
  auto principal = LoginByAuthHeader(span.ctx(), header, service_id);
  if (principal) return principal;
  // Only a refusal of the kind kInvalidToken leads on to the fallback. An oversized token, a bad
  // service id, a verification that could not be made and refusals of other kinds are returned as
  // they are.
  const auto* refusal = principal.error().As<VerificationError>();
  if (refusal == nullptr || refusal->err_type != VerificationErrorTypes::kInvalidToken) {
    return span.Return(principal);
  }
  // A Bearer header stops here, as it holds no user name and password. The caller then sees the
  // extraction's error in place of the token's refusal.
  auto creds = ExtractBasicAuthCredentials(header);
  if (!creds) {
    p_.logger->Debugfc(span.ctx(),
                       "Token authentication failed and no Basic auth credentials available: %v",
                       creds.error());
    return span.Return(R(std::unexpected(creds.error())));
  }
  p_.logger->Debugfc(span.ctx(),
                     "Token authentication failed, falling back to Basic auth for user: %s",
                     creds->username);
  auto user = AccessAuthenticate(span.ctx(), creds->username, creds->password, service_id);
  if (!user) {
    p_.logger->Debugfc(span.ctx(), "Basic auth fallback also failed: %v", user.error());
    return span.Return(R(std::unexpected(user.error())));
  }
  auto converted = ConvertUserResponseToPrincipal(*user, service_id);
  if (!converted) {
    p_.logger->Debugfc(span.ctx(), "Failed to convert UserResponse to AccessAuthPrincipal: %v",
                       converted.error());
    return span.Return(converted);
  }
  p_.logger->Debugfc(span.ctx(), "Successfully authenticated user %s using Basic auth fallback",
                     creds->username);
  return converted;
}

// Builds a principal for a user who logged in without a token. The token made here is never
// signed; it exists because a principal needs one to carry the subject, the expiry and the id.
Result<AccessAuthPrincipalPtr> AccessAuthService::ConvertUserResponseToPrincipal(
    const models::UserResponse& user, std::string_view service_id) {
  auto id = utils::serviceid::Parse(service_id);
  if (!id) return std::unexpected(Errorf("invalid service ID: %w", id.error()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(p_.clock->Now().time_since_epoch()).count();
  // The expiry lies one cache expiration ahead: with now at 1000 and 300 seconds it is 1300. The
  // id is the same for each login of a user, so GetProjectKeysByPrincipal finds the same cached
  // entry for them when the service is the same.
  JwtAccessToken token =
      JwtAccessToken()
          .SetSubject(user.user_name)
          .SetScope(std::string(parsing::kUserScope))
          .SetExpiry(
              now +
              std::chrono::duration_cast<std::chrono::seconds>(p_.verify_cache_expiration).count())
          .SetTokenId("basic-auth-" + user.user_name);
  auto scope = parsing::ParseScope(parsing::kUserScope);
  if (!scope) return std::unexpected(Errorf("failed to parse scope: %w", scope.error()));
  // Groups are added to the parsed scope only; the token's scope text still names just the user
  // scope. Code that needs the groups must therefore read the parsed scope and not parse the text
  // again.
  for (const auto& g : user.groups) {
    if (!g.group_name.empty()) scope->groups.push_back(g.group_name);
  }
  // Admin standing comes from the custom data of the user or of any one group. The ACL is not
  // asked here, as it is when a principal is generated from a token.
  scope->admin = permissions_cache::custom_data::HasAdminCustomData(user.custom_data) ||
                 std::any_of(user.groups.begin(), user.groups.end(), [](const models::Group& g) {
                   return permissions_cache::custom_data::HasAdminCustomData(g.custom_data);
                 });
  return NewAccessPrincipalWithServiceId(std::move(token), std::move(*scope), id->service_type,
                                         id->instance_id);
}

// --- Resource queries ---

std::pair<bool, std::vector<std::string>> AccessAuthService::GetResourcesForAnyAction(
    const Context& ctx, const AccessAuthPrincipalPtr& principal,
    const permissions::ResourceType& type, const std::string& project_key,
    const std::vector<permissions::Action>& actions) {
  // Lists the repositories on which the principal may do at least one of the actions. The flag in
  // the returned pair tells how to read the list: true means that exactly these keys are allowed,
  // even if there are none, while false means that no list limits the principal.
  Span span(ctx, p_.tracer, "GetResourcesForAnyAction");
  const Context& c = span.ctx();
  // A list that could not be built is an empty one: "no list applies" would
  // read as "everything".
  const auto failed = std::make_pair(true, std::vector<std::string>{});
  if (!principal) {
    p_.logger->Errorfc(c, "Principal cannot be nil");
    return failed;
  }
  if (actions.empty()) {
    p_.logger->Errorfc(c, "Actions list cannot be empty");
    return failed;
  }
  auto p = ToAccessPrincipal(principal);
  if (!p) {
    p_.logger->Errorfc(c, "Failed to convert principal: %v", p.error());
    return failed;
  }
  if ((*p)->IsAdmin() || (*p)->IsServiceAdmin()) {
    p_.logger->Debugfc(c, "Admin or service admin user - returning empty result");
    return {false, {}};
  }
  auto acl = p_.acl();
  const auto& scope = (*p)->GetParsedScope();
  auto user = acl->GetUserInfo(c, (*p)->GetName(), scope.user, scope.groups);
  if (!user) {
    p_.logger->Warningfc(c, "User %s not found in ACL - returning empty result", (*p)->GetName());
    return failed;
  }
  std::string type_name(type.Name());
  // Permissions on artifacts are recorded under the repository type, so both names lead to the
  // same entries.
  if (type_name == "artifact") type_name = "repo";
  std::optional<std::set<std::string>> filter;
  // Outside the default project the result is limited to the project's own resources. An unset
  // filter means no limit, which differs from an empty one that would let nothing through.
  if (!project_key.empty() && project_key != "default") {
    auto resources = p_.project_service->GetProjectResources(c, project_key, type_name);
    if (!resources) {
      p_.logger->Errorfc(c, "Failed to get project resources: %v", resources.error());
      return failed;
    }
    // With nothing in the project the answer is an empty list that does apply, and the permissions
    // need not be read.
    if (resources->empty()) {
      p_.logger->Debugfc(c, "No resources found for project: %s", project_key);
      return {true, {}};
    }
    filter.emplace(resources->begin(), resources->end());
  }
  // The groups come from the ACL's user record rather than from the token's scope, and the same
  // names are used below to read the group grants.
  std::vector<std::string> group_names;
  for (const auto& g : user->groups) group_names.push_back(g.group_name);
  auto perms = acl->GetEffectivePermissionsInfo(c, user->user_name, scope.user, group_names);
  p_.logger->Debugfc(c, "Processing %d permissions for resource type: %s", perms.size(), type_name);
  std::set<std::string> keys;
  for (const auto& perm : perms) {
    if (perm.resource_type != type_name) continue;
    // Joins what the user holds directly with what each group holds. A permission giving the user
    // "r" and one of the groups "w" counts as granting both.
    std::set<std::string> granted;
    if (perm.actions) {
      if (perm.actions->users && !user->user_name.empty()) {
        if (auto it = perm.actions->users->find(user->user_name);
            it != perm.actions->users->end()) {
          granted.insert(it->second.begin(), it->second.end());
        }
      }
      if (perm.actions->groups) {
        for (const auto& g : group_names) {
          if (auto it = perm.actions->groups->find(g); it != perm.actions->groups->end()) {
            granted.insert(it->second.begin(), it->second.end());
          }
        }
      }
    }
    // One matching action is enough. The comparison is by code and not by name, since the grants
    // are stored as codes.
    if (std::none_of(actions.begin(), actions.end(),
                     [&](const auto& a) { return granted.contains(std::string(a.Code())); })) {
      continue;
    }
    auto data = permissions_cache::custom_data::ParsePermissionCustomDataWithLogger(
        c, *p_.logger, perm.custom_data);
    // A permission whose custom data does not parse adds nothing, and the others are still
    // processed.
    if (!data) continue;
    if (type_name != "repo") {
      p_.logger->Debugfc(Context::Background(),
                         "Unsupported resource type for resource extraction: %s", type_name);
      p_.logger->Debugfc(
          c, "Failed to extract resources from permission: %v",
          Errorf("unsupported resource type for resource extraction: %s", type_name));
      continue;
    }
    // Wildcards are looked for before any key of this permission is added. Finding one drops the
    // keys gathered so far, because the answer is no longer a list.
    for (const auto& k : data->repo_keys) {
      if (k == "ANY" || k == "ANY LOCAL" || k == "ANY REMOTE") {
        p_.logger->Debugfc(c, "Wildcard permission found - returning empty result");
        return {false, {}};
      }
    }
    for (const auto& k : data->repo_keys) {
      if (!filter || filter->contains(k)) keys.insert(k);
    }
  }
  p_.logger->Debugfc(c, "Found %d resources for resource type: %s", keys.size(), type_name);
  // The set has removed duplicates and sorted the keys. Permissions on {a, b} and {b, c} with a
  // project filter of {b, c} give [b, c].
  return {true, std::vector<std::string>(keys.begin(), keys.end())};
}

// Similar to GetResourcesForAnyAction but limited to repositories. It reports failures as errors
// and expresses wildcards as entries with a repository type, instead of giving up the list.
Result<std::vector<models::HeuristicResource>> AccessAuthService::GetResourceHeuristicForPrincipal(
    const Context& ctx, const AccessAuthPrincipalPtr& principal,
    const permissions::ResourceType& type, const std::string& project_key,
    const std::vector<permissions::Action>& actions) {
  Span span(ctx, p_.tracer, "GetResourceHeuristicForPrincipal");
  const Context& c = span.ctx();
  using R = Result<std::vector<models::HeuristicResource>>;
  using models::HeuristicResource;
  if (type.Name() != "artifact" && type.Name() != "repo") {
    p_.logger->Errorfc(c, "Unsupported resource type: %s. Only ARTIFACT and Repo are supported.",
                       type);
    return span.Return(R(std::unexpected(
        Errorf("unsupported resource type: %s. Only ARTIFACT and Repo are supported", type))));
  }
  if (!principal) {
    p_.logger->Errorfc(c, "Principal cannot be nil");
    return span.Return(R(std::unexpected(Errorf("principal cannot be nil"))));
  }
  if (actions.empty()) {
    p_.logger->Errorfc(c, "Actions list cannot be empty");
    return span.Return(R(std::unexpected(Errorf("actions list cannot be empty"))));
  }
  auto p = ToAccessPrincipal(principal);
  if (!p) {
    p_.logger->Errorfc(c, "Failed to convert principal: %v", p.error());
    return span.Return(R(std::unexpected(Errorf("failed to convert principal: %w", p.error()))));
  }
  // The entry that stands for everything: any target and any repository type.
  const HeuristicResource all{"*", {{"repoType", {"*"}}}};
  if ((*p)->IsAdmin() || (*p)->IsServiceAdmin()) {
    p_.logger->Debugfc(c, "Admin or service admin user");
    return std::vector<HeuristicResource>{all};
  }
  const auto& scope = (*p)->GetParsedScope();
  // Must follow the admin test, so that an admin token without a user scope still gets the full
  // entry instead of this error.
  if (!scope.user) {
    p_.logger->Errorfc(c,
                       "Only user scope principals are supported, but got principal with scope: %s",
                       (*p)->GetJwtAccessToken().GetScope());
    return span.Return(R(std::unexpected(Errorf("only user scope principals are supported"))));
  }
  auto acl = p_.acl();
  auto user = acl->GetUserInfo(c, (*p)->GetName(), scope.user, scope.groups);
  if (!user) {
    p_.logger->Warningfc(c, "User %s not found in ACL - returning empty result", (*p)->GetName());
    // A user the ACL does not know holds no permissions, which is a valid empty answer here and
    // not an error.
    return std::vector<HeuristicResource>{};
  }
  std::optional<std::set<std::string>> filter;
  if (!project_key.empty() && project_key != "default") {
    auto resources = p_.project_service->GetProjectResources(c, project_key, "repo");
    if (!resources) {
      p_.logger->Errorfc(c, "Failed to get project resources: %v", resources.error());
      return span.Return(
          R(std::unexpected(Errorf("failed to get project resources: %w", resources.error()))));
    }
    if (resources->empty()) {
      p_.logger->Debugfc(c, "No resources found for project: %s", project_key);
      return std::vector<HeuristicResource>{};
    }
    filter.emplace(resources->begin(), resources->end());
  }
  std::vector<std::string> group_names;
  for (const auto& g : user->groups) group_names.push_back(g.group_name);
  auto perms = acl->GetEffectivePermissionsInfo(c, user->user_name, scope.user, group_names);
  p_.logger->Debugfc(c, "Processing %d permissions for resource type: %s", perms.size(), "repo");
  // Keyed by repository key, so one named in several permissions appears once. The local and
  // remote wildcards keep their own keys; both have the target "*", so keying by target would make
  // one overwrite the other.
  std::map<std::string, HeuristicResource> entries;
  for (const auto& perm : perms) {
    if (perm.resource_type != "repo") continue;
    bool any = false;
    if (perm.actions) {
      for (const auto& a : actions) {
        const std::string code(a.Code());
        // Tells whether the given user or group holds the current action. An absent map or name
        // counts as not holding it.
        auto has = [&](const std::optional<models::ActionsByName>& map, const std::string& n) {
          if (!map) return false;
          auto it = map->find(n);
          return it != map->end() &&
                 std::find(it->second.begin(), it->second.end(), code) != it->second.end();
        };
        if ((!user->user_name.empty() && has(perm.actions->users, user->user_name)) ||
            std::any_of(group_names.begin(), group_names.end(),
                        [&](const std::string& g) { return has(perm.actions->groups, g); })) {
          any = true;
        }
      }
    }
    if (!any) continue;
    auto data = permissions_cache::custom_data::ParsePermissionCustomDataWithLogger(
        c, *p_.logger, perm.custom_data);
    if (!data) continue;
    for (const auto& k : data->repo_keys) {
      // Nothing can widen this entry, so it replaces all that was collected and ends the search.
      if (k == "ANY") return std::vector<HeuristicResource>{all};
      if (k == "ANY LOCAL") {
        entries[k] = HeuristicResource{"*", {{"repoType", {"local"}}}};
      } else if (k == "ANY REMOTE") {
        entries[k] = HeuristicResource{"*", {{"repoType", {"remote"}}}};
      } else if (!filter || filter->contains(k)) {
        entries[k] = HeuristicResource{k, {}};
      }
    }
  }
  p_.logger->Debugfc(c, "Found %d resources for resource type: %s", entries.size(), "repo");
  std::vector<HeuristicResource> out;
  // Entries leave in key order, and moving them is fine because the map is not used again. "ANY
  // LOCAL" and "libs" give "*" limited to local repositories, followed by "libs".
  for (auto& [k, e] : entries) out.push_back(std::move(e));
  return out;
}

// Answers from a cache where possible and otherwise asks the project service, storing only
// successful answers. A failed query is therefore repeated on the next call.
Result<std::vector<std::string>> AccessAuthService::GetProjectKeysByPrincipal(
    const Context& ctx, const AccessAuthPrincipalPtr& principal) {
  Span span(ctx, p_.tracer, "GetProjectKeysByPrincipal");
  const Context& c = span.ctx();
  using R = Result<std::vector<std::string>>;
  if (!principal) {
    p_.logger->Errorfc(c, "Principal cannot be nil");
    return span.Return(R(std::unexpected(Errorf("principal cannot be nil"))));
  }
  auto p = ToAccessPrincipal(principal);
  if (!p) {
    p_.logger->Errorfc(c, "Failed to convert principal: %v", p.error());
    return span.Return(R(std::unexpected(Errorf("failed to convert principal: %w", p.error()))));
  }
  const JwtAccessToken token = (*p)->GetJwtAccessToken();
  std::string key = token.GetTokenId();
  const auto& id = (*p)->GetServiceId();
  // Adds the service when the principal has one, so a token used with two services gets a separate
  // entry for each.
  if (!id.service_type.empty() || !id.instance_id.empty()) key += "|" + id.GetFormatName();
  if (auto hit = project_keys_cache_.Get(key)) {
    p_.logger->Debugfc(c, "Found %d project keys in cache for principal %s", (*hit)->size(),
                       (*p)->GetName());
    // The first dereference opens the cache's answer and the second the shared list. The caller
    // gets a copy and cannot alter what is cached.
    return **hit;
  }
  const auto& scope = (*p)->GetParsedScope();
  auto keys = p_.project_service->GetProjectKeysBySessionInfo(
      c, SessionInfo{(*p)->GetName(), false, scope.user, scope.groups});
  if (!keys) {
    p_.logger->Errorfc(c, "Failed to get project keys for principal %s: %v", (*p)->GetName(),
                       keys.error());
    return span.Return(R(std::unexpected(
        Errorf("failed to get project keys for principal %s: %w", (*p)->GetName(), keys.error()))));
  }
  // The list is derived from this token's user and groups, so it is kept no longer than the token
  // stays valid.
  const auto lifetime = RemainingLifetime(c, token.GetExpiry(), "project keys");
  // The cache receives its own copy, since the original is still needed for the return value.
  // Keeping it const and shared lets later hits read it without changing it.
  project_keys_cache_.Set(key, std::make_shared<const std::vector<std::string>>(*keys), lifetime);
  p_.logger->Debugfc(c, "Found %d project keys for principal %s and cached result", keys->size(),
                     (*p)->GetName());
  return keys;
}

}  // namespace vantora::accessclient::service
