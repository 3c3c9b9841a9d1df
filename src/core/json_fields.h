// Strict, typed reading of one JSON object's fields from a parsed document:
// what the session files and the model's answers are read with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::core {

// Reads fields of `value` into typed slots and keeps the first problem (not
// an object, a required key missing, a value of the wrong type); reads after
// it do nothing. A missing optional key leaves its slot as it was.
class JsonFields {
 public:
  enum class Need { Required, Optional };

  explicit JsonFields(const nlohmann::json& value);

  bool ok() const { return error_.empty(); }
  // "missing field `{key}`", "invalid type for `{key}`: expected {what},
  // found {type}", or a problem the caller gave to fail().
  const std::string& error() const { return error_; }

  void get(const char* key, std::string& out, Need need = Need::Optional);
  void get(const char* key, std::optional<std::string>& out);  // null or missing: none
  void get(const char* key, double& out, Need need = Need::Optional);
  void get(const char* key, std::optional<double>& out);  // null or missing: none
  void get(const char* key, std::uint64_t& out, Need need = Need::Optional);
  void get(const char* key, std::uint32_t& out, Need need = Need::Optional);
  void get(const char* key, bool& out, Need need = Need::Optional);
  void get(const char* key, std::vector<std::string>& out, Need need = Need::Optional);
  // The raw value, or null when it is missing (a problem when required).
  const nlohmann::json* find(const char* key, Need need = Need::Optional);
  // The value when it is a list; null when missing or of another type (a
  // problem then).
  const nlohmann::json* list(const char* key, Need need = Need::Optional);
  // Keeps a problem the caller found, unless there is one already.
  void fail(std::string why);

 private:
  void wrong(const char* key, const char* expected, const nlohmann::json& found);

  const nlohmann::json* object_ = nullptr;
  std::string error_;
};

}  // namespace velmor::core
