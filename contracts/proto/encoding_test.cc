// Wire encodings of the contract schemas, byte for byte: the numbers, oneofs,
// wrappers, packed lists and maps that the platform's peers rely on.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "contracts/proto/authentication/authentication.pb.h"
#include "contracts/proto/config/platform_config.pb.h"
#include "contracts/proto/lock/lock.pb.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/proto/permission/permissionv2.pb.h"
#include "contracts/proto/project/project.pb.h"
#include "contracts/proto/project/projectv2.pb.h"
#include "contracts/proto/project/role.pb.h"
#include "contracts/proto/registry/registry.pb.h"
#include "contracts/proto/secret/secret.pb.h"
#include "contracts/proto/serviceregistry/serviceregistry.pb.h"
#include "contracts/proto/token/token.pb.h"

namespace vantora::contracts::proto {
namespace {

namespace authpb = ::com::zorvex::access::v1::authentication;
namespace configpb = ::com::zorvex::access::v1::config;
namespace lockpb = ::com::zorvex::access::v1::lock;
namespace permpb = ::com::zorvex::access::v1::permission;
namespace perm2pb = ::com::zorvex::access::v2::permission;
namespace projpb = ::com::zorvex::access::v1::project;
namespace proj2pb = ::com::zorvex::access::v2::project;
namespace registrypb = ::com::zorvex::router::v1::registry;
namespace rolepb = ::com::zorvex::access::v1::role;
namespace secretpb = ::com::zorvex::access::v1::secret;
namespace tokenpb = ::com::zorvex::access::v1::token;

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Pairs are upper case and joined by single spaces, and the tests compare this text directly, so
// expected strings must use the same form. The bytes 2A and 00 give "2A 00"; an empty string gives
// an empty string.
std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out << ' ';
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Where char is signed, a byte such as CF would be negative and the shift would index before
    // kDigits. As unsigned it splits into 12 and 15, giving "CF".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out << kDigits[b >> 4] << kDigits[b & 0xF];
  }
  return out.str();
}

// The inverse of Hex: splits on whitespace and reads each token in base 16, so an empty string
// gives no bytes. std::stoi throws on a token that does not begin with a number, which fails the
// test using it.
std::string Bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores.
struct EncodingCase {
  std::string name;
  // A factory rather than a message, because test parameters are copied and a unique_ptr member
  // would make the case uncopyable.
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;  // the encoding, one byte per pair of digits
};

