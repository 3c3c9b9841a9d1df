// The browser tool's second back end: the person's own Chrome, driven
// through the extension bridge. The extension carries each normalized
// action out and answers with the page text (`text`), address (`url`),
// a PNG screenshot (`screenshot`) or what went wrong (`error`).
#include "tools/bridge.h"
#include "tools/browser.h"
#include "tools/browser_args.h"
#include "tools/page_reading.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

// Long enough for a slow page load in the person's browser.
constexpr int kChromeActionSeconds = 90;
// The job is over: a missing "done" only leaves the velmor window open.
constexpr int kChromeDoneSeconds = 5;

std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<ToolResult> Browser::call_chrome(const std::string& name, const json& args) {
  json reply = VELMOR_TRY(Bridge::global().call(name, args, kChromeActionSeconds));
  std::string text = string_member(reply, "text").value_or("");
  if (name == "browser_read_page") return page_text_result(text, args, focus_);
  ToolResult result;
  result.url = string_member(reply, "url");
  std::string shot = string_member(reply, "screenshot").value_or("");
  if (!shot.empty()) result.image = Image{"image/png", bare_b64(shot)};
  remember_page(text);
  result.text = snapshot_observation(text, focus_);
  return result;
}

void Browser::close_chrome() {
  (void)Bridge::global().call("browser_done", json::object(), kChromeDoneSeconds);
}

}  // namespace velmor::tools
