// Plugins through the real binary: the app's plugin routes and jobs under
// `velmor ui`, and jobs under `velmor run`, with the scripted server and
// with real MCP servers from npm (tests/plugins/servers, pinned in its lock
// file and installed by scripts/install_deps.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "plugins/plugins.h"
#include "support/fake_provider.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"
#include "support/ui_server.h"
#include "tools/mcp_process_probe.h"

namespace velmor::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmor::testing::FakeProvider;
using velmor::testing::FakeRequest;
using velmor::testing::HttpAnswer;
using velmor::testing::TempDir;
using velmor::testing::UiServer;
using Clock = std::chrono::steady_clock;

// Path of the scripted Python server in the fixtures folder set at build time; it writes each
// message it receives and each start to the files named in its environment.
fs::path server_script() { return fs::path(VELMOR_PLUGINS_FIXTURES) / "plugin_server.py"; }
// Path of an npm package's executable link under node_modules/.bin in the servers folder;
// npm_servers_installed checks for these before the NpmPlugins tests run.
fs::path npm_bin(const std::string& name) {
  return fs::path(VELMOR_PLUGINS_SERVERS) / "node_modules" / ".bin" / name;
}

// The error body the app sends is ok false plus the message and nothing else. Comparing a whole
// answer to err(...) therefore also proves that no other field came with it.
json err(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Encodes one step as the JSON text the fake provider hands back to the job: the tool to use, its
// arguments and a thought. The thought is what a confirmation question quotes.
std::string act(const std::string& tool, json args, const std::string& thought = "next") {
  return json{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}}.dump();
}
// A final step: the done tool carries the answer the job replies with.
std::string done(const std::string& answer) {
  return json{{"tool", "done"}, {"answer", answer}, {"thought", "finished"}}.dump();
}
std::string call(const std::string& tool, json arguments, const std::string& thought = "use the plugin") {
  return act("plugin_call", {{"tool", tool}, {"arguments", std::move(arguments)}}, thought);
}
// The reply for the request that follows the done step in the app test: no memories, no procedure
// and an empty note. It is pushed so that every queued reply gets used, which the test checks with
// pending().
constexpr const char* kNothingLearned = R"({"memories":[],"procedure":null,"note":""})";

// Reads a file into its lines. A file that does not exist yet gives an empty vector, so "no start
// recorded" and "never started" read the same.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Values velmor holds that no plugin server may see.
const std::map<std::string, std::string> kSecrets = {
    {"XAI_API_KEY", "secret-xai-key"},          {"ANTHROPIC_API_KEY", "secret-anthropic-key"},
    {"VELMOR_PAIRING_CODE", "secret-pairing"},  {"QDRANT_API_KEY", "secret-qdrant-key"}};

// Both npm servers must be present; if either is missing, NpmPlugins skips its tests rather than
// failing them.
bool npm_servers_installed() {
  return fs::exists(npm_bin("mcp-server-filesystem")) && fs::exists(npm_bin("mcp-server-everything"));
}

// Waits for a session to need the person or to finish its job.
json wait_for(UiServer& server, const std::string& id, const std::function<bool(const json&)>& done,
              std::chrono::seconds limit = std::chrono::seconds(90)) {
  // Polls the session view every 100 ms until the predicate holds or the limit, 90 s by default,
  // runs out.
  auto until = Clock::now() + limit;
  json view;
  while (Clock::now() < until) {
    view = server.get("/api/sessions/" + id + "?after=0").json();
    if (done(view)) return view;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On timeout the test is marked failed but the last view is still returned. The caller's later
  // checks then still run, and the message shows both the view and the server's error output.
  ADD_FAILURE() << "session did not get there: " << view.dump() << "\n" << server.err();
  return view;
}
// The job is paused on a confirmation: it needs the person's yes and has gone idle waiting for it.
bool asks(const json& v) { return v["session"]["needs_confirm"] == true && v["session"]["status"] == "idle"; }
// True only when a reply event exists and the session is idle again; a reply seen while the
// session still runs does not count.
bool replied(const json& v) {
  for (const auto& e : v["events"])
    if (e["kind"] == "reply") return v["session"]["status"] == "idle";
  return false;
}

// Starts a session with a first message and returns its id. A failed post records a failure and
// yields an empty id.
std::string create(UiServer& server, const std::string& message) {
  auto created = server.post("/api/sessions", json{{"message", message}}.dump());
  EXPECT_EQ(created.status, 200) << created.raw;
  return created.json().value("id", "");
}

// Each test gets its own temp folder. manifest() points the scripted server's record and start
// files there, named after the plugin, so received() and the start checks read exactly what that
// plugin's server saw.
class ScriptedPlugin : public ::testing::Test {
 protected:
  json manifest(const std::string& name) const {
    return {{"name", name},
            {"command", "python3"},
            {"args", {server_script().string()}},
            {"env",
             {{"PLUGIN_RECORD", (dir_ / (name + ".record")).string()},
              {"PLUGIN_STARTS", (dir_ / (name + ".starts")).string()}}}};
  }
  // One parsed JSON message per recorded line, in the order the server received them.
  std::vector<json> received(const std::string& name) const {
    std::vector<json> out;
    for (const auto& line : lines_of(dir_ / (name + ".record"))) out.push_back(json::parse(line));
    return out;
  }
  // Counts only tools/call messages; the initialize handshake and the tools/list request are left
  // out.
  std::size_t calls_received(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& m : received(name)) n += m["method"] == "tools/call";
    return n;
  }

  TempDir dir_;
};

