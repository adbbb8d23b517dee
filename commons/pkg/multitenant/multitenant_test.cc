/*
 * Pins three behaviours of the tenant code: which of the two context entries supplies the id, how
 * a later id shadows an earlier one, and what a printed tenant shows. The lookup tests stack
 * contexts on the background one and read the id back after a layer is added. The printing test
 * compares whole strings, so a change in field order, spacing or mask length fails it.
 */
#include "commons/pkg/multitenant/multitenant.h"

#include <gtest/gtest.h>

namespace vantora::multitenant {
namespace {

TEST(TenantIdTest, LookupOrder) {
  const Context bg = Context::Background();
  EXPECT_EQ(TenantIdFromContext(bg).String(), "");

  auto t1 = NewTenantContext("t1", "U", "mk", "jk", {});
  const Context with_tenant = ContextWithTenantContext(bg, t1);
  EXPECT_EQ(TenantIdFromContext(with_tenant).String(), "t1");

  // The id key wins over the tenant context, even when it differs.
  const Context both = ContextWithTenantId(with_tenant, ID("t2"));
  EXPECT_EQ(TenantIdFromContext(both).String(), "t2");

  // A tenant context with an empty id reads the same as no tenant at all.
  EXPECT_EQ(TenantIdFromContext(ContextWithTenantContext(bg, NewTenantContext("", "", "", "", {})))
                .String(),
            "");
}

TEST(TenantIdTest, EmptyIdReturnsTheSameContextAndLaterIdsShadow) {
  const Context a = ContextWithTenantId(Context::Background(), ID("a"));
  const Context same = ContextWithTenantId(a, ID());
  EXPECT_EQ(TenantIdFromContext(same).String(), "a");
  EXPECT_EQ(same.Value(kTenantIdContextKey), a.Value(kTenantIdContextKey));
  const Context b = ContextWithTenantId(a, ID("b"));
  EXPECT_EQ(TenantIdFromContext(b).String(), "b");
  EXPECT_EQ(ErrMissingTenantId().Message(), "the tenant ID is mandatory, but missing");
}

TEST(TenantContextTest, PrintedFormMasksKeysAndSecrets) {
  // The keys mix letter cases and include two near misses: "pass" is shorter than the word
  // searched for, and "keyring.path" has "key" at its start, not its end.
  const std::map<std::string, std::string> props = {
      {"DB_Password", "p1"},   {"passwordFile", "p2"},    {"pass", "visible"},
      {"shared.api.Key", "k"}, {"x.clientSecret", "s"},   {"refresh_TOKEN", "t"},
      {"vantora.x", "1"},      {"keyring.path", "shown"},
  };
  auto t = NewTenantContext("t1", "U", "", "join", props);
  const std::string m = "***********";
  // The properties come out in the map's byte order, so the upper-case DB_Password leads.
  EXPECT_EQ(Format("%+v", *t), "{id:t1 quarnUrl:U masterKey:" + m + " joinKey:" + m +
                                   " additionalProperties:map[DB_Password:" + m +
                                   " keyring.path:shown pass:visible "
                                   "passwordFile:" +
                                   m + " refresh_TOKEN:" + m + " shared.api.Key:" + m +
                                   " vantora.x:1 x.clientSecret:" + m + "]}");
  // Twelve characters are the six of "{t1 U " and the first six of the mask.
  EXPECT_EQ(Format("%v", *t).substr(0, 12), "{t1 U ******");
  EXPECT_EQ(Format("%v", *NewTenantContext("t", "u", "a", "b", {})),
            "{t u " + m + " " + m + " map[]}");
  // Printing never alters the tenant's own properties.
  EXPECT_EQ(t->GetAdditionalProperties().at("DB_Password"), "p1");
}

}  // namespace
}  // namespace vantora::multitenant
