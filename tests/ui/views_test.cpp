// The status, settings and memory views, built in process against a home
// of their own, a desktop helper on loopback and a stand-in npx on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/files.h"
#include "mind/records.h"
#include "model/chatgpt_auth.h"
#include "support/env_guard.h"
#include "tools/bridge.h"
#include "support/temp_dir.h"
#include "ui/views.h"

namespace velmor::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A desktop helper on loopback whose /status answers with `status`.
class FakeDesktop {
 public:
  explicit FakeDesktop(int status) {
    server_.Get("/status", [this, status](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = status;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeDesktop() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
};

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMOR_HOME", home_.path().string());
    env_.set("HOME", (scratch_.path() / "user").string());
    env_.unset("PLAYWRIGHT_BROWSERS_PATH");
    // A stand-in npx that answers like Node's.
    put(scratch_.path() / "bin" / "npx", "#!/bin/sh\necho 10.9.0\nexit ${NPX_STATUS:-0}\n");
    ::chmod((scratch_.path() / "bin" / "npx").c_str(), 0755);
    env_.set("PATH", (scratch_.path() / "bin").string() + ":/usr/bin:/bin");
    // Nothing listens on port 9 of loopback.
    env_.set("CUA_URL", "http://127.0.0.1:9");
  }

  json status() {
    auto config = Config::from_env();
    EXPECT_TRUE(config);
    return status_json(*config);
  }

  velmor::testing::CleanEnv env_;
  velmor::testing::TempDir home_;
  velmor::testing::TempDir scratch_;
};

TEST_F(Views, StatusWithNothingConfigured) {
  auto s = status();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"browser_install", "browser_ready", "chrome", "cua", "cua_url",
                                            "ext_path", "home", "keys", "llm", "model", "model_name",
                                            "node", "ok", "provider_setting", "qdrant", "quv", "values",
                                            "xai", "xai_model"}));
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["qdrant"], true);
  EXPECT_TRUE(fs::is_directory(home_.path() / "memory"));
  EXPECT_EQ(s["cua"], false);
  EXPECT_EQ(s["cua_url"], "http://127.0.0.1:9");
  EXPECT_EQ(s["node"], true);
  EXPECT_EQ(s["xai"], false);
  EXPECT_EQ(s["model"], nullptr);
  EXPECT_EQ(s["model_name"], nullptr);
  EXPECT_EQ(s["provider_setting"], "auto");
  EXPECT_EQ(s["browser_ready"], false);
  std::string code = s["chrome"].value("pairing_code", "");
  EXPECT_EQ(s["chrome"], json({{"connected", false}, {"pairing_code", code}, {"queue", 0}, {"version", ""}}));
  EXPECT_EQ(code, tools::Bridge::global().state().pairing_code);
  EXPECT_EQ(code.size(), 6u) << code;
  EXPECT_EQ(s["keys"], json({{"anthropic", false}, {"chatgpt", false}, {"chatgpt_email", nullptr},
                             {"compatible", false}, {"openai", false}, {"xai", false}}));
  EXPECT_EQ(s["values"]["VELMOR_SESSION_MAX_STEPS"], "");
  EXPECT_EQ(s["values"]["LLM_API_URL"], "");
  EXPECT_EQ(s["values"]["XAI_MODEL"], "grok-4.7");
  EXPECT_EQ(s["values"].size(), 8u);
  EXPECT_EQ(s["quv"], false);
  EXPECT_EQ(s["llm"], false);
  EXPECT_EQ(s["home"], home_.path().string());
}

TEST_F(Views, StatusProbesTheDesktopHelper) {
  FakeDesktop up(200);
  env_.set("CUA_URL", up.url() + "//");
  auto s = status();
  EXPECT_EQ(s["cua"], true);
  EXPECT_EQ(s["cua_url"], up.url());
  EXPECT_EQ(up.hits(), 1);

  FakeDesktop failing(503);
  env_.set("CUA_URL", failing.url());
  EXPECT_EQ(status()["cua"], false);
}

TEST_F(Views, StatusNodeProbe) {
  env_.set("NPX_STATUS", "1");
  EXPECT_EQ(status()["node"], false);
  env_.set("PATH", "/nonexistent");
  EXPECT_EQ(status()["node"], false);
}