// With nothing saved, the list names the registry file under the server's home and holds no
// plugins.
TEST_F(ScriptedPlugin, EveryPluginRouteThroughTheApp) {
  UiServer server;
  ASSERT_TRUE(server.started()) << server.err();
  std::string file = (server.home() / "plugins.json").string();
  auto empty = server.get("/api/plugins");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), (json{{"ok", true}, {"path", file}, {"plugins", json::array()}}));

  // Malformed bodies are refused with 400 and the parser's own position. For example, `{nope`
  // fails at column 2, the first character after the brace.
  auto not_json = server.post("/api/plugins", "{nope");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_THAT(not_json.json()["error"].get<std::string>(), StartsWith("plugin: parse error at line 1, column 2"));
  EXPECT_EQ(server.post("/api/plugins", R"({"name":"x"})").json(),
            err("plugin: missing field `command` at line 1 column 12"));
  // A dot is refused in a plugin name; full tool names are written plugin.tool.
  EXPECT_EQ(server.post("/api/plugins", R"({"name":"x.y","command":"c"})").json(),
            err("config: plugin name: letters, digits, - and _ only"));
  // A command that is only white space counts as missing.
  EXPECT_EQ(server.post("/api/plugins", R"({"name":"x","command":" "})").status, 400);

  // The added API_TOKEN value must stay out of every status answer; only variable names are shown.
  auto m = manifest("fix");
  m["env"]["API_TOKEN"] = "never-shown";
  auto saved = server.post("/api/plugins", m.dump());
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.json(), (json{{"ok", true}}));
  // Saving writes the manifest but starts nothing, so the start file does not exist yet.
  EXPECT_TRUE(lines_of(dir_ / "fix.starts").empty());  // nothing starts until it is used

  // Connecting starts the server and reports how many tools its list gave; the scripted server
  // offers 11 named ones.
  auto connected = server.post("/api/plugins/fix/connect");
  EXPECT_EQ(connected.json(), (json{{"ok", true}, {"tools", 11}})) << connected.raw;
  auto status = server.get("/api/plugins");
  EXPECT_THAT(status.body, Not(HasSubstr("never-shown")));
  json shown = status.json()["plugins"][0];
  EXPECT_EQ(shown["name"], "fix");
  EXPECT_EQ(shown["running"], true);
  // Variable names only, in sorted order, whatever order the manifest gave them in.
  EXPECT_EQ(shown["env"], (json{"API_TOKEN", "PLUGIN_RECORD", "PLUGIN_STARTS"}));
  EXPECT_EQ(shown["tools"].size(), 11u);
  EXPECT_EQ(shown["error"], nullptr);

  // describe gives the full plugin.tool name and the tool's input schema as the server sent it.
  auto described = server.get("/api/plugins/fix/describe?tool=read_file");
  EXPECT_EQ(described.status, 200);
  EXPECT_EQ(described.json()["name"], "fix.read_file");
  EXPECT_EQ(described.json()["input_schema"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(described.json()["ok"], true);
  EXPECT_EQ(server.get("/api/plugins/fix/describe?tool=nosuch").json(), err("computer: fix has no tool called nosuch"));
  // Without a tool parameter the name has an empty tool part. This answer comes with status 404,
  // while an unknown plugin on connect gets 400.
  EXPECT_EQ(server.get("/api/plugins/fix/describe").json(),
            err("computer: plugin tool names look like plugin.tool, not `fix.`"));
  EXPECT_EQ(server.get("/api/plugins/fix/describe").status, 404);
  auto unknown = server.post("/api/plugins/nosuch/connect");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json(), err("computer: no plugin called nosuch"));

  // A manifest whose command cannot be run still saves, and the failure shows only on connect.
  // Status then keeps the same error for that plugin, second in the list.
  auto broken = manifest("broken");
  broken["command"] = "no-such-plugin-program";
  ASSERT_EQ(server.post("/api/plugins", broken.dump()).status, 200);
  auto failed = server.post("/api/plugins/broken/connect");
  EXPECT_EQ(failed.status, 400);
  EXPECT_THAT(failed.json()["error"].get<std::string>(),
              StartsWith("computer: could not start plugin broken (`no-such-plugin-program`): "));
  EXPECT_EQ(server.get("/api/plugins").json()["plugins"][1]["error"], failed.json()["error"]);

  // Paths and methods outside the plugin API all get the same 404 body, with the token header
  // sent.
  for (auto [method, path] : {std::pair{"GET", "/api/plugins/fix/other"}, std::pair{"PUT", "/api/plugins"},
                              std::pair{"POST", "/api/plugins/fix"}, std::pair{"GET", "/api/plugins/"}}) {
    auto answer = server.request(method, path, "", {{"X-Velmor-Token", server.token()}});
    EXPECT_EQ(answer.status, 404) << method << " " << path << answer.raw;
    EXPECT_EQ(answer.json(), err("no such plugin route")) << method << " " << path;
  }

  // The last recorded start line gives the server's pid. Deleting the plugin must end that process
  // within 5 s, a second delete finds nothing, and only the broken plugin is left.
  pid_t pid = std::stoi(lines_of(dir_ / "fix.starts").back());
  EXPECT_EQ(server.del("/api/plugins/fix").json(), (json{{"ok", true}}));
  EXPECT_TRUE(velmor::testing::wait_gone(pid, std::chrono::seconds(5)));
  auto again = server.del("/api/plugins/fix");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), err("no such plugin"));
  EXPECT_EQ(server.get("/api/plugins").json()["plugins"].size(), 1u);
}