// Test listings show the case by name rather than as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// M cannot be deduced from a generic lambda, so each case names it explicitly. The returned
// function keeps its own copy of fill and makes a fresh message on every call, so cases share no
// state.
template <typename M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Every case encodes to its bytes and the bytes decode back to an equal
// message, presence of sub-messages and oneof members included.
TEST_P(EncodingTest, EncodesAndDecodes) {
  const EncodingCase& c = GetParam();
  std::unique_ptr<Message> built = c.build();
  std::string wire;
  ASSERT_TRUE(built->SerializeToString(&wire));
  // Comparing hex text rather than raw strings makes a mismatch readable. It does not stop the
  // test, so the decoding half still runs when the encoding differs.
  EXPECT_EQ(Hex(wire), c.hex);

  // New() makes an empty message of the same concrete type, which the caller owns; the test itself
  // sees just the Message base.
  std::unique_ptr<Message> decoded(built->New());
  // Parses the expected bytes rather than wire, so decoding is checked against the table
  // independently of what the encoder produced.
  ASSERT_TRUE(decoded->ParseFromString(Bytes(c.hex)));
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *built))
      << decoded->ShortDebugString() << " vs " << built->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(
    Contracts, EncodingTest,
    ::testing::Values(
        // Project contract: enriched (4) is written before the key (5).
        EncodingCase{"GetProjectsByKey", Build<projpb::GetProjectsRequest>([](auto& m) {
                       // The setters run in the opposite order to the output, since fields are
                       // written by number. A tag is number * 8 + wire type: 4 * 8 + 0 is 20 in
                       // hex for the bool, and 5 * 8 + 2 is 2A for the text, followed by its
                       // length 3.
                       m.set_project_key("abc");
                       m.set_enriched(true);
                     }),
                     "20 01 2A 03 61 62 63"},
        EncodingCase{"GetProjectsEmptyKeyIsStillSet",
                     Build<projpb::GetProjectsRequest>([](auto& m) { m.set_project_key(""); }),
                     "2A 00"},
        EncodingCase{"GetProjectsNoMember", Build<projpb::GetProjectsRequest>([](auto&) {}), ""},
        EncodingCase{"GetProjectsByResource", Build<projpb::GetProjectsRequest>([](auto& m) {
                       // The first mutable_resource() call creates the sub-message and the second
                       // returns the same one. Its length is 9: six bytes for "REPO" with tag and
                       // length, then three for "r".
                       m.mutable_resource()->set_resource_type("REPO");
                       m.mutable_resource()->set_resource_name("r");
                     }),
                     "1A 09 0A 04 52 45 50 4F 12 01 72"},
        EncodingCase{"AffectedProjectsUpsert", Build<projpb::AffectedProjectsResponse>([](auto& m) {
                       // Enum values travel as varints under fields 2 and 3, so UPSERT is 02 and
                       // PROJECT is 01. Renumbering either enumerator changes these bytes.
                       m.set_type(projpb::UPSERT);
                       m.set_entity_type(projpb::PROJECT);
                       m.set_project_key("p1");
                     }),
                     "10 02 18 01 2A 02 70 31"},
        EncodingCase{"AffectedProjectsKeepAlive",
                     Build<projpb::AffectedProjectsResponse>([](auto& m) {
                       m.set_type(projpb::ConfigChangeType::KEEP_ALIVE);
                     }),
                     "10 01"},
        EncodingCase{
            "EditProjectAttributesSoftLimit",
            Build<projpb::EditProjectAttributesRequest>([](auto& m) { m.set_soft_limit(true); }),
            "48 01"},
        EncodingCase{"ProjectModelSoftLimit",
                     Build<projpb::ProjectModel>([](auto& m) { m.set_soft_limit(true); }), "58 01"},
        EncodingCase{"ProjectsModelWithEmptyProject",
                     Build<projpb::ProjectsModel>([](auto& m) { m.mutable_projects(); }), "0A 00"},
        EncodingCase{"EditProjectResourcesOneEntry",
                     Build<projpb::EditProjectResourcesRequest>([](auto& m) {
                       // The key is set first but has field number 4 (tag 22), so it follows the
                       // map in field 2 (tag 12).
                       m.set_project_key("p");
                       // operator[] inserts the "REPO" entry, and a map entry is encoded as a
                       // message with key 1 and value 2. The lengths nest: the resource takes 8
                       // bytes, the list holding it 10, and the entry 6 + 2 + 10 = 18, written as
                       // 12 in hex.
                       auto* r = (*m.mutable_resources())["REPO"].add_resources();
                       r->set_resource_name("r");
                       r->add_environments("DEV");
                     }),
                     "12 12 0A 04 52 45 50 4F 12 0A 0A 08 0A 01 72 12 03 44 45 56 22 01 70"},
        // Role contract: actions are packed.
        EncodingCase{"RoleModelDefault", Build<rolepb::RoleModel>([](auto&) {}), ""},
        EncodingCase{"RoleModelPackedActions", Build<rolepb::RoleModel>([](auto& m) {
                       // Both actions share one tag and one length: 1A, then 02 for two bytes,
                       // then 01 and 4F (79). Numbers below 128 take one byte each.
                       m.add_actions(rolepb::READ_REPOSITORY);
                       m.add_actions(rolepb::DELETE_VIRTUAL_REPO);
                     }),
                     "1A 02 01 4F"},
        EncodingCase{"RolesModelEmpty", Build<rolepb::RolesModel>([](auto&) {}), ""},
        // Permission contract.
        EncodingCase{"OnPermissionsAffectedRequest",
                     Build<permpb::OnPermissionsAffectedRequest>([](auto&) {}), ""},
        EncodingCase{"AffectedEntitiesKeepAlive",
                     Build<permpb::AffectedEntitiesResponse>([](auto& m) {
                       // KEEP_ALIVE is 2 in this enumeration but 1 in the project contract's
                       // ConfigChangeType, so the two are not interchangeable.
                       m.set_type(permpb::AffectedEntitiesType::KEEP_ALIVE);
                     }),
                     "20 02"},
        EncodingCase{"ListPermissionsStreamDefaultMember",
                     Build<permpb::ListPermissionsStreamRequest>([](auto& m) {
                       // The value is zero yet still written, because this field tracks presence.
                       // A plain enum field without presence would leave zero out and the message
                       // would be empty.
                       m.set_resource_type(permpb::NO_RESOURCE_TYPE);
                     }),
                     "20 00"},
        EncodingCase{"DisplayNameAndResourceTypesPacked",
                     Build<permpb::DisplayNameAndResourceType>([](auto& m) {
                       m.add_resource_type(permpb::REPO);
                       m.add_resource_type(permpb::RELEASE_BUNDLE);
                     }),
                     "12 02 01 03"},
        // Second permission contract: a map entry keeps a key whose value is
        // an empty message.
        EncodingCase{"ActionsV2EmptyActionSet",
                     Build<perm2pb::ActionsV2>([](auto& m) { (*m.mutable_users())["u"]; }),
                     "0A 05 0A 01 75 12 00"},
        // Lock and secret contracts.
        EncodingCase{"AcquireRequestDefault", Build<lockpb::AcquireRequest>([](auto&) {}), ""},
        EncodingCase{"AcquireResponse", Build<lockpb::AcquireResponse>([](auto&) {}), ""},
        EncodingCase{"ReleaseResponse", Build<lockpb::ReleaseResponse>([](auto&) {}), ""},
        EncodingCase{"AcquireStaleMillis", Build<lockpb::AcquireRequest>([](auto& m) {
                       // A varint stores seven bits per byte, lowest first, with the high bit set
                       // while more follow. 1999 is 15 * 128 + 79, so 79 (4F) becomes CF and 15
                       // follows as 0F.
                       m.set_lock_stale_duration_millis(1999);
                     }),
                     "18 CF 0F"},
        EncodingCase{"SecretPresentEmpty", Build<secretpb::GetSecretValueResponse>([](auto& m) {
                       // Calling mutable_result() is what makes the result present; the empty text
                       // adds no bytes inside it. The length-zero field is all that separates this
                       // case from SecretAbsent.
                       m.mutable_result()->set_value("");
                     }),
                     "0A 00"},
        EncodingCase{"SecretAbsent", Build<secretpb::GetSecretValueResponse>([](auto&) {}), ""},
        // Token contract: a wrapper tells absent from zero or empty.
        EncodingCase{"TokenExpiresInAbsent",
                     Build<tokenpb::TokenCreateRefreshRequest>([](auto&) {}), ""},
        EncodingCase{"TokenExpiresInZero", Build<tokenpb::TokenCreateRefreshRequest>([](auto& m) {
                       // The wrapper omits its own zero value, leaving an empty sub-message under
                       // tag 32 (6 * 8 + 2). Leaving out the mutable call would give the absent
                       // case instead.
                       m.mutable_expires_in()->set_value(0);
                     }),
                     "32 00"},
        EncodingCase{"TokenEmptyAudience", Build<tokenpb::TokenCreateRefreshRequest>([](auto& m) {
                       m.mutable_audience()->set_value("");
                     }),
                     "2A 00"},
        EncodingCase{"TokenUploadRequest", Build<tokenpb::TokenCreateRefreshRequest>([](auto& m) {
                       // The 18 characters of the grant type give length 12 in hex. The lifetime
                       // is a nested wrapper: tag 32, length 2, then field 1 with 120 as 78.
                       m.set_grant_type("client_credentials");
                       m.set_scope("a b");
                       m.mutable_expires_in()->set_value(120);
                     }),
                     "0A 12 63 6C 69 65 6E 74 5F 63 72 65 64 65 6E 74 69 61 6C 73 1A 03 61 20 62 "
                     "32 02 08 78"},
        EncodingCase{"SearchTokenCursorReplacesState",
                     Build<tokenpb::SearchTokenRequest>([](auto& m) {
                       // Both fields belong to one oneof, so setting the cursor discards the state
                       // and "x" never reaches the wire.
                       m.set_continue_state("x");
                       m.set_cursor(5);
                     }),
                     "20 05"},
        EncodingCase{"OrderByDefault", Build<tokenpb::OrderBy>([](auto&) {}), ""},
        EncodingCase{"RevokeTokenResponse", Build<tokenpb::RevokeTokenResponse>([](auto&) {}), ""},
        // Authentication contract.
        EncodingCase{"AuthenticateNoArm", Build<authpb::AuthenticateRequest>([](auto&) {}), ""},
        EncodingCase{"AuthenticateEmptyMtls",
                     Build<authpb::AuthenticateRequest>([](auto& m) { m.mutable_mtls(); }),
                     "2A 00"},
        EncodingCase{"AuthenticateCredentialsReplaceMtls",
                     Build<authpb::AuthenticateRequest>([](auto& m) {
                       // Choosing user credentials destroys the mTLS sub-message, certificate
                       // included. What remains is field 1 with length 3, holding the user name
                       // "u".
                       m.mutable_mtls()->set_certificate("c");
                       m.mutable_usercredentials()->set_username("u");
                     }),
                     "0A 03 0A 01 75"},
        EncodingCase{"AuthorityLastArmWins", Build<authpb::Authority>([](auto& m) {
                       // The order of these setters decides the result: swapping them would leave
                       // the role in the message and change the bytes.
                       m.set_role("r");
                       m.set_scope("s");
                     }),
                     "12 01 73"},
        EncodingCase{"TokenVerifyRefusalEmptyReason",
                     Build<authpb::TokenVerifyResponse>([](auto&) {}), ""},
        // Platform configuration contract.
        EncodingCase{"FeatureFlagNoDefault",
                     Build<configpb::GetFeatureFlagRequest>([](auto& m) { m.set_key("k"); }),
                     "0A 01 6B"},
        EncodingCase{"FeatureFlagDefaultFalse", Build<configpb::GetFeatureFlagRequest>([](auto& m) {
                       // An explicit false must reach the peer as 18 00, so that it differs from
                       // FeatureFlagNoDefault, where no default is sent.
                       m.set_default_bool_value(false);
                     }),
                     "18 00"},
        EncodingCase{"FeatureFlagDefaultZero", Build<configpb::GetFeatureFlagRequest>([](auto& m) {
                       m.set_default_int_value(0);
                     }),
                     "28 00"},
        EncodingCase{"ConfigModelWithoutValue",
                     Build<configpb::ConfigModel>([](auto& m) { m.set_revision(3); }), "18 03"},
        // Router registry: the registration the service sends, with no
        // capabilities, excluded paths or node-status endpoint.
        EncodingCase{"RegisterService", Build<registrypb::RegisterServiceRequest>([](auto& m) {
                       // Field order fixes the output: identifiers, endpoints, health check,
                       // version, revision. Port 8036 is 62 * 128 + 100, so it is written as E4
                       // 3E.
                       m.set_service_id("v@i");
                       m.set_node_id("n");
                       // The request owns the endpoint and its path; these pointers just fill them
                       // in place. The path takes 9 bytes, so the endpoint takes 3 for the port, 2
                       // for the protocol and 2 + 9 for the path: 16, or 10 in hex.
                       auto* ep = m.add_endpoints();
                       ep->set_port(8036);
                       ep->set_protocol(registrypb::HTTP1);
                       auto* path = ep->add_paths();
                       path->set_match("/a");
                       path->set_replace("/$1");
                       m.mutable_health_check_endpoint()->set_port(8036);
                       m.mutable_health_check_endpoint()->set_path("/r");
                       m.set_version("1");
                       m.set_revision("c");
                     }),
                     "0A 03 76 40 69 12 01 6E 1A 10 08 E4 3E 10 01 1A 09 0A 02 2F 61 12 03 2F 24 "
                     "31 22 07 08 E4 3E 12 02 2F 72 2A 01 31 32 01 63"},
        EncodingCase{"LocalEndpointUnspecifiedPortZero",
                     Build<registrypb::LocalEndpoint>([](auto&) {}), ""},
        // Second project contract.
        EncodingCase{"ProjectKeysByMembersEmpty",
                     Build<proj2pb::GetProjectKeysByMembersRequest>([](auto&) {}), ""},
        EncodingCase{"ProjectForResourceNames",
                     Build<proj2pb::GetProjectForResourceRequest>([](auto& m) {
                       // Text cannot be packed, so each element repeats the tag 0A with its own
                       // length, in the order added.
                       m.add_resource_name("a");
                       m.add_resource_name("b");
                     }),
                     "0A 01 61 0A 01 62"}),
    [](const ::testing::TestParamInfo<EncodingCase>& c) { return c.param.name; });

