// The platform's gRPC contracts, called with real clients over the shared
// port.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "contracts/proto/authentication/authentication.grpc.pb.h"
#include "contracts/proto/config/platform_config.grpc.pb.h"
#include "contracts/proto/permission/permission.grpc.pb.h"
#include "contracts/proto/project/project.grpc.pb.h"
#include "contracts/proto/registry/registry.grpc.pb.h"
#include "contracts/proto/token/token.grpc.pb.h"
#include "standin/grpc_services.h"
#include "standin/testing/platform_fixture.h"

namespace vantora::standin {
namespace {

namespace registry = com::zorvex::router::v1::registry;
namespace token = com::zorvex::access::v1::token;
namespace authentication = com::zorvex::access::v1::authentication;
namespace config = com::zorvex::access::v1::config;
namespace permission = com::zorvex::access::v1::permission;
namespace project = com::zorvex::access::v1::project;

// The full gRPC method path, which is also the route key that scripts are matched by.
constexpr std::string_view kCreateToken =
    "/com.zorvex.access.v1.token.TokenResource/CreateOrRefreshToken";

// Adds an admin token to the shared platform fixture. Each test starts with a fresh join, and
// Ctx() puts the resulting token on the calls.
class GrpcTest : public testing::PlatformTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before Join() is used.
    testing::PlatformTest::SetUp();
    admin_ = Join();
  }

