#include "contracts/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "contracts/proto/config/platform_config.pb.h"

namespace vantora::contracts {
namespace {

using google::protobuf::TextFormat;
namespace configpb = ::com::zorvex::access::v1::config;

// Prints a ConfigModel with its value masked when it is a secret. The store
// hands secrets out like any other value, so the mask is the only thing that
// keeps one out of the log lines that print answers and change messages.
class ConfigModelPrinter final : public TextFormat::MessagePrinter {
 public:
  void Print(const google::protobuf::Message& message, bool single_line_mode,
             TextFormat::BaseTextGenerator* generator) const override {
    configpb::ConfigModel shown;
    shown.CopyFrom(message);
    if (shown.issecret()) shown.set_config(std::string(kSecretMask));
    TextFormat::Printer plain;
    plain.SetSingleLineMode(single_line_mode);
    std::string text;
    plain.PrintToString(shown, &text);
    generator->PrintString(text);
  }
};

const TextFormat::Printer& LinePrinter() {
  static const TextFormat::Printer* printer = [] {
    auto* p = new TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->RegisterMessagePrinter(configpb::ConfigModel::descriptor(), new ConfigModelPrinter());
    return p;
  }();
  return *printer;
}

}  // namespace

std::string MessageString(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "<nil>";
  std::string text;
  LinePrinter().PrintToString(*msg, &text);
  // The single-line form ends every field with a blank.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string EnumValueString(const google::protobuf::EnumDescriptor* desc, int number) {
  if (const auto* value = desc->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::optional<int> EnumValueNumber(const google::protobuf::EnumDescriptor* desc,
                                   std::string_view name) {
  if (const auto* value = desc->FindValueByName(std::string(name))) return value->number();
  return std::nullopt;
}

}  // namespace vantora::contracts

namespace google::protobuf {

void FormatValue(std::string& out, const vantora::FormatSpec& spec, const Message& msg) {
  vantora::FormatString(out, spec, vantora::contracts::MessageString(msg));
}

}  // namespace google::protobuf
