#include "accessclient/models/users.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::accessclient::models {
namespace {

// The gateway's answer read as UserAuth: its error text, else a named user.
TEST(UserAuthTest, ReadsAnErrorOrANamedUser) {
  struct Case {
    const char* body;
    std::string failure;  // empty: read
    std::string user;
  };
  const Case cases[] = {
      {R"({"error":"bad"})", "bad", ""},
      {R"({"error":"bad","username":"u"})", "bad", ""},
      {R"({"username":"u","email":"u@x"})", "", "u"},
      {R"({"error":"","username":"u"})", "", "u"},
      {"{}", "Unexpected model", ""},
      {R"({"username":""})", "Unexpected model", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UserAuth auth;
    const Status st = auth.FromJson(nlohmann::json::parse(c.body));
    if (c.failure.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(auth.user_resp.user_name, c.user);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.failure);
    }
  }
  // An "error" that is no text fails the read itself.
  UserAuth wrong;
  EXPECT_FALSE(wrong.FromJson(nlohmann::json::parse(R"({"error":1,"username":"u"})")));
  EXPECT_EQ(ErrorMsg{}.ToJson().dump(), "{}");
  EXPECT_EQ(ErrorMsg{"bad"}.ToJson().dump(), R"({"error":"bad"})");
}

}  // namespace
}  // namespace vantora::accessclient::models
