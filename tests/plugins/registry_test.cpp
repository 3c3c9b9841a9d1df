// The registry against a scripted plugin server (fixtures/plugin_server.py)
// that records every line it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "plugins/plugins.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "tools/mcp_process_probe.h"

namespace velmor::plugins {
namespace {

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmor::testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The same scripted Python server as the app tests; flags in its environment change how it
// behaves.
fs::path server_script() { return fs::path(VELMOR_PLUGINS_FIXTURES) / "plugin_server.py"; }

// Lines of a file; a file not yet written gives none.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives "(no error)" for a success, so one string comparison checks both the outcome and the
// message.
std::string error_of(const auto& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

// Drives Plugins directly. Each scripted manifest gives the server a flag string and three files
// in this test's folder: what it received, its starts (one pid per line), and the pid of a helper
// child when the helper flag is set.
class Registry : public ::testing::Test {
 protected:
  // A manifest for the scripted server; it records what it receives and
  // each start in this test's folder.
  Manifest scripted(const std::string& name, const std::string& flags = "") {
    Manifest m;
    m.name = name;
    m.command = "python3";
    m.args = {server_script().string()};
    m.env = {{"PLUGIN_FLAGS", flags},
             {"PLUGIN_RECORD", (dir_ / (name + ".record")).string()},
             {"PLUGIN_STARTS", (dir_ / (name + ".starts")).string()},
             {"PLUGIN_HELPER_PID", (dir_ / (name + ".helper")).string()}};
    return m;
  }
  // An ASSERT inside a helper ends only this helper on failure, not the test.
  void add(const Manifest& m) { ASSERT_TRUE(plugins_.upsert(m)) << "upsert " << m.name; }
  std::vector<std::string> starts(const std::string& name) { return lines_of(dir_ / (name + ".starts")); }
  std::vector<json> received(const std::string& name) {
    std::vector<json> out;
    for (const auto& line : lines_of(dir_ / (name + ".record"))) out.push_back(json::parse(line));
    return out;
  }
  // Asks the server for its own pid, process group and cwd through a tool call, which also starts
  // the server if needed. Gives an empty json on failure.
  json whoami(const std::string& plugin) {
    auto text = plugins_.call(plugin + ".whoami", json::object());
    EXPECT_TRUE(text) << error_of(text);
    return text ? json::parse(*text) : json();
  }
  // The status entry for one plugin, or null when no entry has that name.
  json plugin_status(const std::string& name) {
    json status = plugins_.status();
    for (const auto& p : status["plugins"])
      if (p["name"] == name) return p;
    return nullptr;
  }

  TempDir dir_;
  // Patient enough for a loaded machine; the silence test has its own.
  Plugins plugins_{dir_ / "plugins.json", std::chrono::seconds(20)};
};

// Saving leaves the server stopped. The first call starts it and sends four messages in order:
// initialize with client name velmor, notifications/initialized, tools/list with empty params, and
// then tools/call with the bare tool name.
TEST_F(Registry, StartsLazilyAndSendsHandshakeListAndCallInOrder) {
  add(scripted("fix"));
  EXPECT_TRUE(starts("fix").empty());
  EXPECT_FALSE(plugin_status("fix")["running"].get<bool>());

  auto text = plugins_.call("fix.echo", {{"text", "hi there"}});
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_EQ(*text, "hi there");

  auto got = received("fix");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "velmor");
  EXPECT_EQ(got[1]["method"], "notifications/initialized");
  EXPECT_EQ(got[2]["method"], "tools/list");
  EXPECT_EQ(got[2]["params"], json::object());
  EXPECT_EQ(got[3]["method"], "tools/call");
  EXPECT_EQ(got[3]["params"], (json{{"name", "echo"}, {"arguments", {{"text", "hi there"}}}}));

  // The server keeps running: a second call starts nothing new.
  ASSERT_TRUE(plugins_.call("fix.echo", {{"text", "again"}}));
  // A second call adds one message to the record and no new start.
  EXPECT_EQ(starts("fix").size(), 1u);
  EXPECT_EQ(received("fix").size(), 5u);
}

// describe returns the description exactly as sent, with blank lines and spaces kept, and an
// absent schema as an empty object. job_tools and status show only its first_line.
TEST_F(Registry, DescribeIsWholeWhileStatusAndJobListShowTheFirstLine) {
  auto m = scripted("fix");
  m.irreversible = {"read_*"};
  add(m);
  auto described = plugins_.describe("fix.read_file");
  ASSERT_TRUE(described) << error_of(described);
  EXPECT_EQ(*described,
            (json{{"name", "fix.read_file"},
                  {"description", "\n   \n  Read a whole file.  \nGive `path`; the text comes back as is."},
                  {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}));
  auto bare = plugins_.describe("fix.sleep");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["input_schema"], json::object());

  auto tools = plugins_.job_tools();
  ASSERT_EQ(tools.size(), 11u);  // the nameless one is left out
  EXPECT_EQ(tools[0].full_name, "fix.read_file");
  EXPECT_EQ(tools[0].plugin, "fix");
  EXPECT_EQ(tools[0].tool, "read_file");
  EXPECT_EQ(tools[0].description, "Read a whole file.");
  EXPECT_TRUE(tools[0].irreversible);  // by the manifest's pattern
  // This description is longer than 110 characters, so it is cut to 110 and the ellipsis is added.
  EXPECT_EQ(tools[2].description, std::string(110, 'L') + "…");
  // With no pattern, write_file and sendEmail are marked by their words; list_issues and echo are
  // not.
  std::map<std::string, bool> marks;
  for (const auto& t : tools) marks[t.tool] = t.irreversible;
  EXPECT_TRUE(marks["write_file"]);
  EXPECT_TRUE(marks["sendEmail"]);
  EXPECT_FALSE(marks["list_issues"]);
  EXPECT_FALSE(marks["echo"]);

  // The describe and job_tools calls above started the server, so status shows it running with its
  // tools.
  auto shown = plugin_status("fix");
  EXPECT_TRUE(shown["running"].get<bool>());
  EXPECT_EQ(shown["tools"][0], (json{{"name", "read_file"}, {"description", "Read a whole file."},
                                     {"irreversible", true}}));
  EXPECT_EQ(shown["error"], nullptr);
}

// Each bad name is refused with its own message; the unknown-tool case is checked through describe
// only.
TEST_F(Registry, NamesPluginsAndToolsThatDoNotWork) {
  add(scripted("fix"));
  auto off = scripted("off");
  off.enabled = false;
  add(off);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fix", "computer: plugin tool names look like plugin.tool, not `fix`"},
      {"fix.", "computer: plugin tool names look like plugin.tool, not `fix.`"},
      {".read", "computer: plugin tool names look like plugin.tool, not `.read`"},
      {"nosuch.read_file", "computer: no plugin called nosuch"},
      {"off.echo", "computer: plugin off is turned off"},
      {"fix.nosuch", "computer: fix has no tool called nosuch"},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_EQ(error_of(plugins_.describe(name)), error) << name;
    if (!name.ends_with("nosuch")) {
      EXPECT_EQ(error_of(plugins_.call(name, json::object())), error) << name;
    }
  }
  // The server's own refusal comes through as the client words it, and the
  // server stays up.
  EXPECT_EQ(error_of(plugins_.call("fix.fail", json::object())), "computer: fail failed: it broke");
  // running() succeeds, so the tool's failure did not stop the server.
  EXPECT_TRUE(plugins_.running("fix"));
  // A turned-off plugin is never started and has no error recorded.
  EXPECT_TRUE(starts("off").empty());
  EXPECT_EQ(plugin_status("off")["error"], nullptr);
  // connect and running both refuse an unknown name.
  EXPECT_EQ(error_of(plugins_.connect("nosuch")), "computer: no plugin called nosuch");
  EXPECT_EQ(error_of(plugins_.running("nosuch")), "computer: plugin nosuch is not running");
}

// Any name that cannot be placed as plugin.tool in a known plugin counts as gated. plain.a.b is
// tool a.b of plain, which has no action word, so it is not gated.
TEST_F(Registry, GateFollowsTheManifestAndRefusesWhatItCannotPlace) {
  auto m = scripted("files");
  m.irreversible = {"read_*"};
  add(m);
  add(scripted("plain"));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"files", true},           {"files.", true},           {".read", true},
      {"nosuch.read_file", true}, {"plain.read_file", false}, {"plain.write_file", true},
      {"files.read_file", true}, {"plain.sendEmail", true},  {"plain.list_issues", false},
      {"plain.a.b", false},
  };
  for (const auto& [name, gated] : cases) EXPECT_EQ(plugins_.is_gated(name), gated) << name;
  // Nothing was started to answer.
  EXPECT_TRUE(starts("plain").empty());
  // A file that no longer parses makes every name gated, read_file included.
  std::ofstream(dir_ / "plugins.json") << "[oops";
  EXPECT_TRUE(plugins_.is_gated("plain.read_file"));
}

