/*
 * Converts the Access service's user, group, permission and import records between JSON and
 * structs. Reading runs through Reader: its constructor demands an object, each chained call fills
 * one member, and Done hands back the first failure, so a failed FromJson can leave its struct
 * partly filled. Nested records are read by calling their own FromJson, from List, Map or Sub.
 * Writing starts from an empty object and adds members through the Put helpers, which drop empty
 * values; members that must appear even when empty are assigned directly. ResourceDetails at the
 * end is only printed, not turned into JSON.
 */
#include "accessclient/models/users.h"

#include <utility>

#include "accessclient/models/json_fields.h"
#include "accessclient/utils/utils.h"
#include "commons/pkg/core/format.h"
#include "contracts/proto/permission/permission.pb.h"

namespace vantora::accessclient::models {
namespace {

using nlohmann::json;

// Reads members one after another and keeps the first failure.
class Reader {
 public:
  // A body that is no object becomes the first error here, so the chain that follows can run
  // unchecked and Done still reports it.
  Reader(const json& j, std::string_view type) : j_(j) {
    if (auto st = ExpectObject(j, type); !st) err_ = st.error();
  }
  // The read happens while the argument of Run is evaluated, before the earlier error is looked
  // at. A member after a failed one may therefore still be filled; only its error is dropped. The
  // container readers below return early instead.
  Reader& Str(std::string_view key, std::string& out) { return Run(ReadString(j_, key, out)); }
  Reader& Bool(std::string_view key, bool& out) { return Run(ReadBool(j_, key, out)); }
  Reader& Int(std::string_view key, std::int64_t& out) { return Run(ReadInt64(j_, key, out)); }
  Reader& Strs(std::string_view key, std::vector<std::string>& out) {
    return Run(ReadStringList(j_, key, out));
  }
  // Fills a local map and moves it out at the end, so a bad value leaves out untouched. A missing
  // member also leaves out as it was, which keeps "absent" apart from an empty map.
  Reader& StrMap(std::string_view key, std::optional<CustomData>& out) {
    if (err_) return *this;
    const json* m = Member(j_, key);
    if (m == nullptr) return *this;
    if (!m->is_object()) return Fail(JsonTypeError(key, "map[string]string", *m));
    CustomData map;
    for (const auto& [k, v] : m->items()) {
      if (v.is_null()) {
        // Indexing alone creates the entry with an empty text, so {"a":null,"b":"x"} reads as a ->
        // "" and b -> "x" rather than failing or losing the key.
        map[k];
        continue;
      }
      if (!v.is_string()) return Fail(JsonTypeError(key, "string", v));
      map[k] = v.get<std::string>();
    }
    out = std::move(map);
    return *this;
  }
  // T needs a default constructor and a FromJson that returns Status. One failing element fails
  // the whole list, and out keeps its former content; on success the new list replaces it instead
  // of being appended.
  template <typename T>
  Reader& List(std::string_view key, std::vector<T>& out) {
    if (err_) return *this;
    const json* m = Member(j_, key);
    if (m == nullptr) return *this;
    if (!m->is_array()) return Fail(JsonTypeError(key, "array", *m));
    std::vector<T> list;
    for (const json& e : *m) {
      T one;
      if (auto st = one.FromJson(e); !st) return Fail(st.error());
      list.push_back(std::move(one));
    }
    out = std::move(list);
    return *this;
  }
  // The object counterpart of List: each value is read by T::FromJson under its own key.
  // PermissionsResponseV2 nests it, since every resource read here reads its targets through
  // another Map.
  template <typename T>
  Reader& Map(std::string_view key, std::map<std::string, T>& out) {
    if (err_) return *this;
    const json* m = Member(j_, key);
    if (m == nullptr) return *this;
    if (!m->is_object()) return Fail(JsonTypeError(key, "object", *m));
    std::map<std::string, T> map;
    for (const auto& [k, v] : m->items()) {
      T one;
      if (auto st = one.FromJson(v); !st) return Fail(st.error());
      map.emplace(k, std::move(one));
    }
    out = std::move(map);
    return *this;
  }
  Reader& ActionMap(std::string_view key, std::optional<ActionsByName>& out) {
    if (err_) return *this;
    const json* m = Member(j_, key);
    if (m == nullptr) return *this;
    if (!m->is_object()) return Fail(JsonTypeError(key, "map[string][]string", *m));
    ActionsByName map;
    for (const auto& [k, v] : m->items()) {
      std::vector<std::string> codes;
      // ReadStringList looks a list up by key in an object, so the value is wrapped as {"v":
      // value} to reuse its checks. The double braces matter: a single pair around "v" and v would
      // build a two-element array.
      const json holder = json{{"v", v}};
      if (auto st = ReadStringList(holder, "v", codes); !st) return Fail(st.error());
      map[k] = std::move(codes);
    }
    out = std::move(map);
    return *this;
  }
  // Sets the optional only when the member exists and reads without error, so a caller can tell a
  // missing "actions" from an empty object.
  Reader& Sub(std::string_view key, std::optional<Actions>& out) {
    if (err_) return *this;
    const json* m = Member(j_, key);
    if (m == nullptr) return *this;
    Actions a;
    if (auto st = a.FromJson(*m); !st) return Fail(st.error());
    out = std::move(a);
    return *this;
  }
  Status Done() const {
    if (err_) return std::unexpected(*err_);
    return OkStatus();
  }

