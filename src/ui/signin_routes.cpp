// The ChatGPT sign-in routes. Signing out works on the stored sign-in; the
// browser sign-in flow itself is not part of this build, so starting one
// fails plainly and a callback finds no sign-in in progress.
#include "model/chatgpt_auth.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

// The small page the sign-in provider's redirect lands on.
std::string signin_page(std::string_view title, std::string_view text) {
  std::string t = html_escape(title);
  return "<!doctype html><meta charset=utf-8><title>" + t +
         "</title><body "
         "style=\"font-family:-apple-system,sans-serif;background:#f4f4f1;color:#111110;display:"
         "grid;place-items:center;height:100vh;margin:0\"><div "
         "style=\"max-width:420px;text-align:center\"><h1 "
         "style=\"font-weight:500;letter-spacing:-.03em\">" +
         t + ".</h1><p style=\"color:#66665f;line-height:1.5\">" + html_escape(text) +
         "</p></div><script>setTimeout(function(){window.close()},2500)</script></body>";
}

}  // namespace

Response signin_routes(std::string_view method, std::string_view path, const App&) {
  std::string_view bare = path.substr(0, path.find('?'));
  if (method == "POST" && bare == "/api/auth/chatgpt/start")
    return fail(500, "ChatGPT sign-in is not available in this build");
  if (method == "POST" && bare == "/api/auth/chatgpt/logout") {
    if (auto forgot = model::ChatGptAuth::forget(); !forgot) return fail(500, forgot.error());
    return ok();
  }
  if (method == "GET" && bare == "/auth/callback")
    return {200, "text/html; charset=utf-8",
            signin_page("Sign-in failed", "no sign-in in progress. Start again from Settings.")};
  return fail(404, "not found");
}

}  // namespace velmor::ui
