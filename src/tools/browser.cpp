#include "tools/browser.h"

#include <fmt/format.h>

#include "core/environment.h"
#include "core/utf8.h"
#include "tools/bridge.h"
#include "tools/browser_args.h"
#include "tools/browser_playwright.h"
#include "tools/mcp_stdio.h"
#include "tools/page_reading.h"

namespace velmor::tools {
namespace {

using nlohmann::json;

constexpr std::size_t kPageNowChars = 6000;
// A wedged server must not hold up closing (an interrupt closes every
// parked browser); the process group is stopped either way.
constexpr std::chrono::seconds kCloseReplyTimeout{10};
constexpr std::string_view kPageLost =
    "The browser had stopped and a new one was started: the page it showed was lost, so open it "
    "again if you need it.";

// Actions whose failure still shows the model the page, so it can retry.
bool is_page_action(const std::string& name) {
  return name == "browser_click" || name == "browser_hover" || name == "browser_type" ||
         name == "browser_select_option" || name == "browser_fill_form" ||
         name == "browser_press_key";
}

std::string string_member(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The page's visible text from character `start`, at most `count`
// characters of it, and the whole text's true length. Characters are code
// points, as everywhere in velmor (a JavaScript string counts UTF-16 units);
// lone surrogates are mended first so that the answer is valid JSON text.
std::string page_script(std::size_t start, std::size_t count) {
  return fmt::format(
      "() => {{ const b = document.body ? document.body.innerText : ''; "
      "const c = Array.from(b.toWellFormed ? b.toWellFormed() : b); "
      "const s = Math.min({}, c.length); "
      "return JSON.stringify({{title: document.title, url: location.href, length: c.length, "
      "start: s, text: c.slice(s, s + {}).join('')}}); }}",
      start, count);
}

// How much of the page one browser_read_page fetches: a window when a start
// is given (or nothing can focus the reading), else the whole text (up to a
// bound) so that focused reading ranks every part of it.
std::string read_page_script(const json& args, const std::string& focus) {
  if (args.is_object()) {
    auto start = args.find("start");
    if (start != args.end() && start->is_number_unsigned())
      return page_script(start->get<std::size_t>(), kObservationChars);
  }
  std::string query = string_member(args, "query");
  if (core::trim(query).empty() && core::trim(focus).empty())
    return page_script(0, kObservationChars);
  return page_script(0, kWholePageChars);
}

// An answer that shows the page: it carries the tree with its refs.
bool shows_page(std::string_view text) { return text.find("[ref=") != std::string_view::npos; }

// The first image of a tools/call result.
std::optional<Image> image_in(const json& shot) {
  if (!shot.is_object()) return std::nullopt;
  auto content = shot.find("content");
  if (content == shot.end() || !content->is_array()) return std::nullopt;
  for (const auto& part : *content) {
    if (!part.is_object() || string_member(part, "type") != "image") continue;
    auto data = part.find("data");
    if (data == part.end() || !data->is_string()) continue;
    auto mime = part.find("mimeType");
    return Image{mime != part.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg",
                 data->get<std::string>()};
  }
  return std::nullopt;
}

std::optional<Image> take_screenshot(McpStdio& mcp) {
  auto shot = mcp.request("tools/call", json{{"name", "browser_take_screenshot"},
                                             {"arguments", {{"type", "jpeg"}}}});
  if (!shot) return std::nullopt;
  return image_in(*shot);
}

}  // namespace

Browser::Browser(BrowserOptions options) : options_(std::move(options)) {}

// Releasing the client stops the server's group; no browser_close is sent,
// so dropping a browser never waits on its server.
Browser::~Browser() = default;

void Browser::set_focus(std::string focus) {
  std::lock_guard lock(mutex_);
  focus_ = std::move(focus);
}

void Browser::set_screenshots(bool wanted) {
  std::lock_guard lock(mutex_);
  screenshots_ = wanted;
}

bool Browser::own_chrome() const {
  std::lock_guard lock(mutex_);
  return backend_ == Backend::Chrome;
}

bool Browser::started() const {
  std::lock_guard lock(mutex_);
  return backend_ != Backend::None;
}

std::string Browser::page_snapshot() {
  std::lock_guard lock(mutex_);
  if (!snapshot_stale_) return snapshot_;
  if (backend_ != Backend::Playwright || !mcp_) return "";
  auto now = mcp_->call_tool("browser_snapshot", json::object());
  if (!now) return "";
  remember_page(inline_snapshots(*now, mcp_->work_dir()));
  return snapshot_stale_ ? "" : snapshot_;
}

void Browser::remember_page(std::string text) {
  snapshot_stale_ = !shows_page(text);
  if (!snapshot_stale_) snapshot_ = std::move(text);
}

std::optional<pid_t> Browser::server_pid() const {
  std::lock_guard lock(mutex_);
  if (!mcp_) return std::nullopt;
  return mcp_->pid();
}

std::optional<std::filesystem::path> Browser::run_dir() const {
  std::lock_guard lock(mutex_);
  if (!mcp_) return std::nullopt;
  return mcp_->work_dir();
}

Result<ToolResult> Browser::call(const ToolCall& call) {
  std::lock_guard lock(mutex_);
  VELMOR_TRY(check_allowed_tool(call.name));
  if (call.name == "browser_navigate") VELMOR_TRY(check_navigate_url(call.args));
  json args = normalize_browser_args(call.name, call.args);
  VELMOR_TRY(check_snapshot_ref(call.name, args));
  // A server that exited or broke its output is replaced: this call starts
  // a fresh one, and the model learns that the page it had is gone.
  bool replaced = false;
  if (backend_ == Backend::Playwright && mcp_ && !mcp_->running()) {
    mcp_.reset();
    backend_ = Backend::None;
    replaced = true;
  }
  VELMOR_TRY(choose());
  switch (backend_) {
    case Backend::Playwright: {
      auto result = call_playwright(call.name, args);
      if (!replaced) return result;
      if (!result) return fail(Error::computer(std::string(kPageLost) + " " + result.error().message()));
      result->text = std::string(kPageLost) + "\n\n" + result->text;
      return result;
    }
    case Backend::Chrome: return call_chrome(call.name, args);
    case Backend::None: break;
  }
  return fail(Error::computer("internal error: entered unreachable code: choose() sets a backend"));
}

Result<void> Browser::choose() {
  if (backend_ != Backend::None) return {};
  if (core::get_env("VELMOR_BROWSER") != "playwright" && Bridge::global().connected()) {
    backend_ = Backend::Chrome;
    return {};
  }
  mcp_ = VELMOR_TRY(start_playwright(options_.run_base));
  backend_ = Backend::Playwright;
  return {};
}

Result<ToolResult> Browser::call_playwright(const std::string& name, const json& args) {
  McpStdio& mcp = *mcp_;
  const auto& dir = mcp.work_dir();
  if (name == "browser_find") {
    std::string text = VELMOR_TRY(mcp.call_tool("browser_snapshot", json::object()));
    std::string snapshot = inline_snapshots(text, dir);
    remember_page(snapshot);
    return ToolResult{find_in_snapshot(snapshot, string_member(args, "query")),
                      page_url(snapshot), std::nullopt};
  }
  if (name == "browser_read_page") {
    std::string raw = VELMOR_TRY(
        mcp.call_tool("browser_evaluate", json{{"function", read_page_script(args, focus_)}}));
    return page_text_result(raw, args, focus_);
  }

  json arguments = args;
  fix_ref(arguments);
  if (name == "browser_fill_form" && arguments.contains("fields") &&
      arguments["fields"].is_array())
    for (auto& field : arguments["fields"]) fix_ref(field);

  // A screenshot the model asks for is the one it gets: a JPEG like
  // velmor's own unless it named another type.
  const bool shot_asked = name == "browser_take_screenshot";
  if (shot_asked && !arguments.contains("type")) arguments["type"] = "jpeg";
  auto done = mcp.call_tool_result(name, arguments);
  if (!done) {
    if (!is_page_action(name)) return fail(std::move(done).error());
    auto now = mcp.call_tool("browser_snapshot", json::object());
    std::string page = now ? inline_snapshots(*now, dir) : std::string();
    remember_page(page);
    ToolResult failed;
    failed.text = done.error().to_string();
    if (!core::trim(page).empty())
      failed.text += "\n\n### Page now (after the failed attempt)\n" +
                     snapshot_observation(page, focus_, kPageNowChars);
    return failed;
  }
  ToolResult result;
  std::string snapshot = inline_snapshots(tool_text(*done), dir);
  remember_page(snapshot);
  result.url = page_url(snapshot);
  result.text = snapshot_observation(snapshot, focus_);
  if (shot_asked)
    result.image = image_in(*done);
  else if (screenshots_)
    result.image = take_screenshot(mcp);
  return result;
}

void Browser::close() {
  std::lock_guard lock(mutex_);
  if (backend_ == Backend::Chrome) {
    close_chrome();
  } else if (backend_ == Backend::Playwright && mcp_) {
    mcp_->set_reply_timeout(kCloseReplyTimeout);
    (void)mcp_->call_tool("browser_close", json::object());
    mcp_.reset();
  }
  backend_ = Backend::None;
  snapshot_.clear();
  snapshot_stale_ = false;
}

}  // namespace velmor::tools