TEST_F(Views, StatusModelAndKeys) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool usable;
    json model;
    json model_name;
  };
  const std::vector<Case> cases = {
      {"only a compatible endpoint", {{"LLM_API_URL", "http://127.0.0.1:1/v1"}, {"LLM_MODEL", "local-x"}},
       false, "compatible", "local-x"},
      {"an OpenAI key", {{"OPENAI_API_KEY", "sk-openai-secret"}}, true, "openai", "gpt-5.5"},
      {"an OpenAI key of spaces", {{"OPENAI_API_KEY", "   "}}, false, nullptr, nullptr},
      {"an Anthropic key", {{"ANTHROPIC_API_KEY", "sk-ant-secret"}}, true, "anthropic", "claude-sonnet-5-5"},
      {"an xAI key", {{"XAI_API_KEY", "xai-secret"}, {"XAI_MODEL", "grok-test"}}, true, "xai", "grok-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::EnvGuard local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    auto s = status();
    EXPECT_EQ(s["xai"], c.usable);
    EXPECT_EQ(s["model"], c.model);
    EXPECT_EQ(s["model_name"], c.model_name);
    EXPECT_EQ(s["keys"]["compatible"], c.env.contains("LLM_API_URL"));
    EXPECT_EQ(s["llm"], c.env.contains("LLM_API_URL"));
    EXPECT_EQ(s["keys"]["openai"], c.name == "an OpenAI key");
    // No secret value ever appears.
    for (const auto& [k, v] : c.env) {
      if (k.ends_with("_KEY") && v.find_first_not_of(' ') != std::string::npos) {
        EXPECT_EQ(s.dump().find(v + "\""), std::string::npos);
      }
    }
  }
}

TEST_F(Views, StatusWithAChatGptSignIn) {
  model::ChatGptAuth auth{"access", "refresh", 4'000'000'000, "client_1", "me@example.com", std::nullopt};
  ASSERT_TRUE(auth.save());
  env_.set("VELMOR_SESSION_MAX_STEPS", "12");
  auto s = status();
  EXPECT_EQ(s["xai"], true);
  EXPECT_EQ(s["model"], "chatgpt");
  EXPECT_EQ(s["model_name"], "gpt-5.5");
  EXPECT_EQ(s["keys"]["chatgpt"], true);
  EXPECT_EQ(s["keys"]["chatgpt_email"], "me@example.com");
  EXPECT_EQ(s["values"]["VELMOR_SESSION_MAX_STEPS"], "12");
  EXPECT_EQ(s.dump().find("access\""), std::string::npos);
}

TEST_F(Views, BrowserEngineFolders) {
  fs::path user = scratch_.path() / "user";
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::optional<std::string> browsers_path;
    bool ready;
  };
  fs::path custom = scratch_.path() / "custom";
  const std::vector<Case> cases = {
      {"nothing installed", [] {}, std::nullopt, false},
      {"only a regular file named chromium",
       [&] { put(user / ".cache" / "ms-playwright" / "chromium", "x"); }, std::nullopt, false},
      {"a revision folder under ~/.cache",
       [&] { fs::create_directories(user / ".cache" / "ms-playwright" / "chromium-1187"); },
       std::nullopt, true},
      {"a folder under Library/Caches",
       [&] { fs::create_directories(user / "Library" / "Caches" / "ms-playwright" / "chromium_headless_shell-1"); },
       std::nullopt, true},
      {"PLAYWRIGHT_BROWSERS_PATH names its own folder",
       [&] { fs::create_directories(custom / "chromium-9"); }, custom.string(), true},
      {"PLAYWRIGHT_BROWSERS_PATH of 0 is ignored",
       [&] { fs::create_directories(user / ".cache" / "ms-playwright" / "chromium-2"); }, "0", true},
      {"PLAYWRIGHT_BROWSERS_PATH of 0 with nothing under HOME", [] {}, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user);
    fs::remove_all(custom);
    fs::create_directories(user);
    c.lay_out();
    velmor::testing::EnvGuard local;
    if (c.browsers_path) local.set("PLAYWRIGHT_BROWSERS_PATH", *c.browsers_path);
    EXPECT_EQ(browser_engine_installed(), c.ready);
  }
}

TEST_F(Views, ExtensionFolderNeedsARegularManifest) {
  fs::path cwd = fs::current_path();
  fs::current_path(scratch_.path());
  fs::create_directories("extension/manifest.json");  // a folder, not a file
  auto none = extension_folder();
  put(scratch_.path() / "extension" / "x", "");
  fs::remove_all("extension/manifest.json");
  put(scratch_.path() / "extension" / "manifest.json", "{}");
  auto found = extension_folder();
  fs::current_path(cwd);
  // The source checkout has no extension folder of its own.
  EXPECT_FALSE(none.has_value());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, fs::path("extension"));
}

