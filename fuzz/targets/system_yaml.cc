// system.yaml as the service reads it at start: the file source with its
// core-schema scalars, the holder over it (values decrypted with a master key
// the file may name), the service's model decoded from it, the keys and the
// masked dump of the effective configuration.
// Property: a tree that parses is written back (as saving an edited file
// does) into YAML where every key reads as before, so a save loses nothing.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/resolvers.h"
#include "commons/pkg/sysenv/sysconfig/yaml_node.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch.h"
#include "internal/app/config/model.h"

extern char** environ;  // NOLINT: POSIX

namespace vantora::fuzz {
namespace {

namespace fs = std::filesystem;

// The product home is the process's scratch folder. The environment would
// override what the file says, so no "KQ_" variable but the home is left in
// it.
const std::string& ConfigFilePath() {
  static const std::string* path = [] {
    const std::string& home = ScratchDir();
    fs::create_directories(fs::path(home) / "var" / "etc" / "security");
    std::vector<std::string> names;
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
      const std::string_view entry(*env);
      if (entry.starts_with("KQ_")) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
    ::setenv("KQ_PRODUCT_HOME", home.c_str(), 1);
    return new std::string(home + "/var/etc/system.yaml");
  }();
  return *path;
}

// What the file source gives for a key, in a form that compares (a NaN
// equals itself here).
std::string Seen(const sysconfig::ConfigValue& v) {
  if (!v.Found()) return "not found";
  return Format("%s %v", v.value.TypeName(), v.value);
}

// Saving an edited file writes the tree back; whatever the file held, every
// key must read the same from what is written.
std::string CheckWrittenBack(std::string_view input) {
  auto tree = sysconfig::ParseYaml(input);
  // A file without content is left as it is.
  if (!tree || sysconfig::IsEmptyTree(*tree)) return "";
  const std::string written = sysconfig::EmitYaml(*tree);
  const std::string& path = ConfigFilePath();
  const std::string copy_path = path + ".written";
  WriteScratchFile(copy_path, written);
  const auto lock = std::make_shared<SharedMutex>();
  sysconfig::ConfigFileResolver before(lock, path, log::NilLogger());
  sysconfig::ConfigFileResolver after(lock, copy_path, log::NilLogger());
  if (!before.Init(Context::Background())) return "the file source refuses what the parser takes";
  if (auto st = after.Init(Context::Background()); !st) {
    return Format("the written tree does not parse (%v):\n%s", st.error(), written);
  }
  const std::vector<std::string> keys = before.Keys();
  if (keys != after.Keys()) return Format("the written tree has other keys:\n%s", written);
  for (const std::string& key : keys) {
    const std::string was = Seen(before.GetValue(key));
    const std::string is = Seen(after.GetValue(key));
    if (was != is) {
      return Format("key %q reads %q but %q once written back:\n%s", key, was, is, written);
    }
  }
  return "";
}

}  // namespace

std::string FuzzSystemYaml(std::string_view input) {
  WriteScratchFile(ConfigFilePath(), input);
  if (std::string broken = CheckWrittenBack(input); !broken.empty()) return broken;

  // The service's holder, without its file watch and without the table of
  // defaults, which are no outside input and would only slow each run down:
  // what is decoded into the model is what the file says.
  auto system = sysconfig::Load(ConfigFilePath(), {sysconfig::WithLogger(log::NilLogger())});
  if (!system) return "";
  app::config::Config model;
  if (sysconfig::UnmarshalInto(**system, model)) (void)Format("%+v", model);
  (void)(*system)->PrintableEffectiveConfig();
  (void)(*system)->GetJoinKey();
  (void)(*system)->GetMasterKey();
  (void)(*system)->GetRouterBaseUrl();
  return "";
}

}  // namespace vantora::fuzz
