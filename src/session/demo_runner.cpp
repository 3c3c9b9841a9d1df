// The scripted demo: a whole job without keys, model, browser or network.
#include <array>
#include <thread>

#include <fmt/format.h>

#include "core/utf8.h"
#include "session/session.h"

namespace velmor::session {

namespace {

struct ScriptStep {
  std::string_view text;
  std::string_view tool;
  std::string_view detail;
};

constexpr std::array<ScriptStep, 8> kScript = {{
    {"Open the site from the task", "browser_navigate", DemoRunner::kStartAddress},
    {"Find the pull requests", "browser_click", "Pull requests"},
    {"Only merged ones", "browser_click", "Closed"},
    {"Read the list", "browser_snapshot", ""},
    {"Open the releases page", "browser_click", "Releases"},
    {"Start a draft", "browser_click", "Draft a new release"},
    {"Name the tag", "browser_type", "v0.4.0"},
    {"Write the notes", "browser_type", "Memory, Computer use, Fixes"},
}};

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

model::TokenUse estimated(std::uint64_t input, std::uint64_t output) {
  return model::TokenUse{input, 0, output, true};
}

}  // namespace

std::string DemoRunner::route(std::string_view message) {
  const std::string m = core::to_lower(message);
  if (has_any(m, {"my screen", "the screen", "on screen", "desktop", "menu bar", "the dock",
                  "this mac", "my mac", "the pointer", "the mouse", "my computer"}))
    return "desktop";
  for (std::string_view app : {"safari", "notes", "terminal", "chrome", "finder"})
    if (has_any(m, {"open " + std::string(app), "in " + std::string(app)})) return "desktop";
  if (m.find("click") != std::string::npos &&
      !has_any(m, {"https://", "http://", "website", "browser", "page"}))
    return "desktop";
  const bool address = has_any(m, {"https://", "http://"});
  if (!address &&
      has_any(m, {"search the web", "look up online", "on the web", "google ", "search for"}))
    return "browse";
  if (address || has_any(m, {"website", "web page", "webpage", "browse "})) return "browse";
  return "ask";
}

std::string DemoRunner::screen_svg(std::size_t step, std::string_view text) {
  const std::size_t i = step;
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"400\" "
      "viewBox=\"0 0 640 400\">"
      "<rect width=\"640\" height=\"400\" fill=\"#f3f4f7\"/>"
      "<rect width=\"640\" height=\"36\" fill=\"#e4e6ec\"/>"
      "<rect x=\"92\" y=\"8\" width=\"456\" height=\"20\" rx=\"10\" fill=\"#ffffff\"/>"
      "<rect x=\"40\" y=\"60\" width=\"560\" height=\"32\" rx=\"4\" fill=\"#24292f\"/>";
  svg += fmt::format(
      "<text x=\"40\" y=\"120\" font-family=\"Helvetica\" font-size=\"16\" "
      "fill=\"#4b5160\">{}</text>",
      xml_escaped(text));
  for (std::size_t k = 0; k < 5; ++k)
    svg += fmt::format(
        "<rect x=\"40\" y=\"{}\" width=\"{}\" height=\"12\" rx=\"6\" fill=\"#c9cdd6\"/>",
        150 + 28 * k, (41 * i + 97 * k) % 260 + 220);
  svg += "<rect x=\"40\" y=\"310\" width=\"132\" height=\"36\" rx=\"6\" fill=\"#2da44e\"/>";
  const std::size_t x = 120 + 53 * i;
  const std::size_t y = 140 + (37 * i) % 160;
  svg += fmt::format(
      "<circle cx=\"{0}\" cy=\"{1}\" r=\"18\" fill=\"none\" stroke=\"#1fd5f9\" "
      "stroke-width=\"3\"/>"
      "<path d=\"M{0} {1} l0 20 l5 -5 l4 9 l3 -1 l-4 -9 l7 0 z\" fill=\"#111111\" "
      "stroke=\"#ffffff\" stroke-width=\"1\"/>",
      x, y);
  svg += "</svg>";
  return svg;
}

Result<op::RunReport> DemoRunner::run(const std::string& message, const std::string&,
                                      const op::RunOptions& options) {
  std::string mode = route(message);
  op::RunReport out;
  if (mode == "ask") {
    if (!options.resumed) {
      std::this_thread::sleep_for(pace_.answer);
      out.outcome =
          op::Done{"Demo mode. With a model set up, velmor would answer: \"" + clip(message, 120) + "\""};
      out.mode = "chat";
      out.tokens = estimated(900, 80);
      return out;
    }
    mode = "browse";  // a continued job is never a chat turn
  }
  if (mode == "desktop" && !options.desktop_allowed) {
    const std::string question = "velmor wants to use the pointer on this Mac (demo). Allow it?";
    out.mode = "desktop";
    out.outcome = op::NeedsPerson{"desktop", question};
    return out;
  }

  op::Observer& observer = *options.observer;
  out.mode = mode;
  for (std::size_t i = 0; i < kScript.size(); ++i) {
    if (observer.should_stop()) {
      out.outcome = op::Stopped{"Paused after " + std::to_string(i) + " browser steps."};
      out.tokens = estimated(2400 * i, 60 * i);
      return out;
    }
    std::this_thread::sleep_for(pace_.step);
    const ScriptStep& step = kScript[i];
    observer.action(mode, std::string(step.text), std::string(step.tool), std::string(step.detail));
    if (step.tool == "browser_navigate") observer.location(std::string(step.detail));
    observer.screen(mode, "image/svg+xml", b64(screen_svg(i, step.text)));
  }
  observer.action(mode, "Draft is saved, not published", "done", std::string());
  out.outcome = op::Done{
      "Saved a draft release with notes grouped into Memory, Computer use and Fixes. It is not "
      "published. (Demo mode: nothing was really clicked.)"};
  out.remembered = {"procedure: Draft a GitHub release (demo)"};
  out.episode_id = "ep_demo";
  out.tokens = estimated(19'200, 480);
  return out;
}

}  // namespace velmor::session
