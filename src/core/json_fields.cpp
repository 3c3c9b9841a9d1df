/*
 * Reads typed fields from one JSON object and keeps only the first problem in error_. Every read
 * goes through find, which does nothing once a problem is kept, so later reads leave their slots
 * untouched.
 */
#include "core/json_fields.h"

#include <limits>

namespace velmor::core {

using nlohmann::json;

JsonFields::JsonFields(const json& value) {
  if (value.is_object())
    object_ = &value;
  else
    error_ = std::string("expected an object, found ") + value.type_name();
}

void JsonFields::fail(std::string why) {
  // Only the first reason is kept, so the message names the earliest bad field.
  if (error_.empty()) error_ = std::move(why);
}

void JsonFields::wrong(const char* key, const char* expected, const json& found) {
  fail(std::string("invalid type for `") + key + "`: expected " + expected + ", found " +
       found.type_name());
}

const json* JsonFields::find(const char* key, Need need) {
  // object_ is null only when error_ is set, so this check also guards the dereference below.
  if (!ok()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end()) {
    if (need == Need::Required) fail(std::string("missing field `") + key + "`");
    return nullptr;
  }
  return &*it;
}

const json* JsonFields::list(const char* key, Need need) {
  const json* v = find(key, need);
  if (v && !v->is_array()) {
    wrong(key, "a list", *v);
    return nullptr;
  }
  return v;
}

void JsonFields::get(const char* key, std::string& out, Need need) {
  const json* v = find(key, need);
  if (!v) return;
  if (!v->is_string()) return wrong(key, "a string", *v);
  out = v->get_ref<const std::string&>();
}

void JsonFields::get(const char* key, std::optional<std::string>& out) {
  const json* v = find(key, Need::Optional);
  if (!v || v->is_null()) {
    // Null and missing both clear the slot, but only while no problem is kept, so a failed reader
    // leaves earlier values alone.
    if (ok()) out.reset();
    return;
  }
  if (!v->is_string()) return wrong(key, "a string or null", *v);
  out = v->get_ref<const std::string&>();
}

void JsonFields::get(const char* key, double& out, Need need) {
  const json* v = find(key, need);
  if (!v) return;
  if (!v->is_number()) return wrong(key, "a number", *v);
  out = v->get<double>();
}

void JsonFields::get(const char* key, std::optional<double>& out) {
  const json* v = find(key, Need::Optional);
  if (!v || v->is_null()) {
    if (ok()) out.reset();
    return;
  }
  if (!v->is_number()) return wrong(key, "a number or null", *v);
  out = v->get<double>();
}

void JsonFields::get(const char* key, std::uint64_t& out, Need need) {
  const json* v = find(key, need);
  if (!v) return;
  // Only unsigned JSON integers pass: -1 and 1.5 are type errors, not wrapped or truncated.
  if (!v->is_number_unsigned()) return wrong(key, "an unsigned integer", *v);
  out = v->get<std::uint64_t>();
}

void JsonFields::get(const char* key, std::uint32_t& out, Need need) {
  // Seeding wide with out keeps the slot's value when the key is missing. A value like 5000000000
  // is read as a uint64 and then refused here as over 4294967295.
  std::uint64_t wide = out;
  get(key, wide, need);
  if (!ok()) return;
  if (wide > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string("`") + key + "` is out of range for a 32-bit count");
  out = static_cast<std::uint32_t>(wide);
}

void JsonFields::get(const char* key, bool& out, Need need) {
  const json* v = find(key, need);
  if (!v) return;
  if (!v->is_boolean()) return wrong(key, "a boolean", *v);
  out = v->get<bool>();
}

void JsonFields::get(const char* key, std::vector<std::string>& out, Need need) {
  const json* v = find(key, need);
  if (!v) return;
  if (!v->is_array()) return wrong(key, "a list of strings", *v);
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    // One non-string item refuses the whole list and reports the list's own type. Items are
    // collected apart, so out is replaced only whole.
    if (!item.is_string()) return wrong(key, "a list of strings", *v);
    items.push_back(item.get_ref<const std::string&>());
  }
  out = std::move(items);
}

}  // namespace velmor::core