// job_tools starts what it can. gone and dies fail to start and add no tools, so every listed tool
// comes from fine, and each failure is kept as that plugin's status error.
TEST_F(Registry, AFailedStartIsShownUntilTheNextGoodOneAndSkippedInJobs) {
  auto missing = scripted("gone");
  missing.command = "no-such-plugin-program-here";
  add(missing);
  add(scripted("dies", "die-at-start"));
  add(scripted("fine"));

  auto tools = plugins_.job_tools();
  ASSERT_FALSE(tools.empty());
  for (const auto& t : tools) EXPECT_EQ(t.plugin, "fine");

  EXPECT_THAT(plugin_status("gone")["error"].get<std::string>(),
              StartsWith("computer: could not start plugin gone (`no-such-plugin-program-here`): "));
  // The server is gone before the handshake: the client sees it close, or
  // its first write fails.
  EXPECT_THAT(plugin_status("dies")["error"].get<std::string>(),
              AnyOf(StartsWith("computer: plugin dies closed (status="), StartsWith("computer: mcp write: ")));
  EXPECT_FALSE(plugin_status("dies")["running"].get<bool>());
  auto connect = plugins_.connect("gone");
  // connect reports the start failure again.
  EXPECT_THAT(error_of(connect), StartsWith("computer: could not start plugin gone"));

  add(scripted("dies"));  // saved again without the failing flag
  // Saving again clears the stored error before any start, and the fresh connect returns 11 tools
  // and records no new error.
  EXPECT_EQ(plugin_status("dies")["error"], nullptr);
  auto count = plugins_.connect("dies");
  ASSERT_TRUE(count) << error_of(count);
  EXPECT_EQ(*count, 11u);
  EXPECT_EQ(plugin_status("dies")["error"], nullptr);
}

