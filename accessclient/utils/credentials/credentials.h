// What every Access call needs before it is sent: the base URLs, the table of
// endpoint URLs built from them, and the service admin token.
#ifndef VANTORA_ACCESSCLIENT_UTILS_CREDENTIALS_CREDENTIALS_H_
#define VANTORA_ACCESSCLIENT_UTILS_CREDENTIALS_CREDENTIALS_H_

#include <map>
#include <memory>
#include <string>

#include "accessclient/common/endpoints.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::accessclient::utils::credentials {

class AccessHttpProvider {
 public:
  virtual ~AccessHttpProvider() = default;
  virtual std::string GetAccessUrl() const = 0;
};

class AuthProviderCredentials : public AccessHttpProvider {
 public:
  virtual std::string GetAdminToken() const = 0;
  virtual std::string GetBinMgrUrl() const = 0;
  // The endpoint's full URL; empty when the table has no entry for it.
  virtual std::string GetFullUrl(common::EndPointsType endpoint) const = 0;
  virtual void InitEndPointsMap() = 0;
  virtual void SetAdminToken(std::string token) = 0;
  // Sets "Authorization: Bearer <token>" when a token is set; an empty token
  // leaves the map as it is.
  virtual void SetAuthHeader(common::HeaderMap& headers) const = 0;
  virtual void SetUrl(std::string url, std::string access_url) = 0;
};

using CredentialsPtr = std::shared_ptr<AuthProviderCredentials>;

// The part both kinds share: the token under its own lock, and the URLs with
// their table swapped as one step so readers never see them mixed.
class AuthProviderCredentialsAbstract : public AuthProviderCredentials {
 public:
  std::string GetAccessUrl() const override;
  std::string GetAdminToken() const override;
  std::string GetBinMgrUrl() const override;
  std::string GetFullUrl(common::EndPointsType endpoint) const override;
  void InitEndPointsMap() override;
  void SetAdminToken(std::string token) override;
  void SetAuthHeader(common::HeaderMap& headers) const override;
  void SetUrl(std::string url, std::string access_url) override;

  // Number of entries of the current table.
  std::size_t EndPointCount() const;

 protected:
  AuthProviderCredentialsAbstract(std::string token, std::string url, std::string access_url);
  // The table of this kind of credentials for the given bases.
  virtual std::map<common::EndPointsType, std::string> BuildTable(
      const std::string& url, const std::string& access_url) const = 0;

 private:
  struct Urls {
    std::string url;
    std::string access_url;
    std::map<common::EndPointsType, std::string> endpoints;
  };
  std::shared_ptr<const Urls> Snapshot() const;

  mutable SharedMutex admin_token_lock_;
  std::string service_admin_token_ GUARDED_BY(admin_token_lock_);
  mutable Mutex urls_mu_;
  std::shared_ptr<const Urls> urls_ GUARDED_BY(urls_mu_);
};

// Access has a base URL of its own; the repository manager's base serves
// only its six endpoints.
class AccessCredentials final : public AuthProviderCredentialsAbstract {
 public:
  AccessCredentials(std::string token, std::string url, std::string access_url);

 protected:
  std::map<common::EndPointsType, std::string> BuildTable(
      const std::string& url, const std::string& access_url) const override;
};

// Access is reached only through the repository manager, below "/api/access".
class BinMgrCredentials final : public AuthProviderCredentialsAbstract {
 public:
  BinMgrCredentials(std::string token, std::string url, std::string access_url);

 protected:
  std::map<common::EndPointsType, std::string> BuildTable(
      const std::string& url, const std::string& access_url) const override;
};

// Access credentials when an Access URL is given, repository-manager
// credentials otherwise; the table is built at once.
CredentialsPtr NewCredentialsService(std::string url, std::string access_url,
                                     std::string admin_token);

}  // namespace vantora::accessclient::utils::credentials

#endif  // VANTORA_ACCESSCLIENT_UTILS_CREDENTIALS_CREDENTIALS_H_
