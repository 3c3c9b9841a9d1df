/*
 * Tests write_settings, which takes a JSON object of setting names to strings, merges it into the
 * .env file under VELMOR_HOME and applies the same change to the process environment. The merge
 * drops comments, blank and malformed lines, trims values, removes keys set to empty, writes keys
 * in ascending order and leaves the file readable by its owner only. A body that is not an object,
 * names a key outside the allowed set or holds a line break is refused whole, leaving both the
 * file and the environment as they were. Two processes writing at once must not lose each other's
 * keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config.h"
#include "core/files.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::core {
namespace {

class SettingsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMOR_HOME", (dir_ / "home").string());
    for (const char* k : {"XAI_MODEL", "XAI_API_KEY", "OPENAI_API_KEY", "CUA_URL"}) env_.keep(k);
  }
  std::filesystem::path env_file() const { return dir_ / "home" / ".env"; }
  std::string file() const { return read_file(env_file()).value_or("<missing>"); }

  velmor::testing::TempDir dir_;
  velmor::testing::CleanEnv env_;
};

TEST_F(SettingsWrite, AppendsInKeyOrderAndRemovesEmptiedKeys) {
  ASSERT_TRUE(write_file_atomic(env_file(), "# mine\nXAI_API_KEY=old\nCUA_URL = http://cua\n\njunk\n"));
  env_.set("XAI_API_KEY", "old");
  ASSERT_TRUE(
      write_settings(R"({"XAI_MODEL":"grok-4.7","XAI_API_KEY":"","OPENAI_API_KEY":" sk-1 "})"));
  EXPECT_EQ(file(), "CUA_URL=http://cua\nOPENAI_API_KEY=sk-1\nXAI_MODEL=grok-4.7\n");
  EXPECT_EQ(std::getenv("XAI_API_KEY"), nullptr);
  EXPECT_STREQ(std::getenv("XAI_MODEL"), "grok-4.7");
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-1");
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next load sees the new value.
  EXPECT_EQ(Config::from_env().value().xai_model, "grok-4.7");
}

TEST_F(SettingsWrite, NonStringMembersAreIgnored) {
  // A number or null is skipped rather than refused, even under HOME, which the next test refuses
  // when it is given as a string.
  ASSERT_TRUE(write_settings(R"({"XAI_MODEL":"m","HOME":3,"CUA_URL":null})"));
  EXPECT_EQ(file(), "XAI_MODEL=m\n");
}

TEST_F(SettingsWrite, RefusalsLeaveTheFileUnchanged) {
  ASSERT_TRUE(write_file_atomic(env_file(), "CUA_URL=http://keep\n"));
  // Key names are matched exactly, so lower-case xai_model is refused, and a carriage return
  // counts as a line break just as a newline does.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"not json", "config: body must be JSON"},
      {"[1,2]", "config: body must be an object of KEY: value"},
      {R"({"HOME":"/tmp"})", "config: setting HOME is not allowed"},
      {R"({"xai_model":"m"})", "config: setting xai_model is not allowed"},
      {R"({"XAI_MODEL":"a\nb"})", "config: setting XAI_MODEL has a line break"},
      {R"({"XAI_MODEL":"a\rb"})", "config: setting XAI_MODEL has a line break"},
  };
  for (const auto& c : cases) {
    auto r = write_settings(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(file(), "CUA_URL=http://keep\n") << c.body;
  }
}

TEST_F(SettingsWrite, ARefusedWriteChangesNothingInTheProcess) {
  // "CUA_URL" sorts before "HOME": it used to reach the environment although
  // the person was told nothing was saved.
  env_.set("CUA_URL", "http://old");
  // Every key must be checked before any is applied: applying them in sorted order would reach
  // CUA_URL before the refusal of HOME.
  auto r = write_settings(R"({"HOME":"x","CUA_URL":"http://new"})");
  ASSERT_FALSE(r);
  EXPECT_STREQ(std::getenv("CUA_URL"), "http://old");
  EXPECT_EQ(file(), "<missing>");

  // Emptying CUA_URL would unset it, but the line break in XAI_MODEL refuses the whole body, so
  // the variable keeps its old value.
  auto broken = write_settings(R"({"CUA_URL":"","XAI_MODEL":"a\nb"})");
  ASSERT_FALSE(broken);
  EXPECT_STREQ(std::getenv("CUA_URL"), "http://old");
}

TEST_F(SettingsWrite, TwoProcessesWritingAtOnceKeepBothSettings) {
  // Each child saves one key many times over; without a lock shared across
  // processes one read-modify-write drops the other's line.
  constexpr int kRounds = 25;
  std::vector<pid_t> children;
  for (const char* key : {"XAI_MODEL", "CUA_URL"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kRounds; ++i)
        if (!write_settings(std::string(R"({")") + key + R"(":"v)" + std::to_string(i) + R"("})"))
          ++bad;
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = file();
  // Each child's last round writes v24, so both lines are present only if no read-modify-write
  // overwrote the other child's line.
  EXPECT_NE(text.find("XAI_MODEL=v24\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CUA_URL=v24\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmor::core
