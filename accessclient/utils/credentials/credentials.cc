/*
 * Holds what outgoing calls are built from: the base URLs, the endpoint table and the admin token.
 * A URL change builds a fresh Urls object and swaps the pointer under urls_mu_, while the getters
 * copy that pointer and read it without the lock. The token has a lock of its own, so token
 * updates and URL changes don't wait for each other. The two concrete kinds differ in BuildTable
 * alone. Construction leaves the table empty, so InitEndPointsMap or SetUrl has to run before
 * GetFullUrl finds an entry.
 */
#include "accessclient/utils/credentials/credentials.h"

namespace vantora::accessclient::utils::credentials {

AuthProviderCredentialsAbstract::AuthProviderCredentialsAbstract(std::string token, std::string url,
                                                                 std::string access_url)
    : service_admin_token_(std::move(token)) {
  // BuildTable is pure virtual here, so the table can't be built while this base class is still
  // being constructed.
  auto urls = std::make_shared<Urls>();
  urls->url = std::move(url);
  urls->access_url = std::move(access_url);
  urls_ = std::move(urls);
}

std::shared_ptr<const AuthProviderCredentialsAbstract::Urls>
AuthProviderCredentialsAbstract::Snapshot() const {
  // The lock covers just the pointer copy; the returned reference keeps this version alive after a
  // later swap.
  MutexLock lock(urls_mu_);
  return urls_;
}

std::string AuthProviderCredentialsAbstract::GetAccessUrl() const { return Snapshot()->access_url; }

std::string AuthProviderCredentialsAbstract::GetBinMgrUrl() const { return Snapshot()->url; }

std::string AuthProviderCredentialsAbstract::GetAdminToken() const {
  ReaderMutexLock lock(admin_token_lock_);
  return service_admin_token_;
}

void AuthProviderCredentialsAbstract::SetAdminToken(std::string token) {
  WriterMutexLock lock(admin_token_lock_);
  service_admin_token_ = std::move(token);
}

void AuthProviderCredentialsAbstract::SetAuthHeader(common::HeaderMap& headers) const {
  ReaderMutexLock lock(admin_token_lock_);
  if (service_admin_token_.empty()) return;
  headers["Authorization"] = "Bearer " + service_admin_token_;
}

std::string AuthProviderCredentialsAbstract::GetFullUrl(common::EndPointsType endpoint) const {
  auto urls = Snapshot();
  auto it = urls->endpoints.find(endpoint);
  return it == urls->endpoints.end() ? std::string() : it->second;
}

std::size_t AuthProviderCredentialsAbstract::EndPointCount() const {
  return Snapshot()->endpoints.size();
}

void AuthProviderCredentialsAbstract::InitEndPointsMap() {
  MutexLock lock(urls_mu_);
  auto next = std::make_shared<Urls>(*urls_);
  // Built with urls_mu_ held, so a concurrent SetUrl can't be overwritten by a table for the old
  // bases. BuildTable takes the bases as arguments because the getters would take the same lock.
  next->endpoints = BuildTable(next->url, next->access_url);
  urls_ = std::move(next);
}

void AuthProviderCredentialsAbstract::SetUrl(std::string url, std::string access_url) {
  MutexLock lock(urls_mu_);
  auto next = std::make_shared<Urls>();
  next->url = std::move(url);
  next->access_url = std::move(access_url);
  next->endpoints = BuildTable(next->url, next->access_url);
  urls_ = std::move(next);
}

AccessCredentials::AccessCredentials(std::string token, std::string url, std::string access_url)
    : AuthProviderCredentialsAbstract(std::move(token), std::move(url), std::move(access_url)) {}

std::map<common::EndPointsType, std::string> AccessCredentials::BuildTable(
    const std::string& url, const std::string& access_url) const {
  std::map<common::EndPointsType, std::string> table;
  for (int i = 0; i < common::kEndPointCount; ++i) {
    auto info = common::EndPointDetails(i);
    // Base and path are joined as they are, with no slash added or removed.
    const std::string& base = info->base == common::EndPointBase::kBinMgr ? url : access_url;
    table[static_cast<common::EndPointsType>(i)] = base + std::string(info->path);
  }
  return table;
}

BinMgrCredentials::BinMgrCredentials(std::string token, std::string url, std::string access_url)
    : AuthProviderCredentialsAbstract(std::move(token), std::move(url), std::move(access_url)) {}

std::map<common::EndPointsType, std::string> BinMgrCredentials::BuildTable(
    const std::string& url, const std::string& /*access_url*/) const {
  std::map<common::EndPointsType, std::string> table;
  for (int i = 0; i < common::kEndPointCount; ++i) {
    auto info = common::EndPointDetails(i);
    // Endpoints without this flag get no entry, so GetFullUrl returns an empty string for them.
    if (!info->via_bin_mgr) continue;
    std::string full = url;
    // A join URL thus becomes url + "/api/access" + "/api/v1/registry/join", while the repository
    // manager's own paths follow url directly.
    if (info->base == common::EndPointBase::kAccess) full += "/api/access";
    full += info->path;
    table[static_cast<common::EndPointsType>(i)] = std::move(full);
  }
  return table;
}

CredentialsPtr NewCredentialsService(std::string url, std::string access_url,
                                     std::string admin_token) {
  CredentialsPtr creds;
  if (!access_url.empty()) {
    creds = std::make_shared<AccessCredentials>(std::move(admin_token), std::move(url),
                                                std::move(access_url));
  } else {
    creds =
        std::make_shared<BinMgrCredentials>(std::move(admin_token), std::move(url), std::string());
  }
  // Has to follow construction, when the virtual BuildTable resolves to the concrete kind.
  creds->InitEndPointsMap();
  return creds;
}

}  // namespace vantora::accessclient::utils::credentials
