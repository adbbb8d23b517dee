/*
 * Tests, strips and appends the one "-cache" suffix that ties a remote repository's key to its
 * cache twin.
 */
#include "accessclient/utils/repokey/repokey.h"

namespace vantora::accessclient::utils::repokey {
namespace {
constexpr std::string_view kCacheSuffix = "-cache";
}  // namespace

bool IsRemoteCacheRepo(std::string_view key) { return key.ends_with(kCacheSuffix); }

std::string RemoteRepoKey(std::string_view cache_key) {
  // A key without the suffix comes back unchanged; "a-cache-cache" loses only the last one.
  if (!cache_key.ends_with(kCacheSuffix)) return std::string(cache_key);
  return std::string(cache_key.substr(0, cache_key.size() - kCacheSuffix.size()));
}

std::string RemoteCacheRepoKey(std::string_view key) {
  return std::string(key) + std::string(kCacheSuffix);
}

}  // namespace vantora::accessclient::utils::repokey
