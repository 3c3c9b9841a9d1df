/*
 * Exercises Config::from_env, which builds the settings from the process environment plus .env
 * files, validates them and records where each address and key came from. The ConfigTest fixture
 * gives each test a fresh temporary tree, a working directory two levels down inside it, and a
 * home that VELMOR_HOME points to, while CleanEnv clears setting variables so that defaults show.
 * Tests then set variables or write .env files and read back fields, error messages, the sources
 * map, or the variables the loader puts into the process environment.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::core {
namespace {

namespace fs = std::filesystem;
using velmor::testing::CleanEnv;
using velmor::testing::TempDir;

// Each test runs from an empty working directory of its own, with a home of
// its own and no setting variables.
class ConfigTest : public ::testing::Test {
 protected:
  // The working directory is work/deep, so an upward .env search passes deep, then work, then the
  // temporary root. Home lies beside work and is not created here.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "work" / "deep");
    fs::current_path(dir_ / "work" / "deep");
    env_.set("VELMOR_HOME", (dir_ / "home").string());
  }
  // Restores the old working directory first; env_ and dir_ are torn down only afterwards, when
  // the members are destroyed after TearDown.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Parent directories are created because home, and any directory other than work/deep, do not
  // exist yet.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  TempDir dir_;
  CleanEnv env_;
  fs::path old_cwd_;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  // With no variables and no .env files, every field takes its built-in default and both optional
  // keys stay empty.
  auto c = Config::from_env().value();
  EXPECT_EQ(c.qdrant_url, "http://127.0.0.1:6333");
  EXPECT_EQ(c.graph, "thinkweave");
  EXPECT_EQ(c.tenant, "default");
  EXPECT_EQ(c.quv_model, "quv-latest");
  EXPECT_EQ(c.llm_model, "local-heuristic");
  EXPECT_EQ(c.llm_timeout_secs, 60u);
  EXPECT_EQ(c.xai_model, "grok-4.7");
  EXPECT_EQ(c.cua_url, "http://127.0.0.1:8000");
  EXPECT_EQ(c.model_provider, "auto");
  EXPECT_EQ(c.openai_model, "gpt-5.5");
  EXPECT_EQ(c.anthropic_model, "claude-sonnet-5-5");
  EXPECT_EQ(c.chatgpt_model, "gpt-5.5");
  // The client id is checked only for shape: twenty characters, each a lowercase letter or an
  // underscore.
  EXPECT_EQ(c.openai_client_id.size(), 20u);
  EXPECT_EQ(c.openai_client_id.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
  EXPECT_FALSE(c.llm_api_key);
  EXPECT_FALSE(c.openai_api_key);
}

// A blank or whitespace-only value for these settings is rejected with a Config-kind error that
// names the variable, rather than falling back to a default.
TEST_F(ConfigTest, ValidationFailures) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"QDRANT_URL", "   ", "config: QDRANT_URL is empty"},
      {"QDRANT_URL", "", "config: QDRANT_URL is empty"},
      {"VELMOR_GRAPH", "", "config: VELMOR_GRAPH is empty"},
  };
  for (const auto& c : cases) {
    // A fresh EnvGuard on each pass undoes the variable before the next case, so only one bad
    // setting is present at a time.
    velmor::testing::EnvGuard local;
    local.set(c.name, c.value);
    auto config = Config::from_env();
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().to_string(), c.error);
    EXPECT_EQ(config.error().kind(), ErrorKind::Config);
  }
}

// These fields are taken verbatim: surrounding spaces are not trimmed, and a tenant made only of a
// space is accepted.
TEST_F(ConfigTest, AsIsFieldsKeepTheirSpaces) {
  env_.set("QDRANT_URL", " http://q:1 ");
  env_.set("VELMOR_GRAPH", " g ");
  env_.set("VELMOR_TENANT", " ");
  auto c = Config::from_env().value();
  EXPECT_EQ(c.qdrant_url, " http://q:1 ");
  EXPECT_EQ(c.graph, " g ");
  EXPECT_EQ(c.tenant, " ");
}

// Lookups through a list of names skip values that are blank after trimming and trim the one they
// take. The compatible key and model fall back to the provider names, and for llm_api_url
// OPENAI_BASE_URL ranks above LLM_API_BASE.
TEST_F(ConfigTest, FirstNonemptySkipsBlankValuesAndTrims) {
  env_.set("LLM_API_KEY", " \t ");
  env_.set("OPENAI_API_KEY", "  sk-openai  ");
  env_.set("LLM_MODEL", "");
  env_.set("OPENAI_MODEL", "gpt-x");
  auto c = Config::from_env().value();
  EXPECT_EQ(c.llm_api_key, "sk-openai");
  EXPECT_EQ(c.openai_api_key, "sk-openai");
  EXPECT_EQ(c.llm_model, "gpt-x");
  EXPECT_EQ(c.openai_model, "gpt-x");
  env_.set("LLM_API_BASE", "http://base");
  EXPECT_EQ(Config::from_env().value().llm_api_url, "http://base");
  env_.set("OPENAI_BASE_URL", "http://openai-base");
  EXPECT_EQ(Config::from_env().value().llm_api_url, "http://openai-base");
}

// A value that is not valid UTF-8 counts as absent, so the next name is tried; when no name is set
// at all, the result is nullopt.
TEST_F(ConfigTest, FirstNonemptyIgnoresInvalidUtf8) {
  env_.set("LLM_API_KEY", "bad\xFF");
  env_.set("OPENAI_API_KEY", "good");
  EXPECT_EQ(first_nonempty({"LLM_API_KEY", "OPENAI_API_KEY"}), "good");
  EXPECT_EQ(first_nonempty({"VELMOR_TEST_NEVER_SET"}), std::nullopt);
}

// LLM_TIMEOUT_SECS must be decimal digits, with an optional leading plus, that fit in 64 bits. Any
// other set value, including an empty one, falls back to 60 without consulting QUV_TIMEOUT_SECS,
// which is used only when the first is unset. For example, " 45" gives 60, "+45" gives 45, 2^64
// gives 60 and 2^64-1 is kept.
TEST_F(ConfigTest, TimeoutFallbacks) {
  struct Case {
    const char* llm;  // nullptr: unset
    const char* quv;
    std::uint64_t want;
  } cases[] = {
      {"abc", "30", 60}, {nullptr, "30", 30}, {"+45", nullptr, 45},  {"", "30", 60},
      {" 45", nullptr, 60}, {"18446744073709551616", nullptr, 60}, {nullptr, nullptr, 60},
      {"18446744073709551615", nullptr, 18446744073709551615ull}, {"-5", nullptr, 60},
  };
  for (const auto& c : cases) {
    velmor::testing::EnvGuard local;
    c.llm ? local.set("LLM_TIMEOUT_SECS", c.llm) : local.unset("LLM_TIMEOUT_SECS");
    c.quv ? local.set("QUV_TIMEOUT_SECS", c.quv) : local.unset("QUV_TIMEOUT_SECS");
    EXPECT_EQ(Config::from_env().value().llm_timeout_secs, c.want)
        << (c.llm ? c.llm : "unset") << " / " << (c.quv ? c.quv : "unset");
  }
}

// The provider is trimmed and lowercased before it is stored.
TEST_F(ConfigTest, ProviderIsLowerCased) {
  env_.set("MODEL_PROVIDER", " OpenAI ");
  EXPECT_EQ(Config::from_env().value().model_provider, "openai");
}

// XAI_MODEL is set in both files and the work one wins. CUA_URL appears only in home, so it still
// comes through. Quotes around a value are removed and comment lines are skipped. A variable
// already exported beats both files.
TEST_F(ConfigTest, DotenvPrecedenceEnvironmentThenWorkingDirectoryThenHome) {
  // The nearest .env upwards from the working directory is the one read.
  write(dir_ / "work" / ".env", "XAI_MODEL=from-work\nXAI_API_URL=\"http://work/v1\"\n");
  write(dir_ / "home" / ".env", "XAI_MODEL=from-home\nCUA_URL=http://home-cua\n# comment\n");
  env_.keep("XAI_MODEL");
  env_.keep("XAI_API_URL");
  env_.keep("CUA_URL");
  auto c = Config::from_env().value();
  EXPECT_EQ(c.xai_model, "from-work");
  EXPECT_EQ(c.xai_api_url, "http://work/v1");
  EXPECT_EQ(c.cua_url, "http://home-cua");

  env_.set("XAI_MODEL", "exported");
  EXPECT_EQ(Config::from_env().value().xai_model, "exported");
}

// Parsing stops at the first line that is not NAME=value. Settings before that line are set in the
// process environment, settings after it are not, and the load itself still succeeds.
TEST_F(ConfigTest, DotenvStopsAtTheFirstUnreadableLine) {
  write(dir_ / "work" / "deep" / ".env", "A_FIRST=1\nthis line is not a setting\nA_AFTER=2\n");
  env_.keep("A_FIRST");
  env_.keep("A_AFTER");
  ASSERT_TRUE(Config::from_env());
  EXPECT_STREQ(std::getenv("A_FIRST"), "1");
  EXPECT_EQ(std::getenv("A_AFTER"), nullptr);
}

// A leading UTF-8 byte order mark is skipped, so the first setting's name is still read correctly.
TEST_F(ConfigTest, AByteOrderMarkDoesNotHideTheFile) {
  write(dir_ / "home" / ".env", "\xEF\xBB\xBFXAI_MODEL=from-bom-file\nCUA_URL=http://bom-cua\n");
  auto c = Config::from_env().value();
  EXPECT_EQ(c.xai_model, "from-bom-file");
  EXPECT_EQ(c.cua_url, "http://bom-cua");
}

// A line break in a key or address would become a header of its own on
// every model request.
TEST_F(ConfigTest, ControlCharactersInKeysAndAddressesAreRefused) {
  // Each line holds an escape inside double quotes, which the .env reader turns into a real
  // control character. A tab is refused as well as CR and LF.
  struct Case {
    const char* name;
    const char* line;  // as written in {home}/.env
  } cases[] = {
      {"LLM_API_KEY", "LLM_API_KEY=\"sk-one\\r\\nX-Injected: yes\""},
      {"OPENAI_API_KEY", "OPENAI_API_KEY=\"sk-two\\nX-Injected: yes\""},
      {"ANTHROPIC_API_URL", "ANTHROPIC_API_URL=\"https://a.example/v1\\r\\nHost: b\""},
      {"XAI_API_KEY", "XAI_API_KEY=\"xai\\tkey\""},
      {"LLM_API_URL", "LLM_API_URL=\"http://c.example/\\nv1\""},
      {"QDRANT_API_KEY", "QDRANT_API_KEY=\"q\\rkey\""},
  };
  for (const auto& c : cases) {
    // A fresh CleanEnv for each case, plus a rewritten home file, keeps values from earlier cases
    // out; VELMOR_HOME has to be set again inside it.
    velmor::testing::CleanEnv local;
    local.set("VELMOR_HOME", (dir_ / "home").string());
    write(dir_ / "home" / ".env", std::string(c.line) + "\n");
    auto config = Config::from_env();
    ASSERT_FALSE(config) << c.line;
    EXPECT_EQ(config.error().to_string(), std::string("config: ") + c.name + " has a control character");
  }
  // In the environment too; surrounding white space alone is trimmed away.
  fs::remove(dir_ / "home" / ".env");
  // Values from the environment get the same check after trimming: an inner CR LF is refused,
  // while a trailing newline is simply trimmed off.
  env_.set("OPENAI_API_KEY", "sk-env\r\nX: y");
  EXPECT_FALSE(Config::from_env());
  env_.set("OPENAI_API_KEY", "  sk-env-fine\n");
  EXPECT_EQ(Config::from_env().value().openai_api_key, "sk-env-fine");
}

// sources maps a field name to the variable that supplied it and to its place: the path of the
// .env file, or "the environment" for values exported beforehand. A field with no value has no
// entry.
TEST_F(ConfigTest, SourcesSayWhereEachAddressAndKeyCameFrom) {
  write(dir_ / "work" / ".env", "OPENAI_API_URL=http://project.example/v1\nLLM_API_BASE=http://b\n");
  write(dir_ / "home" / ".env", "OPENAI_API_KEY=sk-home-source-1\nXAI_API_KEY=xai-home-source-1\n");
  env_.set("XAI_API_URL", "http://exported.example/v1");
  auto c = Config::from_env().value();
  const std::string work = (dir_ / "work" / ".env").string();
  const std::string home = (dir_ / "home" / ".env").string();
  EXPECT_EQ(c.sources["openai_api_url"], (SettingSource{"OPENAI_API_URL", work}));
  EXPECT_EQ(c.sources["openai_api_key"], (SettingSource{"OPENAI_API_KEY", home}));
  // The compatible key falls back to OPENAI_API_KEY and says so.
  EXPECT_EQ(c.sources["llm_api_key"], (SettingSource{"OPENAI_API_KEY", home}));
  EXPECT_EQ(c.sources["llm_api_url"], (SettingSource{"LLM_API_BASE", work}));
  EXPECT_EQ(c.sources["xai_api_url"], (SettingSource{"XAI_API_URL", "the environment"}));
  EXPECT_FALSE(c.sources.contains("anthropic_api_url"));
  // A value changed after loading is no longer the file's.
  env_.set("OPENAI_API_KEY", "sk-changed-by-hand");
  // Here the exported value differs from the home file's value, and the environment is reported as
  // the place.
  EXPECT_EQ(Config::from_env().value().sources["openai_api_key"].place, "the environment");
}

// A VELMOR_HOME with non-blank content is used untrimmed. A blank one falls back to HOME followed
// by Library/Application Support/velmor, and with HOME unset as well the path is relative.
TEST_F(ConfigTest, HomeDirectory) {
  env_.set("VELMOR_HOME", "  /tmp/with spaces  ");
  EXPECT_EQ(Config::home_dir(), fs::path("  /tmp/with spaces  "));
  env_.set("VELMOR_HOME", "   ");
  env_.set("HOME", "/Users/pat");
  EXPECT_EQ(Config::home_dir(), fs::path("/Users/pat/Library/Application Support/velmor"));
  env_.unset("VELMOR_HOME");
  env_.unset("HOME");
  EXPECT_EQ(Config::home_dir(), fs::path("./Library/Application Support/velmor"));
}

}  // namespace
}  // namespace velmor::core
