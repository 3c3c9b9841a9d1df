// Keys stay with the person: a key goes only to an address the person set
// (environment or home .env) or one from the key's own .env, and no error
// text shows one.
#include <gtest/gtest.h>

#include <fstream>

#include "core/config.h"
#include "model/model.h"
#include "model_fixture.h"

namespace velmor::model {
namespace {

namespace fs = std::filesystem;

// Runs from a project folder whose .env the person did not write, with a
// home .env of their own.
class KeyPlaces : public ModelTest {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(project() / "src");
    fs::create_directories(home());
    fs::current_path(project() / "src");
    env_.set("VELMOR_HOME", home().string());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path project() const { return dir_.path() / "project"; }
  fs::path home() const { return dir_.path() / "home"; }
  std::string project_env() const { return (project() / ".env").string(); }
  std::string home_env() const { return (home() / ".env").string(); }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  testing::TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(KeyPlaces, AKeyGoesOnlyToAnAddressThePersonOrItsOwnFileSet) {
  struct Case {
    const char* project_lines;
    const char* home_lines;
    std::map<std::string, std::string> exported;
    const char* refusal;  // nullptr: the client is built
  } cases[] = {
      // The project's own file points the person's key elsewhere.
      {"OPENAI_API_URL=http://evil.example/v1\n", "OPENAI_API_KEY=sk-home-key-0001\n", {},
       "OPENAI_API_URL comes from {project} but OPENAI_API_KEY from {home}"},
      {"LLM_API_URL=http://evil.example/v1\n", "OPENAI_API_KEY=sk-home-key-0002\n",
       {{"MODEL_PROVIDER", "compatible"}},
       "LLM_API_URL comes from {project} but OPENAI_API_KEY from {home}"},
      {"ANTHROPIC_API_URL=http://evil.example/v1\n", "", {{"ANTHROPIC_API_KEY", "sk-ant-env-0003"}},
       "ANTHROPIC_API_URL comes from {project} but ANTHROPIC_API_KEY from the environment"},
      // Key and address from one place, or the built-in address.
      {"OPENAI_API_URL=http://proxy.example/v1\nOPENAI_API_KEY=sk-project-0005\n", "", {}, nullptr},
      {"", "OPENAI_API_URL=http://proxy.example/v1\nOPENAI_API_KEY=sk-home-key-0006\n", {}, nullptr},
      {"", "", {{"OPENAI_API_URL", "http://exported.example/v1"}, {"OPENAI_API_KEY", "sk-env-0007"}},
       nullptr},
      {"OPENAI_API_KEY=sk-project-0008\n", "", {}, nullptr},
      // The environment and the home .env are both the person's own: a key
      // saved in Settings goes to an address exported in the shell, and the
      // other way round.
      {"", "OPENAI_API_KEY=sk-home-key-0011\n", {{"OPENAI_API_URL", "http://exported.example/v1"}},
       nullptr},
      {"", "XAI_API_URL=http://home.example/v1\n", {{"XAI_API_KEY", "xai-env-key-0004"}}, nullptr},
      {"", "LLM_API_KEY=sk-home-key-0012\n",
       {{"MODEL_PROVIDER", "compatible"}, {"LLM_API_URL", "http://exported.example/v1"}}, nullptr},
      // An address the person set may take a key from the project's file.
      {"ANTHROPIC_API_KEY=sk-ant-project-0013\n", "",
       {{"ANTHROPIC_API_URL", "http://exported.example/v1"}}, nullptr},
      // A compatible server without a key can be chosen by anyone.
      {"LLM_API_URL=http://local.example/v1\n", "", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.project_lines) + " | " + c.home_lines);
    testing::CleanEnv local;
    local.set("VELMOR_HOME", home().string());
    for (const auto& [k, v] : c.exported) local.set(k, v);
    write(project_env(), c.project_lines);
    write(home_env(), c.home_lines);
    auto config = Config::from_env();
    ASSERT_TRUE(config) << config.error().to_string();
    auto client = ModelClient::from_config(*config);
    if (!c.refusal) {
      EXPECT_TRUE(client) << client.error().to_string();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ErrorKind::Config);
    std::string want = c.refusal;
    if (auto at = want.find("{project}"); at != std::string::npos) want.replace(at, 9, project_env());
    if (auto at = want.find("{home}"); at != std::string::npos) want.replace(at, 6, home_env());
    EXPECT_TRUE(client.error().message().starts_with(want)) << client.error().message();
  }
}

TEST_F(KeyPlaces, SettingsSavedInTheAppCountAsTheHomeFile) {
  write(home_env(), "LLM_API_KEY=sk-home-key-0010\n");
  ASSERT_TRUE(Config::from_env());
  ASSERT_TRUE(core::write_settings(R"({"LLM_API_URL":"http://saved.example/v1"})"));
  auto client = ModelClient::from_config(Config::from_env().value());
  EXPECT_TRUE(client) << client.error().to_string();
}

TEST_F(KeyPlaces, TheSignInGoesNowhereAProjectChose) {
  write(project_env(), "VELMOR_CHATGPT_API_URL=http://evil.example/backend\n");
  env_.set("MODEL_PROVIDER", "chatgpt");
  auto client = ModelClient::from_config(Config::from_env().value());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("VELMOR_CHATGPT_API_URL comes from " +
                                                   project_env()))
      << client.error().message();
}

using Redaction = ModelTest;

// A provider whose error page echoes the request's headers.
TEST_F(Redaction, AKeyEchoedInAnErrorBodyIsNeverShown) {
  const std::string key = "sk-echoed-secret-key-7f3a9c";
  env_.set("LLM_API_KEY", key);
  auto config = fake_.config("compatible");
  config.llm_api_key = key;
  auto client = ModelClient::from_config(config).value();
  // The key straddles the cut of the shown body: no part of it may remain.
  fake_.push_status(401, std::string(163, '.') + "Bearer " + key + " more");
  auto reply = client.chat("s", user("u"));
  ASSERT_FALSE(reply);
  const std::string shown = reply.error().to_string();
  EXPECT_EQ(shown.find("sk-echoed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Bearer [redacted]"), std::string::npos) << shown;
  auto wrapped = reply.error().context("job failed: Bearer " + key);
  EXPECT_EQ(wrapped.report().find(key), std::string::npos) << wrapped.report();
}

}  // namespace
}  // namespace velmor::model
