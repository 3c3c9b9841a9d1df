// The web app's files, compiled in from web/. The page itself is served at
// "/" and "/desktop" with the UI token placed in its head, so that only a
// page loaded from this server can read it.
#include <algorithm>

#include "ui/routes.h"
#include "ui/web_files.h"

namespace velmor::ui {
namespace {

// The page runs only its own files: no inline script or style, no eval (the
// light lottie build has no expression engine), no plugins, no framing.
// Screens and final screenshots arrive as data: images; an image opened in
// a new window is a blob: copy.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

}  // namespace

const WebFile* find_web_file(std::string_view path) {
  auto files = web_files();
  auto it = std::find_if(files.begin(), files.end(), [&](const WebFile& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::string page_with_token(std::string_view page, std::string_view token) {
  constexpr std::string_view kHead = "<head>";
  std::string out(page);
  auto at = out.find(kHead);
  if (at == std::string::npos) return out;
  out.insert(at + kHead.size(),
             "<meta name=\"velmor-token\" content=\"" + html_escape(token) + "\">");
  return out;
}

Response web_file_route(std::string_view path, const App& app) {
  if (path == "/" || path == "/desktop") {
    const WebFile* page = find_web_file("/index.html");
    if (!page) return fail(404, "not found");
    return {200, std::string(page->content_type), page_with_token(page->bytes, app.token),
            {{"Content-Security-Policy", std::string(kPagePolicy)}}};
  }
  // The page is only ever served with its token.
  if (path == "/index.html") return fail(404, "not found");
  const WebFile* file = find_web_file(path);
  // The favicon is the logo unless the app brings one of its own.
  if (!file && path == "/favicon.svg") file = find_web_file("/logo.svg");
  if (!file) return fail(404, "not found");
  return {200, std::string(file->content_type), std::string(file->bytes)};
}

}  // namespace velmor::ui
