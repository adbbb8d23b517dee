// Text forms of contract messages and enumerations for log lines.
//
// Format("%v", msg) prints a message on one line in the text format, and
// Format("%v", ptr) prints "<nil>" for an absent one; an enumeration prints
// its name, or its number when the enumeration does not list it. A
// ConfigModel marked secret shows "*****" in place of its value wherever it
// appears, so a secret never reaches a log.
#ifndef VANTORA_CONTRACTS_TEXT_H_
#define VANTORA_CONTRACTS_TEXT_H_

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/generated_enum_util.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/pkg/core/format.h"

namespace vantora::contracts {

inline constexpr std::string_view kSecretMask = "*****";

// One-line text form; "<nil>" for an absent message.
std::string MessageString(const google::protobuf::Message* msg);
inline std::string MessageString(const google::protobuf::Message& msg) {
  return MessageString(&msg);
}

template <typename E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

// The value's name as the schema spells it, or its number in decimal.
std::string EnumValueString(const google::protobuf::EnumDescriptor* desc, int number);
template <ProtoEnum E>
std::string EnumString(E value) {
  return EnumValueString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Exact, case-sensitive lookup of a value name.
std::optional<int> EnumValueNumber(const google::protobuf::EnumDescriptor* desc,
                                   std::string_view name);
template <ProtoEnum E>
std::optional<E> EnumFromName(std::string_view name) {
  auto number = EnumValueNumber(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!number) return std::nullopt;
  return static_cast<E>(*number);
}

template <ProtoEnum E>
void FormatEnum(std::string& out, const FormatSpec& spec, E value) {
  if (spec.verb == 'd') {
    FormatSigned(out, spec, static_cast<long long>(value));
  } else {
    FormatString(out, spec, EnumString(value));
  }
}

}  // namespace vantora::contracts

// Format finds these by argument-dependent lookup: messages through their
// base class's namespace, enumerations through their package's namespace.
namespace google::protobuf {
void FormatValue(std::string& out, const vantora::FormatSpec& spec, const Message& msg);
}  // namespace google::protobuf

#define VANTORA_CONTRACTS_ENUM_FORMAT(ns)                                          \
  namespace ns {                                                                   \
  template <::vantora::contracts::ProtoEnum E>                                     \
  void FormatValue(std::string& out, const ::vantora::FormatSpec& spec, E value) { \
    ::vantora::contracts::FormatEnum(out, spec, value);                            \
  }                                                                                \
  }

VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::permission)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v2::permission)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::project)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::role)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::token)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::config)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::router::v1::registry)
VANTORA_CONTRACTS_ENUM_FORMAT(com::zorvex::access::v1::serviceregistry)

#undef VANTORA_CONTRACTS_ENUM_FORMAT

#endif  // VANTORA_CONTRACTS_TEXT_H_
