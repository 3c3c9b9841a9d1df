// Every route's success and error shapes, through the real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/encoding.h"
#include "core/files.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::http_exchange;
using velmor::testing::HttpAnswer;
using velmor::testing::UiServer;

json err(const std::string& message) { return {{"ok", false}, {"error", message}}; }

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stand-ins for npx, npm and the desktop opener that record their
// arguments, so no route reaches the network or the desktop.
class StandIns {
 public:
  StandIns() {
    for (const char* name : {"npx", "npm", "xdg-open", "open"}) {
      put(dir_.path() / name, std::string("#!/bin/sh\necho \"") + name + " $@\" >> " +
                                  (dir_.path() / "calls").string() + "\necho 1.0.0\n");
      ::chmod((dir_.path() / name).c_str(), 0755);
    }
  }
  std::string path() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  std::string calls() const { return core::read_file(dir_.path() / "calls").value_or(""); }

 private:
  velmor::testing::TempDir dir_;
};

class Api : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.err(); }
  void expect(const HttpAnswer& answer, int status, const json& body) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.json(), body) << answer.raw;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
  StandIns bin;
  velmor::testing::TempDir work;
  UiServer server{{.args = {"--demo"}, .env = {{"PATH", bin.path()}, {"CUA_URL", "http://127.0.0.1:9"}}}};
};

TEST_F(Api, SessionRouteErrors) {
  expect(server.get("/api/sessions"), 200, {{"ok", true}, {"sessions", json::array()}});
  expect(server.post("/api/sessions", "not json"), 400, err("body must be JSON"));
  expect(server.post("/api/sessions", R"({"message": 5})"), 400,
         err("config: message must be 1 to 4000 characters"));
  expect(server.post("/api/sessions", R"({"message": "   "})"), 400,
         err("config: message must be 1 to 4000 characters"));
  expect(server.post("/api/sessions", json{{"message", std::string(4001, 'a')}}.dump()), 400,
         err("config: message must be 1 to 4000 characters"));

  const std::string unknown = "/api/sessions/s_00000000000000aa";
  expect(server.get(unknown), 404, err("no such session"));
  expect(server.get("/api/sessions/..%2F"), 400, err("bad session id"));
  expect(server.get("/api/sessions/s_zz"), 400, err("bad session id"));
  expect(server.post("/api/sessions/bad/pause"), 400, err("bad session id"));
  for (const std::string action : {"message", "confirm", "deny", "pause", "resume", "stop"}) {
    SCOPED_TRACE(action);
    auto answer = server.post(unknown + "/" + action, R"({"message":"hi"})");
    expect(answer, 404, err("not found: session s_00000000000000aa"));
  }
  expect(server.post(unknown + "/message", "{"), 400, err("body must be JSON"));
  expect(server.get(unknown + "/screen"), 404, err("no screen yet"));
  expect(server.get(unknown + "/files/report-1.md"), 404, err("no such file"));
  expect(server.post(unknown + "/open?name=report-1.md"), 404, err("no such file"));
  expect(server.post(unknown + "/dance"), 404, err("not found"));
  expect(server.post(unknown + "/pause/now"), 404, err("not found"));
  expect(server.get(unknown + "/pause"), 404, err("not found"));
  expect(server.request("PUT", "/api/sessions", "", {{"X-Velmor-Token", server.token()}}), 404, err("not found"));
  expect(server.del(unknown), 404, err("not found"));
}

