/*
 * A client for a command service at a base URL. status sends a request to "/status" and only
 * checks for a 2xx code. cmd POSTs {"command","params"} JSON to "/cmd" and hands the streamed body
 * to parse_cua_reply, which accepts either "data:" event lines or one plain JSON document. Both
 * requests share the same connect and total timeouts.
 */
#include "tools/cua_client.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json_depth.h"
#include "core/utf8.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

// Trailing slashes are stripped so that appending "/cmd" never produces "//cmd". A base ending in
// "//" loses both slashes.
CuaClient::CuaClient(std::string_view url) : base_(url) {
  while (base_.ends_with('/')) base_.pop_back();
}

Result<void> CuaClient::status() const {
  core::HttpRequest request;
  request.url = base_ + "/status";
  request.connect_timeout = kConnectTimeout;
  request.timeout = kRequestTimeout;
  // The body says nothing we rely on; do not keep it.
  auto response = core::http_send(request, [](std::string_view) { return true; });
  if (!response) return fail(response.error());
  if (!success(response->status))
    return fail(Error::other(fmt::format("HTTP status {}", response->status)));
  return {};
}

Result<json> CuaClient::cmd(std::string_view command, const json& params) const {
  nlohmann::ordered_json body;
  body["command"] = command;
  body["params"] = params;

  core::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/cmd";
  request.headers = {{"Content-Type", "application/json"}};
  // The replace handler substitutes invalid UTF-8 inside params, so encoding never throws here.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.connect_timeout = kConnectTimeout;
  request.timeout = kRequestTimeout;

  // Streaming the body tells a failure while reading it apart from one
  // before any answer came.
  std::string text;
  // Set as soon as any chunk arrives, so a transport error can be blamed on reading the body
  // rather than on the command.
  bool reading = false;
  auto response = core::http_send(request, [&](std::string_view chunk) {
    reading = true;
    text.append(chunk);
    return true;
  });
  if (!response) {
    const auto& why = response.error().long_form();
    if (reading) return fail(Error::computer(fmt::format("cua read: {}", why)));
    return fail(Error::computer(fmt::format("cua {}: {}", command, why)));
  }
  if (!success(response->status))
    return fail(Error::computer(fmt::format("cua {}: HTTP status {}", command, response->status)));
  // Invalid UTF-8 in the reply is mended before parsing.
  return parse_cua_reply(core::to_valid_utf8(text));
}

// Among lines of the form "data: {json}", the last one that parses wins. Lines that fail to parse
// are ignored.
Result<json> parse_cua_reply(std::string_view body) {
  std::optional<json> last;
  std::size_t begin = 0;
  while (begin < body.size()) {
    auto end = body.find('\n', begin);
    auto line = core::trim(body.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (line.size() > 4 && line.starts_with("data:")) {
      auto data = core::trim(line.substr(5));
      if (core::json_too_deep(data)) continue;
      auto value = json::parse(data, nullptr, false);
      if (!value.is_discarded()) last = std::move(value);
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (last) return *last;
  // With no usable data line, the whole body must be a single JSON document. The depth check runs
  // first, and a parse exception becomes an error that carries the parser's message.
  if (core::json_too_deep(body))
    return fail(Error::computer(
        fmt::format("cua response was not json: nested deeper than {} levels", core::kMaxJsonDepth)));
  try {
    return json::parse(core::trim(body));
  } catch (const json::exception& e) {
    return fail(Error::computer(fmt::format("cua response was not json: {}", e.what())));
  }
}

}  // namespace velmor::tools
