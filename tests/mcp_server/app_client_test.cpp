// The text an agent is shown for a session, the view path built from an id
// and the token read from the home directory.
#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"
#include "mcp_server/app_client.h"
#include "support/temp_dir.h"

namespace velmor::mcp_server {
namespace {

// Every event gets seq 1 and an empty text unless one is given.
json event(const std::string& kind, const std::string& text = "") {
  return {{"seq", 1}, {"kind", kind}, {"text", text}};
}

// describe writes the status, or "?" when it is not text. When needs_confirm is true it appends
// the confirm kind and the question, with missing values left empty. When events is an array, it
// adds the text of the last reply event if there is one, and the number of action events: the
// first case has two actions and shows the later reply.
TEST(Describe, TextsForViews) {
  struct Case {
    const char* name;
    json view;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"waiting for a sign-in, with the latest reply and the actions counted",
       {{"session",
         {{"status", "idle"},
          {"needs_confirm", true},
          {"confirm_kind", "login"},
          {"question", "Sign in to example.com, then say go"}}},
        {"events",
         {event("user", "book it"), event("action", "click"), event("reply", "first answer"),
          event("action", "type"), event("reply", "Signed out; please sign in"), event("note", "n")}}},
       "status: idle (waiting for the person: login \u2014 Sign in to example.com, then say go)\n"
       "reply: Signed out; please sign in\nsteps: 2"},
      {"no events member: the status alone", {{"session", {{"status", "running"}}}}, "status: running"},
      {"events not a list: the status alone",
       {{"session", {{"status", "paused"}}}, {"events", {{"kind", "reply"}}}},
       "status: paused"},
      {"no reply yet: steps only", {{"session", {{"status", "running"}}}, {"events", json::array()}},
       "status: running\nsteps: 0"},
      {"status not text", {{"session", {{"status", 3}}}, {"events", json::array()}}, "status: ?\nsteps: 0"},
      {"not a view at all", json::array({1, 2}), "status: ?"},
      {"needs the person, kind and question missing",
       {{"session", {{"status", "idle"}, {"needs_confirm", true}, {"question", nullptr}}}},
       "status: idle (waiting for the person:  \u2014 )"},
      {"needs_confirm false hides the question",
       {{"session", {{"status", "idle"}, {"needs_confirm", false}, {"question", "q"}}}},
       "status: idle"},
      {"a reply without text",
       {{"session", {{"status", "idle"}}}, {"events", {{{"kind", "reply"}}, {{"kind", "action"}}}}},
       "status: idle\nreply: \nsteps: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.view), c.text) << c.name;
}

// Every byte outside letters, digits and "-._~" is percent-encoded in upper-case hex, including
// "/", "?", "#", CR, LF and "%" itself. The id therefore stays a single path segment with no query
// or line break of its own, and "?after=0" is appended after it.
TEST(SessionViewPath, IdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"s_0123456789abcdef", "/api/sessions/s_0123456789abcdef?after=0"},
      {"a-b.c_d~e", "/api/sessions/a-b.c_d~e?after=0"},
      {"../memory", "/api/sessions/..%2Fmemory?after=0"},
      {"s_1?after=9#x", "/api/sessions/s_1%3Fafter%3D9%23x?after=0"},
      {"s_1\r\nX-Evil: 1", "/api/sessions/s_1%0D%0AX-Evil%3A%201?after=0"},
      {"s_1 %2F", "/api/sessions/s_1%20%252F?after=0"},
      {"s_\xc3\xa9", "/api/sessions/s_%C3%A9?after=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_view_path(c.id), c.path) << c.id;
}

// read_token reads ui.token under the given home directory and trims surrounding whitespace. It
// returns "" when the file is missing or its content is not valid UTF-8. Each ofstream truncates
// the file before writing.
TEST(ReadToken, TrimmedContentOrEmpty) {
  velmor::testing::TempDir home;
  EXPECT_EQ(read_token(home.path()), "") << "no file";
  std::ofstream(home / "ui.token") << "  0123abcd\n\n";
  EXPECT_EQ(read_token(home.path()), "0123abcd");
  std::ofstream(home / "ui.token") << "\xff\xfe";
  EXPECT_EQ(read_token(home.path()), "") << "not UTF-8";
}

// Cutting 12001 characters to 12000 keeps 12000 of them and appends one ellipsis character, for
// 12001 characters in all. A text at or under the limit comes back unchanged.
TEST(Truncate, CutsByCharacters) {
  std::string e = "\xc3\xa9";
  std::string text;
  for (int i = 0; i < 12001; ++i) text += e;
  std::string cut = truncate(text, 12000);
  EXPECT_EQ(core::char_count(cut), 12001u);
  EXPECT_TRUE(cut.ends_with(e + "\u2026"));
  EXPECT_EQ(truncate("short", 5), "short");
}

}  // namespace
}  // namespace velmor::mcp_server
