/*
 * Pins the order and exact wording of registration errors, the warnings that do not fail a
 * registration, and the text forms and defaults of several other models. The registration failures
 * are table driven: each case damages a fresh valid record and names the one error expected.
 * Messages are compared in full, so a change of wording in the models has to be made here too.
 */
#include "accessclient/models/service.h"

#include <gtest/gtest.h>

#include <functional>

#include "accessclient/models/access_errors.h"
#include "accessclient/models/connection_info.h"
#include "accessclient/models/proxy.h"
#include "accessclient/testing/fakes.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {
namespace {

// Passes every mandatory check, so a case fails only through its own change. It has no
// capabilities; cases that need them add their own.
ServiceRegistration Valid() {
  ServiceRegistration r;
  r.name = "n";
  r.service_id = "kqvt@1";
  r.node_id = "node";
  r.version = "1";
  r.revision = "r";
  r.endpoints = {Endpoint{8080, 1, {EndpointMatch{"/a", "/", false}}}};
  return r;
}

TEST(ServiceRegistrationTest, MandatoryPartsFailInOrder) {
  struct Case {
    std::function<void(ServiceRegistration&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](ServiceRegistration& r) {
         // Both ids are missing, which shows that the service ID is checked before the node ID.
         r.service_id.clear();
         r.node_id.clear();
       },
       "service registration: service ID is mandatory"},
      {[](ServiceRegistration& r) { r.node_id.clear(); },
       "service registration: node ID is mandatory"},
      {[](ServiceRegistration& r) {
         // The added endpoint lacks both port and paths; the port error wins, and index 1 shows
         // that the valid first endpoint was passed.
         r.endpoints.push_back(Endpoint{0, 1, {}});
       },
       "service registration: port of endpoint 1 is mandatory"},
      {[](ServiceRegistration& r) { r.endpoints[0].paths.clear(); },
       "service registration: endpoint 0 has no paths"},
      {[](ServiceRegistration& r) {
         // Two good matches precede the empty one, so the reported index must be 2.
         r.endpoints[0].paths = {{"/a", "", false}, {"/b", "", false}, {"", "", false}};
       },
       "service registration: path match 2 of endpoint 0 is mandatory"},
      {[](ServiceRegistration& r) {
         r.capabilities = {{"", "role", ""}};
       },
       "service registration: path of capability 0 is mandatory"},
      {[](ServiceRegistration& r) {
         r.capabilities = {{"/p", "role", ""}, {"/p", "", ""}};
       },
       "service registration: role of capability 1 is mandatory"},
  };
  for (const Case& c : cases) {
    ServiceRegistration r = Valid();
    c.change(r);
    // The null logger also proves that Verify does not need one.
    auto st = r.Verify(Context::Background(), nullptr);
    // Has to stop the test on success, because reading the error of a successful result is not
    // allowed.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

TEST(ServiceRegistrationTest, MissingOptionalPartsOnlyWarn) {
  ServiceRegistration r;
  r.service_id = "kqvt@1";
  r.node_id = "node";
  testing::CaptureLogger logger;
  EXPECT_TRUE(r.Verify(Context::Background(), &logger));
  // One warning each for name, version, revision and endpoints; the empty capability list causes
  // none.
  EXPECT_EQ(logger.Lines().size(), 4u);
  EXPECT_EQ(logger.Count("Service registration: There should be at least one endpoint",
                         log::Level::kWarn),
            1);
}

TEST(ModelsTest, TextForms) {
  EXPECT_EQ((ServiceId{"kqvt", "0000"}.GetFormatName()), "kqvt@0000");
  EXPECT_EQ((ServiceVersion{"N", "V", "R"}.GetFormattedUserAgent()), "N/V R");
  // An empty error list still leaves the line break and the blank after the status code.
  EXPECT_EQ((AccessErrors{404, {}}.Error()), "statusCode: 404,\n ");
  AccessErrors two{403, {{"c", "denied", "d"}}};
  EXPECT_EQ(
      two.Error(),
      "statusCode: 403,\n models.AccessError{Code:\"c\", Message:\"denied\", Detail:\"d\"}\n\n\n");
}

TEST(ModelsTest, ConnectionInfoDefaults) {
  ConnectionInfo a;
  // A negative size counts as unset and becomes 8388608, which is 8 * 1024 * 1024; the positive
  // 1024 further down is kept.
  a.max_inbound_message_size = -1;
  a.SetDefaultsForEmptyVals();
  EXPECT_EQ(a.max_inbound_message_size, 8388608);
  EXPECT_EQ(a.grpc_info, "127.0.0.1:8046");
  ConnectionInfo b;
  b.max_inbound_message_size = 1024;
  b.SetDefaultsForEmptyVals();
  EXPECT_EQ(b.max_inbound_message_size, 1024);
}

TEST(ModelsTest, ProxyPasswordNeverPrinted) {
  ProxySetting p;
  p.host = "h";
  p.password = "p";
  for (const char* verb : {"%v", "%+v", "%#v", "%s"}) {
    const std::string text = Format(RuntimeFormat(verb), p);
    EXPECT_NE(text.find("********"), std::string::npos) << verb << " " << text;
    EXPECT_EQ(text.find(" p "), std::string::npos) << text;
  }
  // An unset password must print as empty, not as a mask.
  p.password.clear();
  EXPECT_EQ(Format("%v", p).find('*'), std::string::npos);
}

}  // namespace
}  // namespace vantora::accessclient::models
