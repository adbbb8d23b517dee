#include "internal/app/application/hook.h"

#include <gtest/gtest.h>

namespace vantora::app::application {
namespace {

// The verification cache holds whatever tokens callers send: a bound that
// is configured away (zero, negative) must not leave it unbounded.
TEST(TokenCacheBoundsTest, ConfiguredValuesAreTakenAndNoneLeavesTheCacheUnbounded) {
  const accessclient::service::TokenCacheBounds defaults;
  struct Case {
    std::int64_t entries, bytes, token_bytes;
    std::size_t want_entries, want_bytes, want_token_bytes;
  };
  for (const Case& c : {
           Case{100000, 4 << 20, 8 << 10, defaults.max_cached_tokens, defaults.max_cache_bytes,
                defaults.max_token_bytes},
           Case{10, 65536, 2048, 10, 65536, 2048},
           Case{0, -1, 0, defaults.max_cached_tokens, defaults.max_cache_bytes,
                defaults.max_token_bytes},
       }) {
    baseapp::config::TokenCacheConfig config;
    config.max_entries = c.entries;
    config.max_bytes = c.bytes;
    config.max_token_bytes = c.token_bytes;
    const auto b = TokenCacheBoundsOf(config);
    EXPECT_EQ(b.max_cached_tokens, c.want_entries) << c.entries;
    EXPECT_EQ(b.max_cache_bytes, c.want_bytes) << c.bytes;
    EXPECT_EQ(b.max_token_bytes, c.want_token_bytes) << c.token_bytes;
  }
}

}  // namespace
}  // namespace vantora::app::application
