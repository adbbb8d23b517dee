// Keys of a remote repository and of its cache twin ("<key>-cache").
#ifndef VANTORA_ACCESSCLIENT_UTILS_REPOKEY_REPOKEY_H_
#define VANTORA_ACCESSCLIENT_UTILS_REPOKEY_REPOKEY_H_

#include <string>
#include <string_view>

namespace vantora::accessclient::utils::repokey {

// Ends with "-cache".
bool IsRemoteCacheRepo(std::string_view key);
// The key without its "-cache" suffix.
std::string RemoteRepoKey(std::string_view cache_key);
// The key with "-cache" appended.
std::string RemoteCacheRepoKey(std::string_view key);

}  // namespace vantora::accessclient::utils::repokey

#endif  // VANTORA_ACCESSCLIENT_UTILS_REPOKEY_REPOKEY_H_