// An irreversible plugin tool waits for the person: denied, the plugin
// receives nothing; approved, exactly one call.
TEST_F(ScriptedPlugin, AGatedToolAsksFirstAndADeniedOneSendsNothing) {
  // FakeProvider answers each request with the next pushed text; the server is pointed at it
  // through its environment.
  FakeProvider fake;
  UiServer server({.env = fake.env()});
  ASSERT_TRUE(server.started()) << server.err();
  ASSERT_EQ(server.post("/api/plugins", manifest("mail").dump()).status, 200);

  // The first request of a new session gets the task classification, and the next one is answered
  // with a step that sends mail.
  fake.push_text(R"({"kind":"task"})");
  fake.push_text(call("mail.sendEmail", {{"to", "ana@example.test"}}, "send the note"));
  std::string denied = create(server, "email ana the note");
  // The job stops at the question, which quotes the step's thought; the deny then ends it.
  auto view = wait_for(server, denied, asks);
  EXPECT_THAT(view["session"]["question"].get<std::string>(), StartsWith("Before I do this: send the note."));
  ASSERT_EQ(server.post("/api/sessions/" + denied + "/deny").status, 200);
  // The tool list was read (the server started), but no call went out.
  EXPECT_EQ(received("mail").size(), 3u);
  // Three records are initialize, notifications/initialized and tools/list. A tools/call would be
  // a fourth, and that is what calls_received counts.
  EXPECT_EQ(calls_received("mail"), 0u);

  fake.push_text(R"({"kind":"task"})");
  fake.push_text(call("mail.sendEmail", {{"to", "bo@example.test"}}, "send the note"));
  std::string approved = create(server, "email bo the note");
  wait_for(server, approved, asks);
  // These are the two steps after the yes: first the approved call again, which goes out, then a
  // new call with another thought.
  fake.push_text(call("mail.sendEmail", {{"to", "bo@example.test"}}, "send the note"));
  fake.push_text(call("mail.sendEmail", {{"to", "cy@example.test"}}, "and another"));
  ASSERT_EQ(server.post("/api/sessions/" + approved + "/confirm").status, 200);
  // The approval covered one call; the second asks again.
  view = wait_for(server, approved, [](const json& v) {
    return asks(v) && v["session"]["question"].get<std::string>().starts_with("Before I do this: and another.");
  });
  // Only the approved call reached the server, with exactly the arguments asked for; the next call
  // is paused on its own question.
  EXPECT_EQ(calls_received("mail"), 1u);
  auto sent = received("mail").back();
  EXPECT_EQ(sent["params"], (json{{"name", "sendEmail"}, {"arguments", {{"to", "bo@example.test"}}}}));
  // The plugin's tools were in the job's prompt, the irreversible ones marked.
  std::string system = fake.requests()[1].json().dump();
  // requests()[0] is the classification and [1] the job's first step. Dumping the body as JSON
  // escapes newlines, hence the \\n inside the expected text.
  EXPECT_THAT(system, HasSubstr("- mail.sendEmail \u2731: Sends one email.\\n"));
  EXPECT_THAT(system, HasSubstr("- mail.echo: Echoes its text\\n"));
}

