/*
 * Lists the remote operations with their call shape and readiness policy, and turns that policy
 * into call options. The paths come from the generated services through VANTORA_RPC, so a renamed
 * method breaks the build instead of leaving a stale string. CallerOptions looks a path up in this
 * table, which is constant and can be read from several threads without locking.
 */
#include "contracts/stub.h"

#include "contracts/proto/authentication/authentication.grpc.pb.h"
#include "contracts/proto/config/platform_config.grpc.pb.h"
#include "contracts/proto/lock/lock.grpc.pb.h"
#include "contracts/proto/permission/permission.grpc.pb.h"
#include "contracts/proto/project/project.grpc.pb.h"
#include "contracts/proto/project/projectv2.grpc.pb.h"
#include "contracts/proto/registry/registry.grpc.pb.h"
#include "contracts/proto/secret/secret.grpc.pb.h"
#include "contracts/proto/token/token.grpc.pb.h"

namespace vantora::contracts {
namespace {

using Permission = ::com::zorvex::access::v1::permission::PermissionResource;
using Project = ::com::zorvex::access::v1::project::ProjectResource;
using ProjectV2 = ::com::zorvex::access::v2::project::ProjectResourceV2;
using Token = ::com::zorvex::access::v1::token::TokenResource;
using Authentication = ::com::zorvex::access::v1::authentication::AuthenticationResource;
using Lock = ::com::zorvex::access::v1::lock::LockResource;
using Vault = ::com::zorvex::access::v1::secret::VaultResource;
using PlatformConfig = ::com::zorvex::access::v1::config::PlatformConfigResource;
using Registry = ::com::zorvex::router::v1::registry::ServiceResource;

}  // namespace

// The size is repeated in the header and both must change together with the rows. A surplus row
// fails to compile, but a missing one would leave a last element with an empty method name. The
// views point at static storage, so they stay valid for the whole run. Here the streams and the
// platform configuration calls wait for readiness, while the other unary calls do not.
const CalledOperation kCalledOperations[22] = {
    {VANTORA_RPC(Permission, OnPermissionsAffected)::kPath, CallKind::kServerStream, true},
    {VANTORA_RPC(Project, GetProjects)::kPath, CallKind::kServerStream, true},
    {VANTORA_RPC(Project, GetUserContextProjects)::kPath, CallKind::kServerStream, true},
    {VANTORA_RPC(Project, OnProjectsAffected)::kPath, CallKind::kServerStream, true},
    {VANTORA_RPC(Project, UpsertProjectResources)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Project, RemoveProjectResources)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(ProjectV2, GetProjectKeysByMembers)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Token, CreateOrRefreshToken)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Token, Exists)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Token, GetTokenByReference)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Authentication, Authenticate)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Authentication, VerifyToken)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Lock, Acquire)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Lock, Release)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Vault, GetSecretValue)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(PlatformConfig, GetConfig)::kPath, CallKind::kUnary, true},
    {VANTORA_RPC(PlatformConfig, SetConfig)::kPath, CallKind::kUnary, true},
    {VANTORA_RPC(PlatformConfig, DeleteConfig)::kPath, CallKind::kUnary, true},
    {VANTORA_RPC(PlatformConfig, GetFeatureFlag)::kPath, CallKind::kUnary, true},
    {VANTORA_RPC(PlatformConfig, OnConfigAffected)::kPath, CallKind::kServerStream, true},
    {VANTORA_RPC(Registry, RegisterService)::kPath, CallKind::kUnary, false},
    {VANTORA_RPC(Registry, UnregisterService)::kPath, CallKind::kUnary, false},
};

// Matches the full path exactly, leading slash and service name included, so a bare "GetConfig"
// finds nothing and gets no options. The scan is linear, which suits a table this short.
CallOptions CallerOptions(std::string_view method) {
  for (const auto& op : kCalledOperations) {
    // The first match ends the search, so a second row for the same path would have no effect.
    if (op.method == method) return op.wait_for_ready ? CallOptions{WaitForReady()} : CallOptions{};
  }
  return {};
}

}  // namespace vantora::contracts