TEST(DecodingTest, OneofMemberSetToEmptyTextStaysSet) {
  projpb::GetProjectsRequest req;
  ASSERT_TRUE(req.ParseFromString(Bytes("2A 00")));
  EXPECT_EQ(req.GetProjectParam_case(), projpb::GetProjectsRequest::kProjectKey);
  EXPECT_EQ(req.project_key(), "");

  // ParseFromString clears the message before reading, so empty input resets the oneof left set by
  // the first parse.
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_EQ(req.GetProjectParam_case(), projpb::GetProjectsRequest::GETPROJECTPARAM_NOT_SET);
}

TEST(DecodingTest, SettingAnotherOneofMemberClearsTheFirst) {
  projpb::GetProjectsRequest req;
  req.set_project_key("abc");
  req.mutable_resource()->set_resource_name("r");
  // Reading a member that is not the selected one returns its default, not the earlier "abc".
  EXPECT_EQ(req.project_key(), "");
  EXPECT_FALSE(req.has_user());
}

TEST(DecodingTest, AbsentSubMessagesReadAsDefaults) {
  projpb::ProjectsModel none;
  ASSERT_TRUE(none.ParseFromString(""));
  // The has_ check is the way to tell absence from an empty project, since the getters below
  // answer alike for both.
  EXPECT_FALSE(none.has_projects());
  // Reads through an absent message yield defaults all the way down.
  EXPECT_EQ(none.projects().project_key(), "");
  EXPECT_EQ(none.projects().users().size(), 0u);
  EXPECT_EQ(none.projects().roles().size(), 0u);

  projpb::ProjectsModel empty;
  // Tag 0A with length zero is enough to create the sub-message, so presence differs from the
  // parse of no bytes above.
  ASSERT_TRUE(empty.ParseFromString(Bytes("0A 00")));
  EXPECT_TRUE(empty.has_projects());

  projpb::ProjectResourceEntity entity;
  // An unset enum field reads as its zero value, so a resource that never states its permissions
  // counts as READ_WRITE.
  EXPECT_EQ(entity.share_permissions(), projpb::READ_WRITE);

  secretpb::GetSecretValueResponse secret;
  ASSERT_TRUE(secret.ParseFromString(Bytes("0A 00")));
  EXPECT_TRUE(secret.has_result());
  EXPECT_EQ(secret.result().value(), "");
}

