// Conversions between query parameters, stored JSON payloads and result
// rows, shared by the store's query handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/ledger.h"

namespace velmor::ledger {

// Text as a JSON string, integer as an integer, float as a number (null
// when not finite).
nlohmann::json param_json(const QueryParam& param);
// Text as is, integer in decimal, float in decimal when it has no fraction
// and in shortest round-trip form otherwise.
std::string param_text(const QueryParam& param);

// The first parameter called `name`, if any.
const QueryParam* find_param(const QueryParams& params, std::string_view name);
std::optional<std::string> opt_string(const QueryParams& params, std::string_view name);
std::optional<nlohmann::json> opt_json(const QueryParams& params, std::string_view name);
// The parameter as text, or kind Schema "missing param {name}".
Result<std::string> required(const QueryParams& params, std::string_view name);

// null "", booleans "true"/"false", numbers in JSON form, strings as they
// are, arrays element by element joined with ",", objects as compact JSON.
std::string json_string(const nlohmann::json& value);
// A number (floats truncated) or a string holding an optionally signed
// decimal integer; anything else, or a missing key, is 0.
std::int64_t json_i64(const nlohmann::json& object, std::string_view key);
// A number, or a string holding one; anything else is 0. For ordering.
double json_number(const nlohmann::json& object, std::string_view key);
// An optionally signed decimal integer and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Appends `id` to the array at `key` unless it is already there.
void push_id(nlohmann::json& payload, std::string_view key, std::string_view id);
// The row holding each of `keys` that the payload has, as text.
Row row_from(const nlohmann::json& payload, const std::vector<std::string_view>& keys);

}  // namespace velmor::ledger