// Runs two real servers over standard input and output. The work folder holds the notes file, and
// the env() variables carry every secret, so the tests can check that none of it leaves velmor.
class NpmPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!npm_servers_installed())
      GTEST_SKIP() << "the plugin test servers are not installed in " << VELMOR_PLUGINS_SERVERS
                   << "; run scripts/install_deps.sh";
    // The canonical work folder is the filesystem server's only argument and also the parent of
    // every path in the calls, so both name the folder the same way.
    files_ = fs::canonical(work_.path());
    // Two lines that the read step must show to the model.
    std::ofstream(files_ / "notes.txt") << "Buy oat milk.\nCall the plumber.\n";
  }
  // Manifests built in code: the filesystem server is limited to files_, and the everything server
  // gets no arguments.
  std::vector<Manifest> manifests() const {
    Manifest files;
    files.name = "files";
    files.command = npm_bin("mcp-server-filesystem").string();
    files.args = {files_.string()};
    Manifest everything;
    everything.name = "everything";
    everything.command = npm_bin("mcp-server-everything").string();
    return {files, everything};
  }
  // The provider's variables plus every kSecrets value, so the run holds real-looking keys that
  // must never reach a server or the model.
  std::map<std::string, std::string> env() const {
    auto vars = fake_.env("openai");
    for (const auto& [k, v] : kSecrets) vars[k] = v;
    return vars;
  }
  // Observations the model was shown, one per request.
  std::string shown_to_model() const {
    std::string all;
    for (const auto& r : fake_.requests()) all += r.body + "\n";
    return all;
  }
  // Also checks the fake provider's own key, "fake-key", the same way.
  void expect_no_secrets(const std::string& text) const {
    for (const auto& [k, v] : kSecrets) EXPECT_THAT(text, Not(HasSubstr(v))) << k;
    EXPECT_THAT(text, Not(HasSubstr("fake-key"))) << "the provider key";
  }

  TempDir work_;
  fs::path files_;
  FakeProvider fake_;
};