 private:
  // Keeps the earliest error; later ones are ignored because they may only follow from the first.
  Reader& Run(const Status& st) {
    if (!err_ && !st) err_ = st.error();
    return *this;
  }
  // Overwrites err_ without a check. That keeps the first-failure rule only because the callers
  // return early when err_ is already set; a new caller must do the same.
  Reader& Fail(Error e) {
    err_ = std::move(e);
    return *this;
  }
  // Held by reference, so the JSON value must outlive the Reader. The FromJson methods meet this
  // by finishing the chain before they return.
  const json& j_;
  std::optional<Error> err_;
};

// The Put helpers leave a member out when it holds its empty value, so a reader of the JSON can't
// tell "not set" from "set to empty". Where that difference counts, assign the member directly.
void PutText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutList(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Zero counts as not set; a negative number is written.
void PutInt(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
// An absent map and a present but empty one both write nothing, so this difference, which StrMap
// keeps on reading, is lost on the way out.
void PutMap(json& j, const char* key, const std::optional<CustomData>& v) {
  if (v && !v->empty()) j[key] = *v;
}

// Shared by both user records. It returns the same Reader so the caller can go on with "groups",
// which is left out here because one record holds whole Group objects and the other only names.
Reader& ReadUserFields(Reader& r, UserFields& u) {
  return r.Str("username", u.user_name)
      .Str("email", u.email)
      .Str("first_name", u.first_name)
      .Str("last_name", u.last_name)
      .Str("status", u.status)
      .Strs("allowed_ips", u.allowed_ips)
      .Str("realm", u.realm)
      .Str("last_login_time", u.last_login_time)
      .Bool("password_expired", u.password_expired)
      .Int("password_last_modified", u.password_last_modified)
      .Str("created", u.created)
      .Str("modified", u.modified)
      .StrMap("custom_data", u.custom_data);
}

}  // namespace

// The temporary Reader lives until the end of the full expression, which covers the whole chain;
// Done returns a Status of its own, so nothing refers to the Reader afterwards.
Status Group::FromJson(const json& j) {
  return Reader(j, "models.Group")
      .Str("id", id)
      .Str("description", description)
      .Str("realm", realm)
      .Str("created", created)
      .Str("group_name", group_name)
      .Bool("auto_join", auto_join)
      .Str("realm_attributes", realm_attributes)
      .Str("modified", modified)
      .StrMap("custom_data", custom_data)
      .Done();
}

json Group::ToJson() const {
  json j = json::object();
  PutText(j, "id", id);
  PutText(j, "description", description);
  PutText(j, "realm", realm);
  PutText(j, "created", created);
  PutText(j, "group_name", group_name);
  if (auto_join) j["auto_join"] = true;
  PutText(j, "realm_attributes", realm_attributes);
  PutText(j, "modified", modified);
  PutMap(j, "custom_data", custom_data);
  return j;
}

Status UserResponse::FromJson(const json& j) {
  Reader r(j, "models.UserResponse");
  return ReadUserFields(r, *this).List("groups", groups).Done();
}

// The keys repeat those of ReadUserFields by hand; a field added to UserFields needs a line in
// both places, or it is lost in one direction.
json UserResponse::ToJson() const {
  json j = json::object();
  PutText(j, "username", user_name);
  PutText(j, "email", email);
  PutText(j, "first_name", first_name);
  PutText(j, "last_name", last_name);
  PutText(j, "status", status);
  PutList(j, "allowed_ips", allowed_ips);
  PutText(j, "realm", realm);
  PutText(j, "last_login_time", last_login_time);
  if (password_expired) j["password_expired"] = true;
  PutInt(j, "password_last_modified", password_last_modified);
  PutText(j, "created", created);
  PutText(j, "modified", modified);
  PutMap(j, "custom_data", custom_data);
  if (!groups.empty()) {
    json list = json::array();
    for (const Group& g : groups) list.push_back(g.ToJson());
    j["groups"] = list;
  }
  return j;
}

Status ErrorMsg::FromJson(const json& j) {
  return Reader(j, "models.ErrorMsg").Str("error", err_msg).Done();
}

json ErrorMsg::ToJson() const {
  json j = json::object();
  PutText(j, "error", err_msg);
  return j;
}

// The error half is read first and wins over a user in the same body:
// {"error":"bad","username":"u"} fails with "bad".
Status UserAuth::FromJson(const json& j) {
  const Status read = error_msg.FromJson(j);
  if (read && !utils::IsEmpty(error_msg.err_msg)) return std::unexpected(Error(error_msg.err_msg));
  if (!read) return read;
  const Status user = user_resp.FromJson(j);
  // The name decides which result is returned. With a name, the outcome of the user read goes out
  // as it is, including a failure in a later field; without one the answer is "Unexpected model",
  // even if the read itself had failed.
  if (!utils::IsEmpty(user_resp.user_name)) return user;
  return std::unexpected(Error("Unexpected model"));
}

Status UserInAllUsersResponse::FromJson(const json& j) {
  Reader r(j, "models.UserInAllUsersResponse");
  return ReadUserFields(r, *this).Strs("groups", groups).Done();
}

Status AllUserResponse::FromJson(const json& j) {
  return Reader(j, "models.AllUserResponse").List("users", users).Done();
}

Status AllGroups::FromJson(const json& j) {
  return Reader(j, "models.AllGroups").List("groups", groups).Done();
}

Status AllDpvGroupsModel::FromJson(const json& j) {
  return Reader(j, "models.AllDpvGroupsModel").Str("name", name).Str("uri", uri).Done();
}

// The body is a bare list, so Reader, which demands an object, can't be used at the top. A null
// body counts as an empty list.
Status AllDpvGroupsList::FromJson(const json& j) {
  if (j.is_null()) return OkStatus();
  if (!j.is_array()) {
    return std::unexpected(Errorf(kJsonDecodeError,
                                  "json: cannot unmarshal %s into value of type "
                                  "[]models.AllDpvGroupsModel",
                                  j.type_name()));
  }
  for (const json& e : j) {
    AllDpvGroupsModel one;
    if (auto st = one.FromJson(e); !st) return st;
    // Appends straight to the member, unlike Reader::List: entries read before a failing one stay,
    // and reading twice into the same object adds up.
    groups.push_back(std::move(one));
  }
  return OkStatus();
}

json UserNamesGroupNamesRequest::ToJson() const {
  json j = json::object();
  PutList(j, "user_names", user_names);
  PutList(j, "group_names", group_names);
  return j;
}

Status Actions::FromJson(const json& j) {
  return Reader(j, "models.Actions").ActionMap("users", users).ActionMap("groups", groups).Done();
}

json Actions::ToJson() const {
  json j = json::object();
  if (users && !users->empty()) j["users"] = *users;
  if (groups && !groups->empty()) j["groups"] = *groups;
  return j;
}

json PermissionsRequest::ToJson() const {
  json j = json::object();
  PutText(j, "name", name);
  PutText(j, "resource_type", resource_type);
  PutText(j, "display_name", display_name);
  PutText(j, "service_id", service_id);
  j["custom_data"] = custom_data;
  // Depends on the optional being set, not on its content: actions without users and groups are
  // written as "actions":{}, while unset actions leave the key out.
  if (actions) j["actions"] = actions->ToJson();
  PutList(j, "include", include);
  PutList(j, "exclude", exclude);
  return j;
}

Status PermissionsResponse::FromJson(const json& j) {
  return Reader(j, "models.PermissionsResponse")
      .Str("name", name)
      .Str("resource_type", resource_type)
      .Str("display_name", display_name)
      .Str("service_id", service_id)
      .Str("custom_data", custom_data)
      .Sub("actions", actions)
      .Strs("include", include)
      .Strs("exclude", exclude)
      .Done();
}

json PermissionsResponse::ToJson() const {
  json j = json::object();
  PutText(j, "name", name);
  j["resource_type"] = resource_type;
  PutText(j, "display_name", display_name);
  PutText(j, "service_id", service_id);
  PutText(j, "custom_data", custom_data);
  if (actions) j["actions"] = actions->ToJson();
  PutList(j, "include", include);
  PutList(j, "exclude", exclude);
  return j;
}

Status AllPermissionsResponse::FromJson(const json& j) {
  return Reader(j, "models.AllPermissionsResponse").List("permissions", all_permissions).Done();
}

Status Patterns::FromJson(const json& j) {
  return Reader(j, "models.Patterns")
      .Strs("include_patterns", include_patterns)
      .Strs("exclude_patterns", exclude_patterns)
      .Done();
}

json Patterns::ToJson() const {
  json j = json::object();
  PutList(j, "include_patterns", include_patterns);
  PutList(j, "exclude_patterns", exclude_patterns);
  return j;
}

// Sub fills an optional but this record holds plain Actions, hence the local. Without an "actions"
// member the present value stays; with one it is taken over even if "targets" fails afterwards,
// and st still reports that failure.
Status ResourceV2::FromJson(const json& j) {
  std::optional<Actions> a;
  auto st = Reader(j, "models.ResourceV2").Sub("actions", a).Map("targets", targets).Done();
  if (a) actions = std::move(*a);
  return st;
}

json ResourceV2::ToJson() const {
  json j = json::object();
  // Written without a condition, so a resource with no grants still carries "actions":{}.
  j["actions"] = actions.ToJson();
  if (!targets.empty()) {
    json t = json::object();
    for (const auto& [name, p] : targets) t[name] = p.ToJson();
    j["targets"] = t;
  }
  return j;
}

json PermissionsRequestV2::ToJson() const {
  json j = json::object();
  j["name"] = name;
  if (!resources.empty()) {
    json r = json::object();
    for (const auto& [type, res] : resources) r[type] = res.ToJson();
    j["resources"] = r;
  }
  PutText(j, "description", description);
  return j;
}

Status PermissionsResponseV2::FromJson(const json& j) {
  return Reader(j, "models.PermissionsResponseV2")
      .Str("name", name)
      .Map("resources", resources)
      .Str("description", description)
      .Str("created_by", created_by)
      .Str("modified_by", modified_by)
      .Done();
}

json CustomDataValue::ToJson() const {
  json j = json::object();
  PutText(j, "value", value);
  if (is_sensitive) j["sensitive"] = true;
  return j;
}

// The import form differs from the user records above: allowed_ips is one text rather than a list,
// and created and modified are numbers.
json UserRequestImportUsers::ToJson() const {
  json j = json::object();
  PutText(j, "username", username);
  PutText(j, "password", password);
  PutText(j, "email", email);
  PutText(j, "first_name", first_name);
  PutText(j, "last_name", last_name);
  PutText(j, "allowed_ips", allowed_ips);
  PutText(j, "realm", realm);
  PutText(j, "status", status);
  PutInt(j, "created", created);
  PutInt(j, "modified", modified);
  // This key is camel case, unlike "password_last_modified" in the user records; the two are not
  // interchangeable.
  PutInt(j, "passwordLastModified", password_last_modified);
  if (!custom_data.empty()) {
    json c = json::object();
    for (const auto& [k, v] : custom_data) c[k] = v.ToJson();
    j["custom_data"] = c;
  }
  PutList(j, "groups", groups);
  return j;
}

json AccessImportUsers::ToJson() const {
  json j = json::object();
  PutText(j, "version", version);
  if (!users.empty()) {
    json list = json::array();
    for (const auto& u : users) list.push_back(u.ToJson());
    j["users"] = list;
  }
  return j;
}

// Checks only that the body is an object; its members are ignored.
Status ImportResponse::FromJson(const json& j) { return ExpectObject(j, "models.ImportResponse"); }

Status DependabotConfigResponse::FromJson(const json& j) {
  return Reader(j, "models.DependabotConfigResponse").Bool("enable", enable).Done();
}

void ResourceDetails::FormatTo(std::string& out, const FormatSpec& spec) const {
  namespace permission = ::com::zorvex::access::v1::permission;
  // The cast is made only for numbers the enum knows. The generated name function gives an empty
  // text for others, so those are printed as their number to keep the value visible.
  const std::string type_name =
      permission::ResourceType_IsValid(type)
          ? permission::ResourceType_Name(static_cast<permission::ResourceType>(type))
          : std::to_string(type);
  if (spec.plus) {
    out += Format("{Name:%s Type:%s RepoType:%d Paths:%v}", name, type_name, repo_type, paths);
  } else {
    out += Format("{%s %s %d %v}", name, type_name, repo_type, paths);
  }
}

}  // namespace vantora::accessclient::models
