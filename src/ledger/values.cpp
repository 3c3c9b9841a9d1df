/*
 * Turns query parameters into JSON values or text, reads typed values back out of stored payloads,
 * and builds result rows. Handlers look parameters up by name through find_param and its wrappers,
 * convert payload fields with json_i64, json_number and json_string, and assemble rows with
 * row_from. Missing or malformed input mostly becomes 0, "" or nullopt rather than an error; only
 * required reports one.
 */
#include "ledger/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmor::ledger {

using nlohmann::json;

json param_json(const QueryParam& param) {
  if (const auto* text = std::get_if<std::string>(&param)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&param)) return *integer;
  double value = std::get<double>(param);
  // NaN and infinities become JSON null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string param_text(const QueryParam& param) {
  if (const auto* text = std::get_if<std::string>(&param)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&param)) return std::to_string(*integer);
  double value = std::get<double>(param);
  // Whole numbers read as integers ("1", not "1e+20"), so limits and
  // counts written as floats still parse as decimal integers.
  if (std::isfinite(value) && value == std::trunc(value)) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

// Linear search; when a name appears twice, the first entry wins.
const QueryParam* find_param(const QueryParams& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

std::optional<std::string> opt_string(const QueryParams& params, std::string_view name) {
  const auto* param = find_param(params, name);
  if (!param) return std::nullopt;
  return param_text(*param);
}

std::optional<json> opt_json(const QueryParams& params, std::string_view name) {
  const auto* param = find_param(params, name);
  if (!param) return std::nullopt;
  return param_json(*param);
}

// A present but empty parameter passes; only absence is an error.
Result<std::string> required(const QueryParams& params, std::string_view name) {
  auto value = opt_string(params, name);
  if (!value) return fail(Error::schema("missing param " + std::string(name)));
  return *value;
}

std::string json_string(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value.get<std::string>();
    // Nested arrays flatten: ["a", [1, null]] gives "a,1,".
    case json::value_t::array: {
      std::string joined;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) joined += ',';
        joined += json_string(value[i]);
      }
      return joined;
    }
    // Numbers and objects use the compact dump, e.g. 1.5 gives "1.5".
    default:
      return value.dump();
  }
}

// The magnitude is parsed as unsigned so that "-9223372036854775808", one above int64 max in
// magnitude, can still be returned. A lone "+" or "-", a second sign, spaces or trailing
// characters make it fail.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Unsigned values above int64 max clamp to max; floats are truncated toward zero, so 2.9 gives 2
// and -2.9 gives -2.
std::int64_t json_i64(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return 0;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (!std::isfinite(d)) return 0;
    // Bounds just inside ±2^63 (about 9.22e18) keep the cast in range and clamp larger magnitudes.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // A string that does not parse as an integer, such as "12a", reads as 0.
  if (value->is_string()) return parse_i64(value->get<std::string>()).value_or(0);
  return 0;
}

double json_number(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const auto& text = value->get_ref<const std::string&>();
  double parsed = 0;
  const char* begin = text.data();
  // A leading "+" is skipped; the begin == end check then rejects "+" alone and the empty string.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return 0;
  // from_chars can read "inf" or "nan"; those become 0.
  return std::isfinite(parsed) ? parsed : 0;
}

void push_id(json& payload, std::string_view key, std::string_view id) {
  json& list = payload[std::string(key)];
  // A missing or non-array value is replaced by an empty array before appending.
  if (!list.is_array()) list = json::array();
  // Only string entries are compared, so an id already present as a string is never added twice.
  for (const auto& existing : list)
    if (existing.is_string() && existing.get<std::string>() == id) return;
  list.push_back(std::string(id));
}

Row row_from(const json& payload, const std::vector<std::string_view>& keys) {
  Row row;
  for (auto key : keys)
    if (const json* value = member(payload, key)) row[std::string(key)] = json_string(*value);
  return row;
}

}  // namespace velmor::ledger