TEST_F(Api, SessionViewFilesAndOpening) {
  auto created = server.post("/api/sessions", R"({"message":"  what time is it?  "})");
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string id = created.json()["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("s_[0-9a-f]{16}"));
  EXPECT_EQ(created.json().size(), 2u);

  // The chat answer arrives after a moment; the view carries all its keys.
  json view;
  for (int i = 0; i < 100; ++i) {
    view = server.get("/api/sessions/" + id + "?after=abc").json();
    if (view["events"].size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cached_tokens", "current", "events", "input_tokens", "last_seq",
                                            "location", "ok", "output_tokens", "pending_confirm", "queue",
                                            "screen_seq", "session"}));
  EXPECT_EQ(view["events"][0]["kind"], "user");
  EXPECT_EQ(view["events"][0]["text"], "what time is it?");
  EXPECT_EQ(view["session"]["title"], "what time is it?");
  std::uint64_t last = view["last_seq"];
  auto none = server.get("/api/sessions/" + id + "?after=" + std::to_string(last)).json();
  EXPECT_EQ(none["events"], json::array());
  EXPECT_EQ(none["last_seq"], last);
  EXPECT_EQ(server.get("/api/sessions/" + id + "?after=1").json()["events"].size(), view["events"].size() - 1);

  // A chat turn never showed a screen; files outside the session folder
  // cannot be named.
  expect(server.get("/api/sessions/" + id + "/screen"), 404, err("no screen yet"));
  for (const std::string name : {".env", "..", "a..b", "x%2F..%2Fy"}) {
    SCOPED_TRACE(name);
    expect(server.get("/api/sessions/" + id + "/files/" + name), 404, err("no such file"));
  }

  // Files the jobs wrote, with their types.
  fs::path folder = server.home() / "sessions" / id;
  put(folder / "notes.txt", "plain");
  put(folder / "data.bin", "\x01\x02");
  put(folder / "picture.svg", "<svg/>");
  struct File {
    std::string name;
    std::string mime;
    std::string bytes;
  };
  for (const auto& f : std::vector<File>{{"notes.txt", "text/plain; charset=utf-8", "plain"},
                                         {"data.bin", "application/octet-stream", "\x01\x02"},
                                         {"picture.svg", "image/svg+xml", "<svg/>"}}) {
    SCOPED_TRACE(f.name);
    expect(server.get("/api/sessions/" + id + "/files/" + f.name), 200,
           {{"ok", true}, {"mime", f.mime}, {"data", core::base64_encode(f.bytes)}});
  }

  // Open and reveal run the desktop's opener and wait for it.
  auto opened = server.post("/api/sessions/" + id + "/open?name=notes.txt");
  expect(opened, 200, {{"ok", true}, {"path", (folder / "notes.txt").string()}});
  auto revealed = server.post("/api/sessions/" + id + "/reveal?name=notes.txt");
  EXPECT_EQ(revealed.status, 200);
  EXPECT_THAT(bin.calls(), HasSubstr("notes.txt"));
  expect(server.post("/api/sessions/" + id + "/open?name=missing.md"), 404, err("no such file"));
  expect(server.post("/api/sessions/" + id + "/open"), 404, err("no such file"));

  // After an action the answer is the summary.
  auto paused = server.post("/api/sessions/" + id + "/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.json()["session"]["id"], id);
  EXPECT_EQ(paused.json()["session"]["status"], "paused");
  EXPECT_EQ(paused.json().size(), 2u);
}

TEST_F(Api, Repositories) {
  fs::path repo = work.path() / "shop";
  fs::create_directories(repo);
  expect(server.get("/api/repos"), 200, {{"ok", true}, {"repos", json::array()}});
  expect(server.post("/api/repos", json{{"name", "shop"}, {"path", repo.string()}, {"test", "make test"}}.dump()),
         200, {{"ok", true}, {"repo", {{"name", "shop"}, {"path", repo.string()}, {"test", "make test"}, {"notes", ""}}}});
  expect(server.get("/api/repos"), 200,
         {{"ok", true}, {"repos", json::array({{{"name", "shop"}, {"path", repo.string()}, {"test", "make test"}, {"notes", ""}}})}});

  auto not_json = server.post("/api/repos", "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_THAT(not_json.json()["error"].get<std::string>(), StartsWith("repo: "));
  expect(server.post("/api/repos", R"({"name":"x"})"), 400, err("repo: missing field `path`"));
  expect(server.post("/api/repos", R"({"name":"x","path":"/tmp","test":3})"), 400, err("repo: field `test` must be text"));
  auto missing_folder = server.post("/api/repos", json{{"name", "gone"}, {"path", (work.path() / "gone").string()}}.dump());
  EXPECT_EQ(missing_folder.status, 400);
  EXPECT_THAT(missing_folder.json()["error"].get<std::string>(), HasSubstr("is not a folder on this Mac"));

  expect(server.del("/api/repos/shop"), 200, {{"ok", true}});
  expect(server.del("/api/repos/shop"), 404, err("no such repo"));
  expect(server.get("/api/repos"), 200, {{"ok", true}, {"repos", json::array()}});

  auto coders = server.get("/api/coders");
  EXPECT_EQ(coders.status, 200);
  for (const char* key : {"coders", "picked", "record", "repos", "setting"}) EXPECT_TRUE(coders.json().contains(key)) << key;
  EXPECT_EQ(coders.json()["ok"], true);
}

TEST_F(Api, UnknownPluginRoutesAndSignOut) {
  // The plugin routes are tested with real plugin servers in tests/plugins.
  expect(server.get("/api/plugins/jira/other"), 404, err("no such plugin route"));
  expect(server.del("/api/plugins/jira"), 404, err("no such plugin"));

  auto callback = server.get("/auth/callback?code=abc&state=xyz");
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(callback.body, HasSubstr("<title>Sign-in failed</title>"));
  EXPECT_THAT(callback.body, HasSubstr("no sign-in in progress. Start again from Settings."));

  // Signing out removes a stored sign-in.
  put(server.home() / "auth" / "chatgpt.json",
      R"({"access_token":"a","refresh_token":"r","expires_at":4000000000,"client_id":"c","email":null,"id_token":null})");
  EXPECT_EQ(server.get("/api/status").json()["keys"]["chatgpt"], true);
  expect(server.post("/api/auth/chatgpt/logout"), 200, {{"ok", true}});
  EXPECT_FALSE(fs::exists(server.home() / "auth" / "chatgpt.json"));
  expect(server.post("/api/auth/chatgpt/logout"), 200, {{"ok", true}});
}

TEST_F(Api, MemoryRoutes) {
  fs::path dir = server.home() / "memory";
  put(dir / "memories.json",
      R"([{"id":"m_aaaaaaaaaa","kind":"fact","text":"Likes tea","confidence":0.5,"source_session":null,"created_at":"t","last_used":null,"uses":0}])");
  put(dir / "journal.json",
      R"([{"id":"j_bbbbbbbbbb","session":"s_1","title":"T","at":"1","mode":"browse","gist":"g","report":null}])");
  auto view = server.get("/api/memory").json();
  EXPECT_EQ(view["memories"][0]["text"], "Likes tea");
  EXPECT_EQ(view["dir"], dir.string());

  expect(server.del("/api/memory/m-aaaa"), 400, err("bad memory id"));
  expect(server.del("/api/memory/" + std::string(41, 'a')), 400, err("bad memory id"));
  expect(server.del("/api/memory/m_missing"), 404, err("no such memory"));
  expect(server.del("/api/memory/m_aaaaaaaaaa"), 200, {{"ok", true}});
  expect(server.del("/api/memory/j_bbbbbbbbbb"), 200, {{"ok", true}});
  view = server.get("/api/memory").json();
  EXPECT_EQ(view["memories"], json::array());
  EXPECT_EQ(view["journal"], json::array());

  put(dir / "memories.json",
      R"([{"id":"m_c","kind":"fact","text":"x","confidence":0.5,"source_session":null,"created_at":"t","last_used":null,"uses":0}])");
  expect(server.del("/api/memory"), 200, {{"ok", true}});
  EXPECT_EQ(server.get("/api/memory").json()["memories"], json::array());
}

TEST_F(Api, SettingsRoundTripAndStatus) {
  auto before = server.get("/api/status").json();
  EXPECT_EQ(before["xai"], false);
  EXPECT_EQ(before["cua"], false);
  EXPECT_EQ(before["node"], true);

  auto saved = server.post("/api/settings", R"({"ANTHROPIC_API_KEY":"sk-ant-test","ANTHROPIC_MODEL":"claude-test","VELMOR_SESSION_MAX_STEPS":"12"})");
  expect(saved, 200, {{"ok", true}, {"path", (server.home() / ".env").string()}, {"xai", true}, {"quv", false}, {"llm", false}});
  struct stat st{};
  ASSERT_EQ(::stat((server.home() / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::read_file(server.home() / ".env").value_or(""),
            "ANTHROPIC_API_KEY=sk-ant-test\nANTHROPIC_MODEL=claude-test\nVELMOR_SESSION_MAX_STEPS=12\n");

  // The next request sees the new settings at once; the key never shows.
  auto after = server.get("/api/status");
  EXPECT_EQ(after.json()["xai"], true);
  EXPECT_EQ(after.json()["model"], "anthropic");
  EXPECT_EQ(after.json()["model_name"], "claude-test");
  EXPECT_EQ(after.json()["values"]["VELMOR_SESSION_MAX_STEPS"], "12");
  EXPECT_EQ(after.body.find("sk-ant-test"), std::string::npos);

  expect(server.post("/api/settings", "x"), 400, err("body must be JSON"));
  expect(server.post("/api/settings", "[1]"), 400, err("body must be an object of KEY: value"));
  expect(server.post("/api/settings", R"({"HOME":"/"})"), 400, err("setting HOME is not allowed"));

  // Removing the key turns the model light off again.
  expect(server.post("/api/settings", R"({"ANTHROPIC_API_KEY":""})"), 200,
         {{"ok", true}, {"path", (server.home() / ".env").string()}, {"xai", false}, {"quv", false}, {"llm", false}});
  EXPECT_EQ(server.get("/api/status").json()["model"], nullptr);
}

TEST_F(Api, HealthStatsSetupAndUnknown) {
  expect(server.get("/api/health"), 200, {{"ok", true}, {"service", "velmor"}});
  auto stats = server.get("/api/stats").json();
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["sessions"], 0);
  EXPECT_TRUE(stats["repeat"].is_object());
  for (const char* key : {"actions", "chats", "cost_usd", "input_tokens", "jobs", "split"})
    EXPECT_TRUE(stats.contains(key)) << key;

  auto setup = server.post("/api/setup/browser");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.json()["ok"], true);
  EXPECT_TRUE(setup.json()["state"].is_string());
  std::string state;
  for (int i = 0; i < 100 && state != "done"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = server.get("/api/status").json()["browser_install"];
  }
  EXPECT_EQ(state, "done");
  EXPECT_THAT(bin.calls(), HasSubstr("npx --yes playwright@"));

  expect(server.get("/api/nothing"), 404, err("not found"));
  expect(server.get("/nothing.js"), 404, err("not found"));
  expect(server.get("/index.html"), 404, err("not found"));
  expect(server.post("/"), 404, err("not found"));
}

TEST_F(Api, PageCarriesTheToken) {
  for (const std::string path : {"/", "/desktop", "/?x=1"}) {
    SCOPED_TRACE(path);
    auto page = server.get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    std::string meta = "<head><meta name=\"velmor-token\" content=\"" + server.token() + "\">";
    EXPECT_THAT(page.body, HasSubstr(meta));
    EXPECT_EQ(page.body.find("velmor-token"), page.body.rfind("velmor-token")) << "exactly one token element";
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
              "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'none'");
  }
  // Only the page carries the policy; the files and answers it loads do not need one.
  EXPECT_EQ(server.get("/app.css").header("Content-Security-Policy"), std::nullopt);
  EXPECT_EQ(server.get("/api/sessions").header("Content-Security-Policy"), std::nullopt);
  // The page's animation player is the light build, which evaluates no strings.
  auto lottie = server.get("/lottie_light.min.js");
  if (lottie.status != 404) {
    EXPECT_EQ(lottie.body.find("eval("), std::string::npos);
  }
  EXPECT_EQ(server.get("/lottie.min.js").status, 404);
}

// Every script the page names and every module those import, followed from
// the page itself, is served as JavaScript; nothing is inline.
TEST_F(Api, PageScriptsAndTheirModulesAreServed) {
  auto page = server.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "an inline script";
  EXPECT_EQ(page.body.find("<style"), std::string::npos) << "an inline style sheet";
  EXPECT_EQ(page.body.find(" style=\""), std::string::npos) << "an inline style";

  std::vector<std::string> todo;
  std::regex src(R"re(<script[^>]*\ssrc="([^"]+)")re");
  for (std::sregex_iterator m(page.body.begin(), page.body.end(), src), end; m != end; ++m) todo.push_back((*m)[1]);
  ASSERT_EQ(todo, (std::vector<std::string>{"/motion.min.js", "/lottie_light.min.js", "/js/app.js"}));
  // The two animation libraries come from npm; a checkout without them
  // answers 404 there and the page still works.
  for (const std::string library : {"/motion.min.js", "/lottie_light.min.js"}) {
    auto file = server.get(library);
    if (file.status != 404) {
      EXPECT_EQ(file.header("Content-Type"), "text/javascript; charset=utf-8") << library;
    }
  }
  todo.erase(todo.begin(), todo.begin() + 2);

  std::set<std::string> seen;
  std::regex import(R"re(\bfrom '\./([a-z_]+\.js)')re");
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (!seen.insert(path).second) continue;
    SCOPED_TRACE(path);
    auto module = server.get(path);
    ASSERT_EQ(module.status, 200);
    EXPECT_EQ(module.header("Content-Type"), "text/javascript; charset=utf-8");
    for (std::sregex_iterator m(module.body.begin(), module.body.end(), import), end; m != end; ++m)
      todo.push_back("/js/" + (*m)[1].str());
  }
  EXPECT_GE(seen.size(), 10u) << "the page's modules";
}

TEST_F(Api, FontsAreServedWhenCompiledIn) {
  // The fonts come from npm; without them their paths are simply missing.
  auto font = http_exchange(server.port(), "GET /fonts/Geist-Variable.woff2?v=1 HTTP/1.1\r\n\r\n");
  if (font.status == 404) GTEST_SKIP() << "the Geist fonts are not installed in web/node_modules";
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.header("Content-Type"), "font/woff2");
  EXPECT_EQ(font.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
  EXPECT_EQ(std::to_string(font.body.size()), font.header("Content-Length"));
}

}  // namespace
}  // namespace velmor::ui
