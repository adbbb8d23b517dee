/*
 * Prints the two proxy records field by field and converts the platform's proxy entry from and to
 * JSON. Both printers drive one RecordWriter, which owns braces, separators and field names, and
 * pass the password through Masked first. The JSON side does not mask: it carries the real
 * password in both directions.
 */
#include "accessclient/models/proxy.h"

#include <limits>
#include <string_view>
#include <utility>

#include "accessclient/models/json_fields.h"

namespace vantora::accessclient::models {
namespace {

constexpr std::string_view kMask = "********";

// Writes the fields as a plain record would print under the given verb
// and flags; width and precision apply to no field.
class RecordWriter {
 public:
  // Works on its own copy of the spec, so clearing width and precision leaves the caller's spec
  // alone. The opening brace is written here and the closing one by End, which has to be the last
  // call.
  RecordWriter(std::string& out, const FormatSpec& spec, std::string_view type_name)
      : out_(out), spec_(spec) {
    spec_.width = -1;
    spec_.precision = -1;
    if (spec_.sharp && spec_.verb == 'v') {
      out_ += type_name;
    }
    out_ += '{';
  }
  void Text(std::string_view name, std::string_view value) {
    Sep(name);
    FormatString(out_, spec_, value);
  }
  void Int(std::string_view name, long long value) {
    Sep(name);
    FormatSigned(out_, spec_, value);
  }
  void Bool(std::string_view name, bool value) {
    Sep(name);
    FormatBool(out_, spec_, value);
  }
  void End() { out_ += '}'; }

 private:
  // Runs before each value and relies on first_ to leave out the leading separator. A second field
  // Host starts as a blank under %v, as " Host:" under %+v and as ", Host:" under %#v.
  void Sep(std::string_view name) {
    const bool go_syntax = spec_.sharp && spec_.verb == 'v';
    if (!first_) out_ += go_syntax ? ", " : " ";
    first_ = false;
    if (spec_.plus || go_syntax) {
      out_ += name;
      out_ += ':';
    }
  }
  std::string& out_;
  FormatSpec spec_;
  bool first_ = true;
};

// The mask has a fixed length, so it does not reveal how long the password is; an empty password
// stays empty and thus still shows as unset. The returned view never points into the argument.
std::string_view Masked(const std::string& password) {
  return password.empty() ? std::string_view() : kMask;
}

}  // namespace

void ProxyConfig::FormatTo(std::string& out, const FormatSpec& spec) const {
  RecordWriter w(out, spec, "models.ProxyConfig");
  w.Bool("Enable", enable);
  w.Text("Key", key);
  w.Text("Host", host);
  w.Int("Port", port);
  w.Text("User", user);
  w.Text("Password", Masked(password));
  w.End();
}

void ProxySetting::FormatTo(std::string& out, const FormatSpec& spec) const {
  RecordWriter w(out, spec, "models.ProxySetting");
  w.Text("Key", key);
  w.Text("Host", host);
  w.Int("Port", port);
  w.Text("Username", username);
  w.Text("Password", Masked(password));
  w.Text("NtHost", nt_host);
  w.Text("Domain", domain);
  w.Bool("PlatformDefault", platform_default);
  w.Text("RedirectedToHosts", redirected_to_hosts);
  w.Text("Services", services);
  w.End();
}

Status ProxySetting::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.ProxySetting"); !st) return st;
  // Starts from the current port so that an absent or null member leaves it unchanged, and takes
  // the wide value first so that it can be range checked before narrowing.
  std::int64_t p = port;
  // The list runs all the reads before the loop looks at a result. On failure the first error in
  // list order is returned, and fields that were read successfully already hold their new values.
  for (auto st : {ReadString(j, "key", key), ReadString(j, "host", host), ReadInt64(j, "port", p),
                  ReadString(j, "username", username), ReadString(j, "password", password),
                  ReadString(j, "ntHost", nt_host), ReadString(j, "domain", domain),
                  ReadBool(j, "platformDefault", platform_default),
                  ReadString(j, "redirectedToHosts", redirected_to_hosts),
                  ReadString(j, "services", services)}) {
    if (!st) return st;
  }
  // Only a port read from the document can be out of range, since the starting value was an int,
  // so the member exists when at() looks it up. A port of 3000000000 fits int64 but is rejected
  // here.
  if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
    return std::unexpected(JsonTypeError("port", "int", j.at("port")));
  }
  port = static_cast<int>(p);
  return OkStatus();
}

nlohmann::json ProxySetting::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  text("key", key);
  text("host", host);
  if (port != 0) j["port"] = port;
  text("username", username);
  text("password", password);
  text("ntHost", nt_host);
  text("domain", domain);
  if (platform_default) j["platformDefault"] = true;
  text("redirectedToHosts", redirected_to_hosts);
  text("services", services);
  return j;
}

}  // namespace vantora::accessclient::models