TEST_F(Views, SettingsRoundTrip) {
  auto saved = settings_json(R"({"OPENAI_API_KEY": " sk-new ", "XAI_MODEL": "grok-x", "CUA_URL": ""})");
  EXPECT_EQ(saved.status, 200);
  auto answer = json::parse(saved.body);
  EXPECT_EQ(answer, json({{"ok", true}, {"path", (home_.path() / ".env").string()}, {"xai", true},
                          {"quv", false}, {"llm", false}}));
  EXPECT_EQ(core::read_file(home_.path() / ".env").value_or(""), "OPENAI_API_KEY=sk-new\nXAI_MODEL=grok-x\n");
  struct stat st{};
  ASSERT_EQ(::stat((home_.path() / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = status();
  EXPECT_EQ(s["values"]["XAI_MODEL"], "grok-x");
  EXPECT_EQ(s["keys"]["openai"], true);

  struct Bad {
    std::string body;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{{"x", "body must be JSON"},
                                        {"[1]", "body must be an object of KEY: value"},
                                        {R"({"HOME": "/tmp"})", "setting HOME is not allowed"},
                                        {R"({"XAI_MODEL": "a\nb"})", "setting XAI_MODEL has a line break"}}) {
    SCOPED_TRACE(b.body);
    auto refused = settings_json(b.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), json({{"ok", false}, {"error", b.error}}));
  }
  EXPECT_EQ(core::read_file(home_.path() / ".env").value_or(""), "OPENAI_API_KEY=sk-new\nXAI_MODEL=grok-x\n");
}

TEST_F(Views, MemoryViewOrder) {
  fs::path dir = home_.path() / "memory";
  put(dir / "memories.json",
      R"([{"id":"m_2","kind":"fact","text":"B","confidence":0.5,"source_session":null,"created_at":"t","last_used":null,"uses":0},
          {"id":"m_1","kind":"profile","text":"A","confidence":0.9,"source_session":"s_1","created_at":"t","last_used":"u","uses":3}])");
  put(dir / "procedures.json",
      R"([{"id":"p_1","title":"T","when":"w","steps":["a"],"sites":[],"successes":1,"failures":0,"source_session":null,"created_at":"t","last_used":null,
           "runs":[{"at":"r1","steps":4,"usd":0.5,"session":null},{"at":"r2","steps":3,"usd":0.25,"session":"s_2"}],"demoted":false}])");
  put(dir / "journal.json",
      R"([{"id":"j_a","session":"s_1","title":"A","at":"1","mode":"browse","gist":"g","report":null},
          {"id":"j_b","session":"s_2","title":"B","at":"2","mode":"browse","gist":"g","report":"report-3.md"},
          {"id":"j_c","session":"s_3","title":"C","at":"3","mode":"code","gist":"g","report":null}])");
  auto m = memory_json();
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["dir"], dir.string());
  ASSERT_EQ(m["memories"].size(), 2u);
  EXPECT_EQ(m["memories"][0]["id"], "m_2");
  EXPECT_EQ(m["memories"][1], json({{"id", "m_1"}, {"kind", "profile"}, {"text", "A"}, {"confidence", 0.9},
                                    {"source_session", "s_1"}, {"created_at", "t"}, {"last_used", "u"},
                                    {"uses", 3}}));
  ASSERT_EQ(m["procedures"].size(), 1u);
  EXPECT_EQ(m["procedures"][0]["runs"][0]["usd"], 0.5);
  EXPECT_EQ(m["procedures"][0]["runs"][1]["usd"], 0.25);
  EXPECT_EQ(m["procedures"][0]["runs"][1]["session"], "s_2");
  std::vector<std::string> journal;
  for (const auto& e : m["journal"]) journal.push_back(e["id"]);
  EXPECT_EQ(journal, (std::vector<std::string>{"j_c", "j_b", "j_a"}));
  EXPECT_EQ(m["journal"][1]["report"], "report-3.md");

  put(dir / "memories.json", "not json");
  fs::remove(dir / "journal.json");
  auto broken = memory_json();
  EXPECT_EQ(broken["memories"], json::array());
  EXPECT_EQ(broken["journal"], json::array());
  EXPECT_EQ(broken["procedures"].size(), 1u);
}

}  // namespace
}  // namespace velmor::ui
