// The ChatGPT sign-in routes: starting a sign-in from the app, the page the
// provider's redirect lands on, and signing out.
#include <fmt/format.h>

#include "model/chatgpt_auth.h"
#include "ui/query.h"
#include "ui/routes.h"

namespace velmor::ui {
namespace {

// `title` and `text` are inserted as they are: callers escape whatever came
// from outside.
std::string signin_page(std::string_view title, std::string_view text) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>{0}</title><body "
      "style=\"font-family:-apple-system,sans-serif;background:#f4f4f1;color:#111110;display:"
      "grid;place-items:center;height:100vh;margin:0\"><div "
      "style=\"max-width:420px;text-align:center\"><h1 "
      "style=\"font-weight:500;letter-spacing:-.03em\">{0}.</h1><p "
      "style=\"color:#66665f;line-height:1.5\">{1}</p></div><script>setTimeout(function(){{"
      "window.close()}},2500)</script></body>",
      title, text);
}

Response page(std::string_view title, std::string_view text) {
  return {200, "text/html; charset=utf-8", signin_page(title, text)};
}

}  // namespace

Response oauth_callback(std::string_view path) {
  if (auto error = query_param(path, "error")) {
    std::string description = query_param(path, "error_description").value_or("");
    // The sign-in stays in progress: the person may still finish it in the
    // provider's window.
    return page("Sign-in cancelled", html_escape(*error) + " " + html_escape(description) +
                                         ". You can close this tab and try again from velmor.");
  }
  auto code = query_param(path, "code");
  if (!code)
    return page("Missing code",
                "The sign-in did not return a code. Close this tab and try again from velmor.");

  auto signed_in = model::oauth::finish_sign_in(
      {code, query_param(path, "state"), query_param(path, "client_id")});
  if (!signed_in) return page("Sign-in failed", html_escape(signed_in.error().message()));
  std::string account = signed_in->email ? " (" + html_escape(*signed_in->email) + ")" : "";
  return page("Signed in with ChatGPT",
              "velmor will use your ChatGPT plan" + account + ". You can close this tab.");
}

Response signin_routes(std::string_view method, std::string_view path, const Config& config,
                       const App& app) {
  std::string_view bare = path_only(path);
  if (method == "POST" && bare == "/api/auth/chatgpt/start") {
    std::string redirect = fmt::format("http://127.0.0.1:{}/auth/callback", app.port);
    return ok({{"url", model::oauth::start(config.openai_client_id, redirect)}});
  }
  if (method == "POST" && bare == "/api/auth/chatgpt/logout") {
    if (auto forgot = model::ChatGptAuth::forget(); !forgot) return fail(500, forgot.error());
    return ok();
  }
  if (method == "GET" && bare == "/auth/callback") return oauth_callback(path);
  return fail(404, "not found");
}

}  // namespace velmor::ui
