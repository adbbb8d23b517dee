// JSON bodies of the Access service's users, groups, permissions, import and
// dependency-bot resources, and the in-memory records of the permission
// questions.
#ifndef VANTORA_ACCESSCLIENT_MODELS_USERS_H_
#define VANTORA_ACCESSCLIENT_MODELS_USERS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {

using CustomData = std::map<std::string, std::string>;

struct Group {
  std::string id;
  std::string description;
  std::string realm;
  std::string created;
  std::string group_name;
  bool auto_join = false;
  std::string realm_attributes;
  std::string modified;
  std::optional<CustomData> custom_data;

  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

// What a user record holds besides its groups.
struct UserFields {
  std::string user_name;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string status;
  std::vector<std::string> allowed_ips;
  std::string realm;
  std::string last_login_time;
  bool password_expired = false;
  std::int64_t password_last_modified = 0;
  std::string created;
  std::string modified;
  std::optional<CustomData> custom_data;
};

struct UserResponse : UserFields {
  std::vector<Group> groups;

  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

// A user of the list of all users: its groups by name only.
struct UserInAllUsersResponse : UserFields {
  std::vector<std::string> groups;

  Status FromJson(const nlohmann::json& j);
};

struct AllUserResponse {
  std::vector<UserInAllUsersResponse> users;
  Status FromJson(const nlohmann::json& j);
};

// The failure half of the authentication gateway's answer.
struct ErrorMsg {
  std::string err_msg;  // "error", left out when empty
  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

// The authentication gateway's answer: an error text or a user record. Both
// halves are set up by the caller before reading.
struct UserAuth {
  ErrorMsg error_msg;
  UserResponse user_resp;
  // A non-empty "error" fails with its text; otherwise the body is read as
  // the user, which must name one ("Unexpected model").
  Status FromJson(const nlohmann::json& j);
};

struct AllGroups {
  std::vector<Group> groups;
  Status FromJson(const nlohmann::json& j);
};

struct AllDpvGroupsModel {
  std::string name;
  std::string uri;
  Status FromJson(const nlohmann::json& j);
};

// A JSON list of AllDpvGroupsModel.
struct AllDpvGroupsList {
  std::vector<AllDpvGroupsModel> groups;
  Status FromJson(const nlohmann::json& j);
};

struct UserNamesGroupNamesRequest {
  std::vector<std::string> user_names;
  std::vector<std::string> group_names;
  nlohmann::json ToJson() const;
};

// Principal name to the action codes granted to it.
using ActionsByName = std::map<std::string, std::vector<std::string>>;

struct Actions {
  std::optional<ActionsByName> users;
  std::optional<ActionsByName> groups;
  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

struct PermissionsRequest {
  std::string name;
  std::string resource_type;
  std::string display_name;
  std::string service_id;
  std::string custom_data;  // always written
  std::optional<models::Actions> actions;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  nlohmann::json ToJson() const;
};

struct PermissionsResponse {
  std::string name;
  std::string resource_type;  // always written
  std::string display_name;
  std::string service_id;
  std::string custom_data;
  std::optional<models::Actions> actions;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

struct AllPermissionsResponse {
  std::vector<PermissionsResponse> all_permissions;
  Status FromJson(const nlohmann::json& j);
};

struct Patterns {
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

using ActionsV2 = Actions;

struct ResourceV2 {
  ActionsV2 actions;  // always written
  std::map<std::string, Patterns> targets;
  Status FromJson(const nlohmann::json& j);
  nlohmann::json ToJson() const;
};

struct PermissionsRequestV2 {
  std::string name;  // always written
  std::map<std::string, ResourceV2> resources;
  std::string description;
  nlohmann::json ToJson() const;
};

struct PermissionsResponseV2 {
  std::string name;
  std::map<std::string, ResourceV2> resources;
  std::string description;
  std::string created_by;
  std::string modified_by;
  Status FromJson(const nlohmann::json& j);
};

struct CustomDataValue {
  std::string value;
  bool is_sensitive = false;
  nlohmann::json ToJson() const;
};

struct UserRequestImportUsers {
  std::string username;
  std::string password;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string allowed_ips;
  std::string realm;
  std::string status;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t password_last_modified = 0;
  std::map<std::string, CustomDataValue> custom_data;
  std::vector<std::string> groups;
  nlohmann::json ToJson() const;
};

struct AccessImportUsers {
  std::string version;
  std::vector<UserRequestImportUsers> users;
  nlohmann::json ToJson() const;
};

struct ImportResponse {
  Status FromJson(const nlohmann::json& j);
};

struct DependabotConfigResponse {
  bool enable = false;
  Status FromJson(const nlohmann::json& j);
};

// The repository type of a permission question (0 UNSET, 1 LOCAL, 2 REMOTE).
using DepovaultRepoType = int;

// The resource a permission question is about.
struct ResourceDetails {
  std::string name;
  std::int32_t type = 0;  // the permission contract's ResourceType value
  DepovaultRepoType repo_type = 0;
  std::vector<std::string> paths;

  // {Name:<n> Type:<enum name> RepoType:<n> Paths:[...]}, field names with %+v.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// A resource a principal may reach: a key ("*" for every repository) and
// attributes such as "repoType".
struct HeuristicResource {
  std::string key;
  std::map<std::string, std::vector<std::string>> attributes;
  bool operator==(const HeuristicResource&) const = default;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_USERS_H_
