// The query string of a request path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::ui {

// The path without its query string.
std::string_view path_only(std::string_view path);
// The decoded value of the first `key` pair in the query ("+" is a space,
// "%" and two hex digits a byte; other "%" stay), as UTF-8 with
// replacement. None without a query or without that key.
std::optional<std::string> query_param(std::string_view path, std::string_view key);

}  // namespace velmor::ui