  // A call context carrying the admin token, with a deadline.
  std::unique_ptr<grpc::ClientContext> Ctx(std::string token = "") {
    // An empty argument means the current admin token, "-" means no token at all, and other text
    // is sent as given. gRPC allows one call per context, hence a new one each time. A temporary
    // from Ctx().get() lives to the end of the statement, enough for a unary call but not for a
    // stream.
    auto ctx = std::make_unique<grpc::ClientContext>();
    const std::string t = token.empty() ? admin_ : token;
    if (t != "-") ctx->AddMetadata("authorization", "Bearer " + t);
    // The ten seconds also bound streams, so a test that waits for an event that does not come
    // fails rather than hangs.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  token::CreatedTokenResponse CreateToken(const token::TokenCreateRefreshRequest& req) {
    auto stub = token::TokenResource::NewStub(Channel());
    token::CreatedTokenResponse res;
    grpc::Status st = stub->CreateOrRefreshToken(Ctx().get(), req, &res);
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failed call the
    // tests go on with an empty response.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  std::string admin_;
};

// Follows a service through registration, the health document and removal, then tries requests
// that have to be refused.
TEST_F(GrpcTest, RouterRegistryRecordsAndListsRegistrations) {
  auto stub = registry::ServiceResource::NewStub(Channel());
  registry::RegisterServiceRequest req;
  req.set_service_id("kqvt@i1");
  req.set_node_id("node-1");
  auto* endpoint = req.add_endpoints();
  endpoint->set_port(8081);
  endpoint->set_protocol(registry::HTTP1);
  endpoint->add_paths()->set_match("/kqvt/");
  registry::RegisterServiceResponse res;
  grpc::ClientContext ctx;  // the router takes registrations without a token
  ASSERT_TRUE(stub->RegisterService(&ctx, req, &res).ok());

  auto regs = platform_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].endpoints(0).paths(0).match(), "/kqvt/");
  auto health = Http()->Get("/router/api/v1/system/health");
  ASSERT_TRUE(health);
  auto services = nlohmann::json::parse(health->body)["services"];
  // The two default services of the platform come first and the registered one is added after
  // them.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0]["service_id"], "kqdv@standin");
  EXPECT_EQ(services[2]["service_id"], "kqvt@i1");

  registry::UnregisterServiceRequest un;
  un.set_service_id("kqvt@i1");
  un.set_node_id("node-1");
  registry::UnregisterServiceResponse un_res;
  grpc::ClientContext ctx2;
  ASSERT_TRUE(stub->UnregisterService(&ctx2, un, &un_res).ok());
  // Removal takes the service out of the current list, while the request itself is kept in
  // Unregistrations().
  EXPECT_TRUE(platform_->Registrations().empty());
  ASSERT_EQ(platform_->Unregistrations().size(), 1u);

  // A request without any field set is refused.
  registry::RegisterServiceRequest empty;
  grpc::ClientContext ctx3;
  EXPECT_EQ(stub->RegisterService(&ctx3, empty, &res).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // Routes the router could not forward to are refused.
  struct Case {
    int port;
    std::string match;
    bool with_path;
    std::string error;
  };
  // Each case starts from the valid request above and breaks one thing: the port, the match of a
  // path, or the list of paths. The error texts count endpoints and paths from 0.
  for (const Case& c : std::vector<Case>{{0, "/kqvt/", true, "endpoint 0 has no valid port"},
                                         {8081, "", true, "path 0 of endpoint 0 has no match"},
                                         {8081, "", false, "endpoint 0 has no paths"}}) {
    registry::RegisterServiceRequest bad = req;
    bad.mutable_endpoints(0)->set_port(c.port);
    bad.mutable_endpoints(0)->clear_paths();
    if (c.with_path) bad.mutable_endpoints(0)->add_paths()->set_match(c.match);
    grpc::ClientContext bad_ctx;
    auto st = stub->RegisterService(&bad_ctx, bad, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.error;
    EXPECT_EQ(st.error_message(), c.error);
  }
  // The first registration was removed earlier, so an entry here could only come from a refused
  // request.
  EXPECT_TRUE(platform_->Registrations().empty());
}

// The token id in the request stays empty throughout, since just the status of the calls matters
// here and not the answer to Exists.
TEST_F(GrpcTest, AccessCallsNeedALiveAdminToken) {
  auto stub = token::TokenResource::NewStub(Channel());
  token::TokenExistsRequest req;
  token::TokenExistsResponse res;
  EXPECT_EQ(stub->Exists(Ctx("-").get(), req, &res).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(stub->Exists(Ctx(UploadToken()).get(), req, &res).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);  // a scoped token is no admin token
  EXPECT_TRUE(stub->Exists(Ctx().get(), req, &res).ok());
  platform_->RevokeAdminTokens();
  EXPECT_EQ(stub->Exists(Ctx().get(), req, &res).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  admin_ = Join();  // a new join yields a token that works again
  EXPECT_TRUE(stub->Exists(Ctx().get(), req, &res).ok());

  auto calls = platform_->Requests("/com.zorvex.access.v1.token.TokenResource/Exists");
  // Refused calls are recorded too: no token, scoped token, admin token, revoked token and the
  // token of the second join make five. Index 2 is the first accepted call.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].status, static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ(calls[2].status, 0);
  EXPECT_TRUE(calls[2].Header("authorization").starts_with("Bearer ey"));
}

TEST_F(GrpcTest, CreatesTheShippingTokenTheRepositoryManagerTakes) {
  // Asks for a two-minute token for any instance of the repository manager, with neither a refresh
  // token nor a reference token.
  token::TokenCreateRefreshRequest req;
  req.set_grant_type("client_credentials");
  req.set_scope("internal:logshipping:w");
  req.mutable_audience()->set_value("kqdv@*");
  req.mutable_expires_in()->set_value(120);
  req.set_refreshable(false);
  req.set_include_reference_token(false);
  token::CreatedTokenResponse res = CreateToken(req);
  EXPECT_EQ(res.expires_in(), 120);
  EXPECT_EQ(res.scope(), "internal:logshipping:w");
  EXPECT_EQ(res.token_type(), "Bearer");
  EXPECT_FALSE(res.has_refresh_token());
  EXPECT_FALSE(res.has_reference_token());

  // ParseUnverified() only splits the token, so the signature is checked separately against the
  // key in the platform's certificate.
  auto jws = crypto::ParseUnverified(res.access_token()).value();
  auto root = crypto::Key::FromCertificateDer(platform_->RootCertificateDer()).value();
  EXPECT_TRUE(crypto::VerifySignature(jws, root).has_value());
  // The request names no user, so the subject is the service that joined.
  EXPECT_EQ(jws.claims["sub"], "kqvt@test1");  // the joined caller
  EXPECT_EQ(jws.claims["aud"], "kqdv@*");
  // Both claims count seconds, and their difference is the requested lifetime of 120.
  EXPECT_EQ(jws.claims["exp"].get<std::int64_t>() - jws.claims["iat"].get<std::int64_t>(), 120);

  vantora::testing::MultipartItems form = {
      {"logFile", "line\n", "a.log.gz", "application/octet-stream"},
      {"productName", "p", "", ""},
      {"nodeId", "n", "", ""},
      {"serviceId", "s", "", ""},
      {"logName", "n-a.log.gz", "", ""}};
  // The token came over gRPC and is now used on the REST upload route, which shows that both sides
  // of the shared port accept the same tokens.
  auto upload = Http()->Post("/depovault/api/v1/system/logs/generic/p/2026-01-01/n-a.log.gz/",
                             Bearer(res.access_token()), form);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200) << upload->body;
}

// Takes one token through its life: created, looked up by reference, refreshed, revoked and
// refused.
TEST_F(GrpcTest, ReferenceRefreshExistsAndRevoke) {
  token::TokenCreateRefreshRequest req;
  req.set_grant_type("client_credentials");
  req.set_scope("applied-permissions/user");
  req.mutable_username()->set_value("alice");
  req.mutable_token_extension()->set_value(R"({"revocable":true})");
  req.mutable_expires_in()->set_value(3600);
  req.set_refreshable(true);
  req.set_include_reference_token(true);
  token::CreatedTokenResponse created = CreateToken(req);
  ASSERT_TRUE(created.has_refresh_token());
  // Guards the lookup below, which depends on this reference.
  ASSERT_EQ(created.reference_token().value().size(), 64u);

  auto stub = token::TokenResource::NewStub(Channel());
  token::GetTokenByReferenceRequest by_ref;
  by_ref.set_reference_token(created.reference_token().value());
  token::GetTokenByReferenceResponse payload;
  ASSERT_TRUE(stub->GetTokenByReference(Ctx().get(), by_ref, &payload).ok());
  const auto& p = payload.token_payload();
  // The claims of the access token are the yardstick for the payload that the reference leads to.
  auto jws = crypto::ParseUnverified(created.access_token()).value();
  EXPECT_EQ(p.token_id(), jws.claims["jti"]);
  // With a username in the request, the subject is the caller's service id followed by "/users/"
  // and the name.
  EXPECT_EQ(p.subject(), "kqvt@test1/users/alice");
  // The claim counts seconds and the payload milliseconds, so an iat of 1000 has to appear as
  // 1000000. The expiry on the next line is the 3600 seconds asked for, not a point in time.
  EXPECT_EQ(p.issued_at(), jws.claims["iat"].get<std::int64_t>() * 1000);  // milliseconds
  EXPECT_EQ(p.expiry(), 3600);                                             // a lifetime
  EXPECT_EQ(p.extension().value(), R"({"revocable":true})");

  token::TokenExistsRequest exists;
  exists.set_token_id(p.token_id());
  token::TokenExistsResponse exists_res;
  ASSERT_TRUE(stub->Exists(Ctx().get(), exists, &exists_res).ok());
  EXPECT_TRUE(exists_res.exists());

  // Only the refresh token is sent; the scope of the new token comes from the first one.
  token::TokenCreateRefreshRequest refresh;
  refresh.set_grant_type("refresh_token");
  refresh.mutable_refresh_token()->set_value(created.refresh_token().value());
  token::CreatedTokenResponse refreshed = CreateToken(refresh);
  EXPECT_NE(refreshed.access_token(), created.access_token());
  EXPECT_EQ(refreshed.scope(), "applied-permissions/user");

  token::RevokeTokenRequest revoke;
  // Revokes the first token, not the refreshed one, and the id in the exists request belongs to
  // that first token as well.
  revoke.set_token(created.access_token());
  token::RevokeTokenResponse revoke_res;
  ASSERT_TRUE(stub->RevokeToken(Ctx().get(), revoke, &revoke_res).ok());
  ASSERT_TRUE(stub->Exists(Ctx().get(), exists, &exists_res).ok());
  EXPECT_FALSE(exists_res.exists());
  // A revoked reference is unknown: clients take NOT_FOUND as revoked.
  EXPECT_EQ(stub->GetTokenByReference(Ctx().get(), by_ref, &payload).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // This refresh token was already exchanged above, and its access token has been revoked since,
  // so a second use is an invalid argument.
  token::TokenCreateRefreshRequest spent = refresh;
  token::CreatedTokenResponse ignored;
  EXPECT_EQ(stub->CreateOrRefreshToken(Ctx().get(), spent, &ignored).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// A token that does not verify still gives an OK call; the verdict is in the successful field,
// with a reason beside it.
TEST_F(GrpcTest, VerifyTokenAnswersARefusalNotAFailure) {
  auto stub = authentication::AuthenticationResource::NewStub(Channel());
  const std::string revoked = UploadToken("s", "*");
  // RevokeToken() goes by token id, which the token carries in its "jti" claim.
  platform_->RevokeToken(crypto::ParseUnverified(revoked)->claims["jti"].get<std::string>());
  struct Case {
    std::string name;
    std::string token;
    std::string audience;
    bool successful;
  };
  // The audience pattern "kqvt@*" covers "kqvt@test1", while "kqdv@*" does not. The revoked token
  // and the junk text are refused in the same manner, with an OK status.
  const Case cases[] = {
      {"meant for the asking service", UploadToken("s", "kqvt@*"), "kqvt@test1", true},
      {"meant for another service", UploadToken("s", "kqdv@*"), "kqvt@test1", false},
      {"any audience, no audience asked", UploadToken("s", "*"), "", true},
      {"revoked", revoked, "kqvt@test1", false},
      {"not a token", "junk", "kqvt@test1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authentication::TokenVerifyRequest req;
    req.set_token(c.token);
    req.set_verify_audience(c.audience);
    authentication::TokenVerifyResponse res;
    ASSERT_TRUE(stub->VerifyToken(Ctx().get(), req, &res).ok());
    EXPECT_EQ(res.successful(), c.successful) << res.reason();
    if (c.successful) {
      EXPECT_EQ(res.access_token().value(), c.token);
    } else {
      EXPECT_FALSE(res.reason().empty());
    }
  }
}

TEST_F(GrpcTest, ConfigurationStoreKeepsRevisions) {
  auto stub = config::PlatformConfigResource::NewStub(Channel());
  config::GetConfigRequest get;
  get.set_configkey("cfg_startup_01HX");
  config::ConfigModel model;
  ASSERT_TRUE(stub->GetConfig(Ctx().get(), get, &model).ok());
  EXPECT_EQ(model.configkey(), "cfg_startup_01HX");  // unknown keys have empty values
  EXPECT_EQ(model.config(), "");

  // Carries no revision, so the store numbers this first value 1.
  platform_->SetConfig("logshipping.config", R"({"enabled":true})");
  get.set_configkey("logshipping.config");
  ASSERT_TRUE(stub->GetConfig(Ctx().get(), get, &model).ok());
  EXPECT_EQ(model.config(), R"({"enabled":true})");
  EXPECT_EQ(model.revision(), 1);

  // The copy still has revision 1, equal to the stored one. A write over gRPC has to bring a
  // higher revision, so it is refused until the revision is set to 2.
  config::ConfigModel write = model;
  write.set_config(R"({"enabled":false})");
  config::SetConfigResponse set_res;
  EXPECT_EQ(stub->SetConfig(Ctx().get(), write, &set_res).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);  // built on no newer revision
  write.set_revision(2);
  ASSERT_TRUE(stub->SetConfig(Ctx().get(), write, &set_res).ok());
  // Read back directly from the platform, to show that the accepted write reached the store and
  // the refused one did not stand in its way.
  EXPECT_EQ(platform_->Config("logshipping.config")->config(), R"({"enabled":false})");

  config::DeleteConfigRequest del;
  del.set_configkey("logshipping.config");
  config::DeleteConfigResponse del_res;
  ASSERT_TRUE(stub->DeleteConfig(Ctx().get(), del, &del_res).ok());
  EXPECT_FALSE(platform_->Config("logshipping.config").has_value());

  // The stored JSON text "true" comes back as a boolean flag.
  platform_->SetConfig("flag.on", "true");
  config::GetFeatureFlagRequest flag;
  flag.set_key("flag.on");
  config::FeatureFlagResponse flag_res;
  ASSERT_TRUE(stub->GetFeatureFlag(Ctx().get(), flag, &flag_res).ok());
  EXPECT_TRUE(flag_res.bool_value());
  flag.set_key("flag.missing");
  // For a flag that is not stored, the default given in the request is returned.
  flag.set_default_int_value(7);
  ASSERT_TRUE(stub->GetFeatureFlag(Ctx().get(), flag, &flag_res).ok());
  EXPECT_EQ(flag_res.int_value(), 7);
}

TEST_F(GrpcTest, ConfigStreamSendsKeepAlivesAndRelevantChanges) {
  auto stub = config::PlatformConfigResource::NewStub(Channel());
  // Held in a variable because the context has to outlive the stream that uses it.
  auto ctx = Ctx();
  config::OnConfigAffectedRequest req;
  req.add_relevant_keys("logshipping");
  auto stream = stub->OnConfigAffected(ctx.get(), req);
  config::AffectedConfigsResponse event;
  ASSERT_TRUE(stream->Read(&event));
  EXPECT_EQ(event.type(), config::KEEP_ALIVE);  // at once, so the client counts it open
  ASSERT_TRUE(stream->Read(&event));
  EXPECT_EQ(event.type(), config::KEEP_ALIVE);  // and again after the interval

  // Written before the relevant change on purpose: if it were sent, it would be the first event
  // after the keep-alives and the key check below would fail.
  platform_->SetConfig("usageshipping.config", R"({"disabled":true})");  // not asked for
  platform_->SetConfig("logshipping.config", R"({"enabled":true})");
  // Keep-alives run on a timer and may come between the changes, so they are skipped before an
  // event is checked.
  do {
    ASSERT_TRUE(stream->Read(&event));
  } while (event.type() == config::KEEP_ALIVE);
  EXPECT_EQ(event.type(), config::UPDATE);
  EXPECT_EQ(event.configuration().configkey(), "logshipping.config");

  // Reaches the stream although it asked for "logshipping" only.
  platform_->InvalidateAllConfig();
  do {
    ASSERT_TRUE(stream->Read(&event));
  } while (event.type() == config::KEEP_ALIVE);
  EXPECT_EQ(event.type(), config::FULL_INVALIDATION);

  EXPECT_EQ(platform_->OpenStreams(kOnConfigAffected), 1);
  platform_->EndStreams(kOnConfigAffected, grpc::Status::OK);
  // Reads whatever was sent before the end; Finish() gives the final status once no message is
  // left.
  while (stream->Read(&event)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  // The client can see the end before the server has dropped the stream from its count, so the
  // count is polled.
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return platform_->OpenStreams("*") == 0; }));
}

// Keeps a permission stream and a project stream open side by side, changes data through the
// platform and over gRPC, and checks what each stream announces.
TEST_F(GrpcTest, PermissionAndProjectStreamsAnnounceChanges) {
  auto perms = permission::PermissionResource::NewStub(Channel());
  auto pctx = Ctx();
  auto perm_stream = perms->OnPermissionsAffected(pctx.get(), {});
  auto projects = project::ProjectResource::NewStub(Channel());
  auto jctx = Ctx();
  auto project_stream = projects->OnProjectsAffected(jctx.get(), {});
  permission::AffectedEntitiesResponse pe;
  project::AffectedProjectsResponse je;
  // Waits until both streams have answered before anything is changed, so that the changes find
  // them open.
  ASSERT_TRUE(perm_stream->Read(&pe));
  EXPECT_EQ(pe.type(), permission::KEEP_ALIVE);
  ASSERT_TRUE(project_stream->Read(&je));
  EXPECT_EQ(je.type(), project::KEEP_ALIVE);

  ASSERT_TRUE(platform_->PutUser({{"username", "alice"}, {"groups", {"devs"}}}).has_value());
  do {
    ASSERT_TRUE(perm_stream->Read(&pe));
  } while (pe.type() == permission::KEEP_ALIVE);
  // PutUser() fills in the name and sets no type, and the client reads that event as INVALIDATE.
  EXPECT_EQ(pe.type(), permission::INVALIDATE);
  ASSERT_EQ(pe.user_names_size(), 1);
  EXPECT_EQ(pe.user_names(0), "alice");

  // The member is stored as well, so that the lookup below can show that the whole model comes
  // back.
  project::ProjectModel model;
  model.set_name("Demo");
  model.set_project_key("demo");
  (*model.mutable_users())["alice"].add_roles("Developer");
  platform_->PutProject(model);
  do {
    ASSERT_TRUE(project_stream->Read(&je));
  } while (je.type() == project::KEEP_ALIVE);
  EXPECT_EQ(je.type(), project::UPSERT);
  EXPECT_EQ(je.entity_type(), project::PROJECT);
  EXPECT_EQ(je.project_key(), "demo");

  project::GetProjectsRequest by_key;
  by_key.set_project_key("demo");
  by_key.set_enriched(true);
  auto gctx = Ctx();
  auto found = projects->GetProjects(gctx.get(), by_key);
  project::ProjectsModel got;
  ASSERT_TRUE(found->Read(&got));
  EXPECT_EQ(got.projects().name(), "Demo");
  EXPECT_EQ(got.projects().users().at("alice").roles(0), "Developer");
  // The key matches one project, so the stream ends after a single message.
  EXPECT_FALSE(found->Read(&got));
  EXPECT_TRUE(found->Finish().ok());

  by_key.set_project_key("missing");
  auto mctx = Ctx();
  auto none = projects->GetProjects(mctx.get(), by_key);
  EXPECT_FALSE(none->Read(&got));  // an empty stream: the client's "not found"
  EXPECT_TRUE(none->Finish().ok());

  // Adds a repository to the project over gRPC. The event has the entity type RESOURCE and names
  // the repository, not the project.
  project::EditProjectResourcesRequest edit;
  edit.set_project_key("demo");
  auto* resource = (*edit.mutable_resources())["repository"].add_resources();
  resource->set_resource_name("demo-libs");
  resource->add_environments("DEV");
  project::EditProjectResourcesResponse edited;
  ASSERT_TRUE(projects->UpsertProjectResources(Ctx().get(), edit, &edited).ok());
  do {
    ASSERT_TRUE(project_stream->Read(&je));
  } while (je.type() == project::KEEP_ALIVE);
  EXPECT_EQ(je.entity_type(), project::RESOURCE);
  ASSERT_EQ(je.entity_names_size(), 1);
  EXPECT_EQ(je.entity_names(0), "demo-libs");
  // Looks the project up from the other side, by a resource it holds, which works only if the edit
  // above was stored.
  project::GetProjectsRequest by_resource;
  by_resource.mutable_resource()->set_resource_type("repository");
  by_resource.mutable_resource()->set_resource_name("demo-libs");
  auto rctx = Ctx();
  auto holder = projects->GetProjects(rctx.get(), by_resource);
  ASSERT_TRUE(holder->Read(&got));
  EXPECT_EQ(got.projects().project_key(), "demo");
  EXPECT_FALSE(holder->Read(&got));
  // Editing an unknown project fails with NOT_FOUND, whereas looking one up gives an empty stream
  // with an OK status.
  edit.set_project_key("missing");
  EXPECT_EQ(projects->UpsertProjectResources(Ctx().get(), edit, &edited).error_code(),
            grpc::StatusCode::NOT_FOUND);

  // Here the clients leave, not the server. The platform notices this some time later, so the
  // count is polled until both streams are gone.
  pctx->TryCancel();
  jctx->TryCancel();
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return platform_->OpenStreams("*") == 0; }));
}

TEST_F(GrpcTest, ScriptedStatusRefusalAndDelay) {
  auto stub = token::TokenResource::NewStub(Channel());
  token::TokenExistsRequest req;
  token::TokenExistsResponse res;
  // Both scripts match Exists and each serves one request: the first call gets the scripted
  // status, the second the refused token, and the third a normal answer. Status 14 is UNAVAILABLE
  // in gRPC.
  platform_->Script("/com.zorvex.access.v1.token.TokenResource/Exists",
                    Behaviour{.status = 14, .body = "try later", .times = 1});
  platform_->Script("/com.zorvex.access.v1.token.TokenResource/*",
                    Behaviour{.refuse_token = true, .times = 1});
  grpc::Status st = stub->Exists(Ctx().get(), req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "try later");
  // The token itself is still good, as the next call shows; the refusal comes from the script
  // alone.
  EXPECT_EQ(stub->Exists(Ctx().get(), req, &res).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(stub->Exists(Ctx().get(), req, &res).ok());

  platform_->Script(std::string(kCreateToken), Behaviour{.delay = std::chrono::seconds(5)});
  auto ctx = Ctx();
  // Replaces the ten seconds set by Ctx(). The answer is delayed by five seconds, so the client
  // gives up after 200 ms.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  token::CreatedTokenResponse created;
  EXPECT_EQ(stub->CreateOrRefreshToken(ctx.get(), {}, &created).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Covers two scripted stream faults: one that breaks off after its first message, and one that
// stays open without keep-alives.
TEST_F(GrpcTest, DroppedAndSilentStreams) {
  auto stub = config::PlatformConfigResource::NewStub(Channel());
  platform_->Script(std::string(kOnConfigAffected), Behaviour{.drop = true, .times = 1});
  auto ctx = Ctx();
  auto dropped = stub->OnConfigAffected(ctx.get(), {});
  config::AffectedConfigsResponse event;
  ASSERT_TRUE(dropped->Read(&event));
  EXPECT_EQ(event.type(), config::KEEP_ALIVE);
  // The stream ends right after the first keep-alive, and as UNAVAILABLE, the same status a client
  // sees when the platform stops.
  EXPECT_FALSE(dropped->Read(&event));
  EXPECT_EQ(dropped->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  // A silent stream sends no keep-alive: the first message is the change.
  platform_->Script(std::string(kOnConfigAffected), Behaviour{.silent = true, .times = 1});
  auto sctx = Ctx();
  auto silent = stub->OnConfigAffected(sctx.get(), {});
  // A silent stream gives no first message to wait for, so its registration is awaited through the
  // count. A change published earlier could be missed, and the read below would then wait until
  // the deadline.
  ASSERT_TRUE(
      vantora::testing::WaitUntil([&] { return platform_->OpenStreams(kOnConfigAffected) == 1; }));
  // The request named no keys, so a change of any key is delivered.
  platform_->SetConfig("k", "1");
  ASSERT_TRUE(silent->Read(&event));
  EXPECT_EQ(event.type(), config::UPDATE);
  sctx->TryCancel();
}

// The client has to learn of a stopping platform from the status, as opposed to the orderly end
// with OK.
TEST_F(GrpcTest, StoppingEndsOpenStreamsAsUnavailable) {
  auto stub = permission::PermissionResource::NewStub(Channel());
  auto ctx = Ctx();
  auto stream = stub->OnPermissionsAffected(ctx.get(), {});
  permission::AffectedEntitiesResponse e;
  ASSERT_TRUE(stream->Read(&e));
  // Called while the stream is open. The later call from the destructor returns at once, because
  // the platform is already marked as stopped.
  platform_->Stop();
  // Messages sent before the stop may still be waiting, so they are read off before the status is
  // taken.
  while (stream->Read(&e)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace vantora::standin
