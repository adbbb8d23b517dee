/*
 * Turns JSON schemas into a tree of Schema nodes once, then checks request bodies against that
 * tree. NewJsonValidator parses and compiles the embedded schemas into a pool keyed by "$id"; a
 * caller fetches one with CompileSchema and passes it to Validate with the body. Validate parses
 * the body and hands it to Check, which walks schema and document together and gathers messages.
 * The messages come back as one error that carries both the joined text and the list.
 */
#include "internal/app/validation/validation.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "commons/pkg/core/format.h"

namespace vantora::app::validation {

using Json = nlohmann::ordered_json;

// One compiled schema node. A member left empty means the keyword was not given and sets no limit,
// so a node compiled from {} accepts everything.
class Schema {
 public:
  // A boolean schema: true accepts everything, false nothing.
  std::optional<bool> always;
  // The value must match at least one of these; empty means any type.
  std::vector<std::string> types;
  // Any name is stored, but Check acts on "date" alone.
  std::optional<std::string> format;
  // Kept as JSON rather than a double, so that AtLeast can compare large integers without
  // rounding.
  std::optional<Json> minimum;
  std::vector<std::pair<std::string, SchemaPtr>> properties;
  // Absent or true: other members pass; false: they fail; a schema: they
  // must match it.
  std::optional<bool> additional_allowed;
  // Null unless "additionalProperties" held something other than a boolean; Compile fills either
  // this or additional_allowed, not both.
  SchemaPtr additional_schema;
};

namespace {

// Keywords of draft 7 that validate and that this validator does not
// implement; a schema using one is refused.
const std::set<std::string, std::less<>>& UnsupportedKeywords() {
  // Refusing these matters because Compile ignores keywords it does not know: a dropped "required"
  // would let incomplete documents pass without notice.
  static const auto* keywords = new std::set<std::string, std::less<>>{"$ref",
                                                                       "items",
                                                                       "additionalItems",
                                                                       "maxItems",
                                                                       "minItems",
                                                                       "uniqueItems",
                                                                       "contains",
                                                                       "maxProperties",
                                                                       "minProperties",
                                                                       "required",
                                                                       "patternProperties",
                                                                       "dependencies",
                                                                       "propertyNames",
                                                                       "const",
                                                                       "enum",
                                                                       "multipleOf",
                                                                       "maximum",
                                                                       "exclusiveMaximum",
                                                                       "exclusiveMinimum",
                                                                       "maxLength",
                                                                       "minLength",
                                                                       "pattern",
                                                                       "allOf",
                                                                       "anyOf",
                                                                       "oneOf",
                                                                       "not",
                                                                       "if",
                                                                       "then",
                                                                       "else",
                                                                       "contentMediaType",
                                                                       "contentEncoding"};
  return *keywords;
}

// Compile checks names against this set because a misspelt type would match no value, and the
// schema would then refuse every document.
const std::set<std::string, std::less<>>& KnownTypes() {
  static const auto* types = new std::set<std::string, std::less<>>{
      "array", "boolean", "integer", "null", "number", "object", "string"};
  return *types;
}

// Builds the node depth first, calling itself for each sub-schema, and returns the first error
// found at any depth.
Result<SchemaPtr> Compile(const Json& node) {
  auto schema = std::make_shared<Schema>();
  if (node.is_boolean()) {
    schema->always = node.get<bool>();
    return schema;
  }
  if (!node.is_object()) return std::unexpected(Error("a schema must be an object or a boolean"));
  for (const auto& [key, value] : node.items()) {
    // Keywords are tested here, while names inside "properties" are read in their own loop below,
    // so a property may be called "pattern" or "items".
    if (UnsupportedKeywords().count(key) != 0) {
      return std::unexpected(Errorf(kUnsupportedKeyword, "unsupported schema keyword %q", key));
    }
    if (key == "type") {
      if (value.is_string()) {
        schema->types.push_back(value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& t : value) {
          if (!t.is_string()) return std::unexpected(Error("\"type\" must hold type names"));
          schema->types.push_back(t.get<std::string>());
        }
      } else {
        return std::unexpected(Error("\"type\" must be a type name or a list of them"));
      }
      // Runs after both forms of "type" have been read, so a single name and a list get the same
      // check.
      for (const auto& t : schema->types) {
        if (KnownTypes().count(t) == 0) return std::unexpected(Errorf("unknown type %q", t));
      }
    } else if (key == "format") {
      if (!value.is_string()) return std::unexpected(Error("\"format\" must be a text"));
      schema->format = value.get<std::string>();
    } else if (key == "minimum") {
      if (!value.is_number()) return std::unexpected(Error("\"minimum\" must be a number"));
      schema->minimum = value;
    } else if (key == "properties") {
      if (!value.is_object()) return std::unexpected(Error("\"properties\" must be an object"));
      for (const auto& [name, sub] : value.items()) {
        auto compiled = Compile(sub);
        if (!compiled) return std::unexpected(compiled.error());
        schema->properties.emplace_back(name, *compiled);
      }
    } else if (key == "additionalProperties") {
      if (value.is_boolean()) {
        schema->additional_allowed = value.get<bool>();
      } else {
        // A value that is neither a boolean nor an object is refused by this call.
        auto compiled = Compile(value);
        if (!compiled) return std::unexpected(compiled.error());
        schema->additional_schema = *compiled;
      }
    }
    // Anything else is an annotation ($id, title, default...) or unknown,
    // which draft 7 ignores.
  }
  return SchemaPtr(schema);
}

// Counts by value, not by spelling: 2.0 and 1e3 are integral, 2.5 is not. The finite test is
// needed because infinity equals its own floor.
bool IsIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Gives the most specific name, so 3 and 3.0 are both "integer" and 3.5 is "number". Check also
// prints it as the given type.
std::string TypeOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return IsIntegral(v) ? "integer" : "number";
}

bool TypeMatches(const Json& v, std::string_view type) {
  // Needs its own test: TypeOf calls 3 an "integer", which would not equal "number".
  if (type == "number") return v.is_number();
  if (type == "integer") return IsIntegral(v);
  return TypeOf(v) == type;
}

// Whether a >= b for two JSON numbers, exactly when both are integers.
bool AtLeast(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) {
        // Compared unsigned because values above the int64 maximum would turn negative as int64.
        return a.get<std::uint64_t>() >= b.get<std::uint64_t>();
      }
      // Relies on the parser storing integers without a minus sign as unsigned, so that a signed
      // one here is negative. For -1 against a minimum of 0, a is signed and the result is false.
      return a.is_number_unsigned();  // the unsigned one is beyond every negative
    }
    return a.get<std::int64_t>() >= b.get<std::int64_t>();
  }
  // Reached when either side is a fraction or has an exponent. Two integers must not come here: as
  // doubles, 9007199254740993 and 9007199254740992 are equal.
  return a.get<double>() >= b.get<double>();
}