// Field 3 has two valid forms: tag 1A with a length for a packed run, and tag 18 for a single
// value. A parser must take both, even within one message, and append the values in wire order.
TEST(DecodingTest, RepeatedEnumsAcceptPackedUnpackedAndMixed) {
  struct Case {
    const char* hex;
  };
  for (const Case& c : {Case{"1A 02 01 02"}, Case{"18 01 18 02"}, Case{"18 01 1A 01 02"}}) {
    rolepb::RoleModel role;
    ASSERT_TRUE(role.ParseFromString(Bytes(c.hex))) << c.hex;
    // An assertion rather than an expectation, because the indexed reads below need two elements.
    ASSERT_EQ(role.actions_size(), 2) << c.hex;
    EXPECT_EQ(role.actions(0), rolepb::READ_REPOSITORY) << c.hex;
    EXPECT_EQ(role.actions(1), rolepb::ANNOTATE_REPOSITORY) << c.hex;
  }
}

// Enumerations are open: a number the schema does not list is kept and
// written back unchanged.
TEST(DecodingTest, UnlistedEnumNumbersRoundTrip) {
  struct Case {
    std::function<std::unique_ptr<Message>()> make;
    const char* hex;
  };
  // The inputs are already in the form the serializer writes, with repeated actions packed, so the
  // output can be compared with the same text. Hex 50 is 80, one above DELETE_VIRTUAL_REPO, and
  // hex 15 is 21.
  const Case cases[] = {
      {[] { return std::make_unique<rolepb::RoleModel>(); }, "1A 01 50"},  // action 80
      {[] { return std::make_unique<rolepb::RoleModel>(); }, "20 05"},     // type 5
      {[] { return std::make_unique<configpb::AffectedConfigsResponse>(); }, "10 07"},
      {[] { return std::make_unique<permpb::Permission>(); }, "18 15"},  // type 21
  };
  for (const Case& c : cases) {
    auto m = c.make();
    ASSERT_TRUE(m->ParseFromString(Bytes(c.hex))) << c.hex;
    EXPECT_EQ(Hex(m->SerializeAsString()), c.hex);
  }
  configpb::AffectedConfigsResponse change;
  ASSERT_TRUE(change.ParseFromString(Bytes("10 07")));
  // No enumerator stands for 7, so the value is compared as an integer.
  EXPECT_EQ(static_cast<int>(change.type()), 7);
}