// The crash tool ends the server during the call, so the call fails. The next call starts a second
// server with a new pid.
TEST_F(Registry, AServerThatDiesMidCallIsStartedAfreshByTheNextCall) {
  add(scripted("fix"));
  pid_t first = whoami("fix")["pid"].get<pid_t>();
  auto crashed = plugins_.call("fix.crash", json::object());
  // The status is read without waiting, so the exit may not be known yet.
  EXPECT_THAT(error_of(crashed), StartsWith("computer: plugin fix closed (status="));
  EXPECT_EQ(error_of(plugins_.running("fix")), "computer: plugin fix is not running");
  EXPECT_FALSE(plugin_status("fix")["running"].get<bool>());

  auto again = plugins_.call("fix.echo", {{"text", "back"}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, "back");
  ASSERT_EQ(starts("fix").size(), 2u);
  EXPECT_NE(whoami("fix")["pid"].get<pid_t>(), first);
}

// A server that ends between calls: the next call fails (its write finds
// the pipe closed, or the reader its end), and the one after that gets a
// fresh server rather than the same failure for good.
TEST_F(Registry, AServerThatEndedWhileIdleIsStartedAfresh) {
  add(scripted("fix"));
  pid_t first = whoami("fix")["pid"].get<pid_t>();
  // The quit tool answers first and then the server exits.
  auto bye = plugins_.call("fix.quit", json::object());
  ASSERT_TRUE(bye) << error_of(bye);
  ASSERT_TRUE(velmor::testing::wait_gone(first, std::chrono::seconds(5)));
  // This call finds the server gone and fails. The registry then counts it as not running, so the
  // next call makes the second start.
  auto failed = plugins_.call("fix.echo", {{"text", "anyone?"}});
  EXPECT_FALSE(failed);
  EXPECT_FALSE(plugins_.running("fix"));
  auto again = plugins_.call("fix.echo", {{"text", "back"}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, "back");
  EXPECT_EQ(starts("fix").size(), 2u);
}

TEST_F(Registry, ASlowCallHoldsOnlyItsOwnPluginAndStatusDoesNotWait) {
  add(scripted("slow"));
  add(scripted("quick"));
  // Both servers are started up front, so the timed part below includes no start.
  ASSERT_TRUE(plugins_.connect("slow"));
  ASSERT_TRUE(plugins_.connect("quick"));
  auto pending = std::async(std::launch::async, [&] {
    return plugins_.call("slow.sleep", {{"seconds", 3}});
  });
  // Wait until the server has the call in hand.
  auto until = Clock::now() + std::chrono::seconds(5);
  // Four records mean the three handshake messages plus the sleep call, so the call is in the
  // server's hands.
  while (received("slow").size() < 4 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(received("slow").size(), 4u);

  // status and the quick call must finish in under 2 s while the slow call sleeps for 3 s. The
  // busy plugin shows as running with an empty tool list instead of being waited on.
  auto started = Clock::now();
  auto busy = plugin_status("slow");
  auto quick = plugins_.call("quick.echo", {{"text", "fast"}});
  auto took = Clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_TRUE(busy["running"].get<bool>());
  EXPECT_EQ(busy["tools"], json::array());
  EXPECT_EQ(error_of(quick), "(no error)");

  auto slow = pending.get();
  ASSERT_TRUE(slow) << error_of(slow);
  EXPECT_EQ(*slow, "slept");
  // Once the slow call is done, status shows all 11 tools again.
  EXPECT_EQ(plugin_status("slow")["tools"].size(), 11u);
}

TEST_F(Registry, AServerThatStopsAnsweringIsStoppedAndRestarted) {
  // Short enough to wait out, long enough for a start on a loaded machine.
  Plugins impatient(dir_ / "plugins.json", std::chrono::seconds(5));
  add(scripted("fix"));
  auto before = impatient.call("fix.whoami", json::object());
  ASSERT_TRUE(before) << error_of(before);
  pid_t pid = json::parse(*before)["pid"].get<pid_t>();

  // The 30 s sleep outlasts the 5 s limit. The error names the request and the limit, the server
  // process is ended, and the next call starts it again.
  auto late = impatient.call("fix.sleep", {{"seconds", 30}});
  EXPECT_EQ(error_of(late), "computer: plugin fix: no reply to tools/call within 5s");
  EXPECT_TRUE(velmor::testing::wait_gone(pid, std::chrono::seconds(5)));
  EXPECT_FALSE(impatient.running("fix"));
  auto after = impatient.call("fix.echo", {{"text", "fresh"}});
  ASSERT_TRUE(after) << error_of(after);
  EXPECT_EQ(starts("fix").size(), 2u);
}

TEST_F(Registry, FramingNoiseOnStandardOutputIsTolerated) {
  // With the noise flag the server mixes other lines into its standard output; describe and call
  // still get their answers.
  add(scripted("noisy", "noise"));
  auto described = plugins_.describe("noisy.echo");
  ASSERT_TRUE(described) << error_of(described);
  auto text = plugins_.call("noisy.echo", {{"text", "through the noise"}});
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_EQ(*text, "through the noise");
}

TEST_F(Registry, AServerWithoutAToolListOffersNoTools) {
  // The no-tools flag makes the server list no tools, so connect reports 0 and job_tools offers
  // nothing.
  add(scripted("empty", "no-tools"));
  auto count = plugins_.connect("empty");
  ASSERT_TRUE(count) << error_of(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(plugins_.job_tools().empty());
}

TEST_F(Registry, ServersGetNoneOfVelmorsKeysButTheManifestsOwn) {
  // EnvGuard restores the process environment when the test ends. Every value set here shares the
  // velmor-secret- prefix, so one substring check covers them all.
  velmor::testing::EnvGuard env;
  for (const char* name : {"XAI_API_KEY", "LLM_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                           "QUV_API_KEY", "QDRANT_API_KEY", "VELMOR_PAIRING_CODE", "VELMOR_UI_TOKEN"})
    env.set(name, std::string("velmor-secret-") + name);
  // Other credentials of the person's shell, and anything else that is not
  // on the allow-list, stay behind too.
  env.set("GITHUB_TOKEN", "velmor-secret-github");
  env.set("AWS_SECRET_ACCESS_KEY", "velmor-secret-aws");
  env.set("SOME_PROJECT_SETTING", "velmor-secret-setting");
  env.set("npm_config__authToken", "velmor-secret-npm");
  // A key the manifest sets itself passes through, even under a name velmor keeps back. The server
  // also gets the two update-notifier settings and PATH.
  auto m = scripted("envy");
  m.env["ANTHROPIC_API_KEY"] = "the-plugins-own";
  m.env["PLUGIN_SETTING"] = "on";
  add(m);
  auto text = plugins_.call("envy.environment", json::object());
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_THAT(*text, Not(HasSubstr("velmor-secret-")));
  auto seen = json::parse(*text);
  EXPECT_EQ(seen["ANTHROPIC_API_KEY"], "the-plugins-own");
  EXPECT_EQ(seen["PLUGIN_SETTING"], "on");
  EXPECT_EQ(seen["NPM_CONFIG_UPDATE_NOTIFIER"], "false");
  EXPECT_EQ(seen["NO_UPDATE_NOTIFIER"], "1");
  EXPECT_TRUE(seen.contains("PATH"));
}

// status shows the file path and, for each plugin, the env names sorted and without values, plus
// the description, cwd, command and enabled.
TEST_F(Registry, StatusNamesVariablesButNeverTheirValues) {
  auto m = scripted("envy");
  m.env["API_TOKEN"] = "do-not-show-me";
  m.description = "Issues";
  m.cwd = dir_.path().string();
  add(m);
  ASSERT_TRUE(plugins_.connect("envy"));
  auto status = plugins_.status();
  EXPECT_EQ(status["path"], (dir_ / "plugins.json").string());
  EXPECT_THAT(status.dump(), Not(HasSubstr("do-not-show-me")));
  auto shown = plugin_status("envy");
  EXPECT_EQ(shown["env"], (json{"API_TOKEN", "PLUGIN_FLAGS", "PLUGIN_HELPER_PID", "PLUGIN_RECORD", "PLUGIN_STARTS"}));
  EXPECT_EQ(shown["description"], "Issues");
  EXPECT_EQ(shown["cwd"], dir_.path().string());
  EXPECT_EQ(shown["command"], "python3");
  EXPECT_EQ(shown["enabled"], true);
  // The server runs in that cwd and reports it in canonical form, so the expected path is made
  // canonical too.
  EXPECT_EQ(whoami("envy")["cwd"], fs::canonical(dir_.path()).string());
}

// A saved or removed plugin's server goes with everything it started.
TEST_F(Registry, SaveAndRemoveStopTheServersWholeProcessGroup) {
  // With the helper flag the server starts a child and writes its pid. The server leads its own
  // process group, so ending the group ends the child too. Each round's whoami makes one start,
  // two in all.
  for (std::string how : {"save", "remove"}) {
    SCOPED_TRACE(how);
    add(scripted("grp", "helper"));
    auto who = whoami("grp");
    pid_t pid = who["pid"].get<pid_t>();
    EXPECT_EQ(who["pgid"].get<pid_t>(), pid);  // a group of its own
    auto helpers = lines_of(dir_ / "grp.helper");
    ASSERT_FALSE(helpers.empty());
    pid_t helper = std::stoi(helpers.back());
    ASSERT_TRUE(velmor::testing::process_alive(helper));

    // Saving the same manifest again stops the running server, just as removing it does.
    if (how == "save") {
      add(scripted("grp", "helper"));
    } else {
      auto removed = plugins_.remove("grp");
      ASSERT_TRUE(removed && *removed);
    }
    // Both the server and its helper must be gone within 5 s.
    EXPECT_TRUE(velmor::testing::wait_gone(pid, std::chrono::seconds(5)));
    EXPECT_TRUE(velmor::testing::wait_gone(helper, std::chrono::seconds(5)));
    EXPECT_FALSE(plugins_.running("grp"));
  }
  // After the save, the next use started the server with the new settings.
  EXPECT_EQ(starts("grp").size(), 2u);
}

// Many job threads and the app at once: every call is answered by its own
// plugin and nothing is lost or started twice over.
TEST_F(Registry, ConcurrentCallersShareRunningServers) {
  // Eight threads share one Plugins and alternate plugins: odd i uses a, even i uses b. Each makes
  // five echo calls with its own word and checks that the answer is that word, with status and
  // is_gated called in between.
  add(scripted("a"));
  add(scripted("b"));
  // Eight servers may start at once on a loaded machine: more patience
  // than the other tests need.
  Plugins shared(dir_ / "plugins.json", std::chrono::seconds(60));
  // A separate Plugins on the same file, with a 60 s limit.
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&shared, i] {
      std::string plugin = i % 2 ? "a" : "b";
      std::string word = "w" + std::to_string(i);
      for (int k = 0; k < 5; ++k) {
        auto text = shared.call(plugin + ".echo", {{"text", word}});
        // The first failure or wrong answer becomes the thread's result, which the EXPECT below
        // shows.
        if (!text) return error_of(text);
        if (*text != word) return "answered " + *text;
        (void)shared.status();
        (void)shared.is_gated(plugin + ".echo");
      }
      return std::string("ok");
    }));
  for (auto& c : callers) EXPECT_EQ(c.get(), "ok");
  // Threads may start the same plugin at once; the later one wins and the
  // others are stopped: at most one start per thread, one left running.
  EXPECT_GE(starts("a").size(), 1u);
  // Four threads use a, and each starts it at most once, so a can have at most four starts.
  EXPECT_LE(starts("a").size(), 4u);
  EXPECT_TRUE(shared.running("a"));
}

}  // namespace
}  // namespace velmor::plugins