// True for an empty text, so the caller must settle the length first.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// RFC 3339 full-date: four-digit year, two-digit month and day, a day that
// exists in that month.
bool IsDate(std::string_view s) {
  // The length comes first so that the fixed positions below exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // stoi would take a sign or a leading space, as in "+1", so the digits are checked before it
  // runs.
  if (!IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2))) {
    return false;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = std::stoi(std::string(s.substr(5, 2)));
  const int day = std::stoi(std::string(s.substr(8, 2)));
  // The month must be in range before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2024-02-29 passes, since 2024 divides by 4 and not by 100. 1900-02-29 fails, since 1900
  // divides by 100 but not by 400, which leaves 28 days.
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= days;
}

std::string NumberText(const Json& v) {
  // Must come before the next test, which is also true for unsigned values and would print those
  // above the int64 maximum as negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return Format("%v", v.get<double>());
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Drops the root marker once a member is named: "parameters" under "(root)" stays "parameters",
// and "logs" below it becomes "parameters.logs".
std::string Child(const std::string& path, const std::string& name) {
  return path == "(root)" ? name : path + "." + name;
}

// Appends to out and carries on after most failures, so one call can report several problems. It
// goes down only where the schema describes a member, so the schema's depth limits the recursion.
void Check(const Schema& s, const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (s.always) {
    if (!*s.always) out.push_back(path + ": False always fails validation");
    return;
  }
  if (!s.types.empty()) {
    bool ok = false;
    for (const auto& t : s.types) ok = ok || TypeMatches(v, t);
    if (!ok) {
      out.push_back(Format("%s: Invalid type. Expected: %s, given: %s", path, Join(s.types, ", "),
                           TypeOf(v)));
      // Further checks on a value of the wrong type would only add noise, so this value and its
      // members are left.
      return;
    }
  }
  // Values that are not strings pass, as "format" limits strings only; "type" has to refuse the
  // rest.
  if (s.format && *s.format == "date" && v.is_string() && !IsDate(v.get<std::string>())) {
    out.push_back(Format("%s: Does not match format '%s'", path, *s.format));
  }
  // A "count" of -1 against a minimum of 0 gives "parameters.thread_dump.count: Must be greater
  // than or equal to 0".
  if (s.minimum && v.is_number() && !AtLeast(v, *s.minimum)) {
    out.push_back(Format("%s: Must be greater than or equal to %s", path, NumberText(*s.minimum)));
  }
  if (!v.is_object()) return;
  // Walks the document's members, not the schema's, so a property that is absent causes no error.
  for (const auto& [name, member] : v.items()) {
    const Schema* sub = nullptr;
    for (const auto& [pname, pschema] : s.properties) {
      if (pname == name) sub = pschema.get();
    }
    if (sub != nullptr) {
      // A named property is checked by its own schema alone; the rules for additional members
      // apply only to names the schema does not list.
      Check(*sub, member, Child(path, name), out);
    } else if (s.additional_schema) {
      Check(*s.additional_schema, member, Child(path, name), out);
    } else if (s.additional_allowed && !*s.additional_allowed) {
      out.push_back(Format("%s: Additional property %s is not allowed", path, name));
    }
  }
}

// Holds the compiled schemas, which are not changed after construction; both methods are const and
// only read the pool.
class Validator : public JsonValidator {
 public:
  // A null logger is replaced here so that Validate can log without a test.
  Validator(log::LoggerPtr logger, std::map<std::string, SchemaPtr, std::less<>> pool)
      : logger_(logger ? std::move(logger) : log::NilLogger()), pool_(std::move(pool)) {}

  Result<SchemaPtr> CompileSchema(std::string_view reference) const override {
    std::string_view id = reference;
    // "/support_bundle" and "support_bundle" find the same schema. Only one slash is dropped, and
    // the error shows the reference as it was given.
    if (id.starts_with('/')) id.remove_prefix(1);
    auto it = pool_.find(id);
    if (it == pool_.end()) return std::unexpected(Errorf("schema not found: %s", reference));
    return it->second;
  }

  // The schema must not be null, as it is dereferenced once the body has parsed.
  Status Validate(const Context& ctx, std::string_view body,
                  const SchemaPtr& schema) const override {
    // The parser would throw on an empty body too, but the caller would then read "JSON syntax
    // error" instead of "empty payload".
    if (body.empty()) {
      return std::unexpected(
          NewJsonValidationError({Format("Failed to validate json: %s", "empty payload")}));
    }
    Json document;
    try {
      document = Json::parse(body);
    } catch (const std::exception& e) {
      // The parser's own message goes to the debug log; the caller gets a fixed text.
      logger_->Debugfc(ctx, "Failed to validate json; error: %+v", e.what());
      return std::unexpected(
          NewJsonValidationError({Format("Failed to validate json: %s", "JSON syntax error")}));
    }
    auto errors = ValidateDocument(*schema, document);
    if (errors.empty()) return OkStatus();
    return std::unexpected(NewJsonValidationError(std::move(errors)));
  }

 private:
  log::LoggerPtr logger_;
  std::map<std::string, SchemaPtr, std::less<>> pool_;  // by "$id"
};

}  // namespace

