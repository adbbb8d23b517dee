/*
 * Checks the text forms that log lines rely on: enumerations to names and back, messages to one
 * line, and the mask over secret configuration values. The tests reach the helpers both directly
 * and through Format, so they also cover the FormatValue overloads that argument-dependent lookup
 * has to find in the protobuf namespaces.
 */
#include "contracts/text.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/pkg/core/format.h"
#include "contracts/proto/config/platform_config.pb.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/proto/permission/permissionv2.pb.h"
#include "contracts/proto/project/project.pb.h"
#include "contracts/proto/serviceregistry/serviceregistry.pb.h"

namespace vantora::contracts {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;
namespace permpb = ::com::zorvex::access::v1::permission;
namespace perm2pb = ::com::zorvex::access::v2::permission;
namespace projpb = ::com::zorvex::access::v1::project;
namespace registrypb = ::com::zorvex::access::v1::serviceregistry;

// Both sides are held as strings because the rows mix several enumeration types, which could not
// share one typed column.
TEST(EnumTextTest, NameOrNumber) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A number the schema does not list falls back to decimal, so 21 gives "21" and -1 keeps its
  // sign. Only the verb d skips the name, which is why KEEP_ALIVE gives "3" while %s and %v take
  // the same path.
  const Case cases[] = {
      {EnumString(permpb::REPO), "REPO"},
      {EnumString(permpb::SCANLET_SOURCE), "SCANLET_SOURCE"},
      {EnumString(static_cast<permpb::ResourceType>(21)), "21"},
      {EnumString(perm2pb::SCAN), "SCAN"},
      {EnumString(static_cast<perm2pb::ActionV2>(8)), "8"},
      {EnumString(static_cast<permpb::ResourceType>(-1)), "-1"},
      {Format("%v", projpb::UPSERT), "UPSERT"},
      {Format("%s", static_cast<configpb::ConfigUpdateType>(7)), "7"},
      {Format("%d", configpb::KEEP_ALIVE), "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumTextTest, NameLookupIsExact) {
  EXPECT_EQ(EnumFromName<permpb::ResourceType>("REPO"), permpb::REPO);
  EXPECT_EQ(EnumFromName<permpb::ResourceType>("RELEASE_BUNDLE"), permpb::RELEASE_BUNDLE);
  // Case is not folded, and a miss is nullopt rather than a zero value that could pass for a real
  // entry.
  EXPECT_EQ(EnumFromName<permpb::ResourceType>("repo"), std::nullopt);
  EXPECT_EQ(EnumFromName<permpb::ResourceType>(""), std::nullopt);
  EXPECT_EQ(EnumFromName<registrypb::ServiceState>("HEALTHY"), registrypb::HEALTHY);
  EXPECT_EQ(EnumFromName<registrypb::ServiceState>("healthy"), std::nullopt);
}

TEST(MessageTextTest, OneLineAndNil) {
  projpb::AffectedProjectsResponse msg;
  msg.set_project_key("p1");
  msg.set_type(projpb::UPSERT);
  msg.add_entity_names("a");
  msg.add_entity_names("b");
  const std::string text = Format("%v", msg);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("project_key: \"p1\""), std::string::npos) << text;
  EXPECT_NE(text.find("type: UPSERT"), std::string::npos) << text;
  // The printer leaves a blank after the last field; ending on the closing quote of "b" shows that
  // MessageString trimmed it.
  EXPECT_EQ(text.back(), '"') << text;

  const projpb::ProjectModel* absent = nullptr;
  EXPECT_EQ(Format("%v", absent), "<nil>");
  EXPECT_EQ(MessageString(absent), "<nil>");
  // A message with no field set prints as empty text, which keeps it distinct from the "<nil>" of
  // an absent one.
  EXPECT_EQ(Format("%v", permpb::OnPermissionsAffectedRequest()), "");
}

// A secret entry never shows its value, wherever the entry sits.
TEST(MessageTextTest, SecretConfigValueIsMasked) {
  configpb::ConfigModel secret;
  secret.set_configkey("db.credentials");
  secret.set_config(R"({"password":"hunter2"})");
  secret.set_issecret(true);

  configpb::AffectedConfigsResponse change;
  *change.mutable_configuration() = secret;
  change.set_type(configpb::UPDATE);

  configpb::SetConfigsRequest batch;
  *batch.add_configs() = secret;

  // The same entry is printed at the top level, inside a singular field and inside a repeated one.
  // The mask must hold in all three because the printer is registered for the ConfigModel
  // descriptor, not for the outer message.
  for (const std::string& text :
       {Format("%v", secret), Format("%v", change), MessageString(batch)}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("*****"), std::string::npos) << text;
    EXPECT_NE(text.find("db.credentials"), std::string::npos) << text;
  }
  // Masking works on the printed form only.
  EXPECT_EQ(secret.config(), R"({"password":"hunter2"})");

  // With issecret left unset the value must stay readable. The search is for the bare word since
  // the text format escapes the quotes around it.
  configpb::ConfigModel plain;
  plain.set_configkey("logshipping.config");
  plain.set_config(R"({"enabled":true})");
  EXPECT_NE(Format("%v", plain).find("enabled"), std::string::npos);
}

}  // namespace
}  // namespace vantora::contracts