// The input carries field 1 as the varint 1 and field 2 as the text "x". Keeping them lets a
// message from a newer peer pass through without losing data.
TEST(DecodingTest, UnknownFieldsAreKeptAndWrittenBack) {
  tokenpb::RevokeTokenResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Bytes("08 01 12 01 78")));
  EXPECT_EQ(Hex(resp.SerializeAsString()), "08 01 12 01 78");
}

TEST(DecodingTest, MapEntries) {
  proj2pb::GetProjectKeysToNamesResponse names;
  // "a" twice (the later value wins) and "b" without a value.
  ASSERT_TRUE(names.ParseFromString(
      Bytes("0A 06 0A 01 61 12 01 31 0A 06 0A 01 61 12 01 32 0A 03 0A 01 62")));
  // Three entries on the wire give two keys, because a repeated key overwrites. The entry for "b"
  // has length 3, its key alone, and its missing value reads as empty text.
  ASSERT_EQ(names.projects().size(), 2u);
  EXPECT_EQ(names.projects().at("a"), "2");
  EXPECT_EQ(names.projects().at("b"), "");

  // Map entries have no guaranteed order on the wire, so with two keys this round trip checks
  // content instead of exact bytes.
  perm2pb::PermissionV2 perm;
  (*perm.mutable_resources())["r1"].set_resource_type("repo");
  (*perm.mutable_resources())["r2"].set_resource_type("build");
  perm2pb::PermissionV2 back;
  ASSERT_TRUE(back.ParseFromString(perm.SerializeAsString()));
  EXPECT_EQ(back.resources().size(), 2u);
  EXPECT_EQ(back.resources().at("r1").resource_type(), "repo");
  EXPECT_EQ(back.resources().at("r2").resource_type(), "build");
}

// Zero bytes are a valid encoding of a message with nothing set, so parsing succeeds and must not
// be taken for a failure.
TEST(DecodingTest, EmptyAnswersDecodeToEmptyLists) {
  proj2pb::ProjectKeys keys;
  ASSERT_TRUE(keys.ParseFromString(""));
  EXPECT_EQ(keys.project_keys_size(), 0);

  rolepb::RoleModel role;
  ASSERT_TRUE(role.ParseFromString(""));
  EXPECT_EQ(role.type(), rolepb::UNSPECIFIED_TYPE);
  EXPECT_EQ(role.actions_size(), 0);
}

}  // namespace
}  // namespace vantora::contracts::proto