Error NewJsonValidationError(std::vector<std::string> errors) {
  // The text must be built before the list is moved into the payload.
  std::string text = Join(errors, ", ");
  return Error(std::move(text), kJsonValidationErrorKind)
      .WithPayload(JsonValidationError{std::move(errors)});
}

Result<SchemaPtr> CompileSchemaDocument(const Json& schema) { return Compile(schema); }

// An empty result means the document passed. The starting path must be the exact text that Child
// compares with, or member paths would begin with it.
std::vector<std::string> ValidateDocument(const Schema& schema, const Json& document) {
  std::vector<std::string> out;
  Check(schema, document, "(root)", out);
  return out;
}

// All or nothing: one schema that fails to parse, lacks a text "$id" or does not compile means no
// validator is returned.
Result<JsonValidatorPtr> NewJsonValidator(log::LoggerPtr logger) {
  std::map<std::string, SchemaPtr, std::less<>> pool;
  for (const auto& [path, content] : EmbeddedSchemas()) {
    Json doc;
    try {
      doc = Json::parse(content);
    } catch (const std::exception& e) {
      return std::unexpected(Errorf("read content %q: %s", path, e.what()));
    }
    // The order matters: indexing a value that is not an object could throw, and indexing a
    // missing "$id" would insert it as null.
    if (!doc.is_object() || !doc.contains("$id") || !doc["$id"].is_string()) {
      return std::unexpected(Errorf("read content %q: the schema has no \"$id\"", path));
    }
    auto compiled = Compile(doc);
    if (!compiled) return std::unexpected(Errorf("compile %q: %w", path, compiled.error()));
    // If two schemas share an "$id", the later one replaces the earlier.
    pool[doc["$id"].get<std::string>()] = *compiled;
  }
  return JsonValidatorPtr(std::make_shared<Validator>(std::move(logger), std::move(pool)));
}

}  // namespace vantora::app::validation
