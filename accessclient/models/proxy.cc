#include "accessclient/models/proxy.h"

#include <string_view>
#include <utility>

namespace vantora::accessclient::models {
namespace {

constexpr std::string_view kMask = "********";

// Writes the fields as a plain record would print under the given verb
// and flags; width and precision apply to no field.
class RecordWriter {
 public:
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

}  // namespace vantora::accessclient::models