// velmor run reads its plugins from the plugins.json in its own home folder, set through
// VELMOR_HOME.
TEST_F(NpmPlugins, FilesAndEverythingThroughVelmorRun) {
  TempDir home;
  // manifests_text produces the same text the registry keeps, so this file reads back as these two
  // plugins.
  auto text = manifests_text(manifests());
  ASSERT_TRUE(text);
  std::ofstream(home / "plugins.json") << *text;
  fs::path notes = files_ / "notes.txt", copy = files_ / "copy.txt";
  // There are four steps and no classification reply, because velmor run starts the job directly.
  // The last step is a write, which needs a yes.
  fake_.push_text(call("everything.echo", {{"message", "hello plugin"}}));
  fake_.push_text(call("everything.get-env", json::object()));
  fake_.push_text(call("files.read_text_file", {{"path", notes.string()}}));
  fake_.push_text(call("files.write_file", {{"path", copy.string()}, {"content", "copied"}}, "save the copy"));
  auto vars = env();
  vars["VELMOR_HOME"] = home.path().string();
  auto run = velmor::testing::run_velmor({"run", "copy my notes"}, {.env = vars, .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With no one to answer, run prints the question as an action line and exits with status 0.
  EXPECT_THAT(run.out, StartsWith("[action] Before I do this: save the copy. (plugin_call "));
  EXPECT_FALSE(fs::exists(copy));  // not without the person's yes

  auto requests = fake_.requests();
  // There is one request per step, and each later body carries the previous step's result: [1]
  // holds the echo, [2] the environment and [3] the notes.
  ASSERT_EQ(requests.size(), 4u) << run.err;
  std::string system = requests[0].body;
  EXPECT_THAT(system, HasSubstr("- files.write_file \u2731: Create a new file"));
  EXPECT_THAT(system, HasSubstr("- everything.echo: Echoes back the input string"));
  EXPECT_THAT(requests[1].body, HasSubstr("Echo: hello plugin"));
  // The server's whole environment was shown: the allow-listed basics and
  // the variables set for plugin servers, and none of velmor's secrets.
  EXPECT_THAT(requests[2].body, HasSubstr("PATH"));
  EXPECT_THAT(requests[2].body, HasSubstr("NO_UPDATE_NOTIFIER"));
  // The file's newline appears escaped in the JSON request body.
  EXPECT_THAT(requests[3].body, HasSubstr("Buy oat milk.\\nCall the plumber."));
  expect_no_secrets(shown_to_model());
}

// Here the plugins are saved through the app's routes and the job runs in a session, so the write
// can be approved and done.
TEST_F(NpmPlugins, FilesAndEverythingThroughTheApp) {
  UiServer server({.env = env()});
  ASSERT_TRUE(server.started()) << server.err();
  for (const auto& m : manifests()) {
    json body = {{"name", m.name}, {"command", m.command}, {"args", m.args}};
    ASSERT_EQ(server.post("/api/plugins", body.dump()).status, 200);
  }
  // Only the files plugin is connected here. Its tool count comes from the real server, so only a
  // lower bound is checked.
  auto tools = server.post("/api/plugins/files/connect").json();
  EXPECT_GE(tools.value("tools", 0), 10) << tools.dump();
  // Irreversible marks are keyed by tool name across every listed plugin. write_file is marked by
  // its word, and read_text_file is not.
  std::map<std::string, bool> marks;
  json status = server.get("/api/plugins").json();
  for (const auto& p : status["plugins"])
    for (const auto& t : p["tools"]) marks[t["name"]] = t["irreversible"];
  EXPECT_TRUE(marks["write_file"]);
  EXPECT_FALSE(marks["read_text_file"]);

  fs::path notes = files_ / "notes.txt", copy = files_ / "copy.txt";
  fake_.push_text(R"({"kind":"task"})");
  fake_.push_text(call("everything.echo", {{"message", "hello plugin"}}));
  fake_.push_text(call("everything.get-env", json::object()));
  fake_.push_text(call("files.read_text_file", {{"path", notes.string()}}));
  fake_.push_text(call("files.write_file", {{"path", copy.string()}, {"content", "Buy oat milk."}}, "save the copy"));
  std::string id = create(server, "copy my notes");
  // The job is paused on the write, and nothing is written before the yes.
  wait_for(server, id, asks);
  EXPECT_FALSE(fs::exists(copy));

  // After the confirm come the approved write again, the done step, and then the reply for the
  // request that follows it.
  fake_.push_text(call("files.write_file", {{"path", copy.string()}, {"content", "Buy oat milk."}}, "save the copy"));
  fake_.push_text(done("Copied your notes to copy.txt."));
  fake_.push_text(kNothingLearned);
  ASSERT_EQ(server.post("/api/sessions/" + id + "/confirm").status, 200);
  auto view = wait_for(server, id, replied);
  // The file holds exactly the content the step gave.
  EXPECT_EQ(core::read_file(copy).value_or("(missing)"), "Buy oat milk.");

  std::string shown = shown_to_model();
  EXPECT_THAT(shown, HasSubstr("Echo: hello plugin"));
  EXPECT_THAT(shown, HasSubstr("Buy oat milk.\\nCall the plumber."));
  EXPECT_THAT(shown, HasSubstr("Successfully wrote to"));
  // get-env's answer shows the variable set for plugin servers, and the next check shows it has
  // none of the secrets.
  EXPECT_THAT(shown, HasSubstr("NO_UPDATE_NOTIFIER"));  // get-env's answer
  expect_no_secrets(shown);
  // Every pushed reply was used, so no step was skipped.
  EXPECT_EQ(fake_.pending(), 0u);
}

}  // namespace
}  // namespace velmor::plugins
