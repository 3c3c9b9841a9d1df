// `velmor seed`, `velmor ping` and `velmor app` end to end: the real binary
// against a fake Qdrant, a fake computer-use server and fake programs on
// PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ledger/ledger.h"
#include "mind/records.h"
#include "support/fake_qdrant.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"

namespace velmor::ledger {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using velmor::testing::FakeQdrant;
using velmor::testing::TempDir;
using velmor::testing::VelmorRun;

// Writes an sh script. owner_all replaces the permissions with read, write and execute for the
// owner, so the file can be run from PATH.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines. A trailing newline adds no empty last element, so a five-line output yields
// five entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- seed

class SeedCommand : public ::testing::Test {
 protected:
  // Entries in extra are applied last, so they override both the fake's address and VELMOR_HOME.
  VelmorRun seed(std::map<std::string, std::string> extra = {}) {
    auto env = qdrant.env();
    env["VELMOR_HOME"] = home.path().string();
    for (auto& [k, v] : extra) env[k] = v;
    return velmor::testing::run_velmor({"seed"}, {.env = env});
  }

  // Each request is reduced to its method and path, as in PUT
  // /collections/thinkweave_tenants/points, so that whole sequences can be compared.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : qdrant.requests()) out.push_back(r.line());
    return out;
  }

  FakeQdrant qdrant;
  TempDir home;
};

TEST_F(SeedCommand, WritesTwoMemoriesTheirEdgeAndAReasonInOrder) {
  auto run = seed();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::smatch ids;
  // Stdout is one line naming both memories and the reason, each id a prefix followed by 32
  // lowercase hex digits.
  ASSERT_TRUE(std::regex_match(run.out, ids,
                               std::regex("seeded memory=(mem_[0-9a-f]{32}) memory=(mem_[0-9a-f]{32}) "
                                          "reason=(reason_[0-9a-f]{32})\n")))
      << run.out;
  const std::string first = ids[1], second = ids[2], reason = ids[3];

  std::vector<std::string> expected;
  // On an empty fake, each of the six collections is first looked up with GET and then created
  // with PUT, in this order.
  for (const char* suffix : {"tenants", "episodes", "memories", "reasons", "steps", "edges"}) {
    expected.push_back(std::string("GET /collections/thinkweave_") + suffix);
    expected.push_back(std::string("PUT /collections/thinkweave_") + suffix);
  }
  const std::string scroll = "/points/scroll", points = "/points", c = "/collections/thinkweave_";
  // The tenants collection is scrolled before the tenant, each memory and the reason are written,
  // and both memories are scrolled before the edge that joins them.
  for (const std::string& line :
       {"POST " + c + "tenants" + scroll, "PUT " + c + "tenants" + points,         // the tenant
        "POST " + c + "tenants" + scroll, "PUT " + c + "memories" + points,        // first memory
        "POST " + c + "tenants" + scroll, "PUT " + c + "memories" + points,        // second memory
        "POST " + c + "memories" + scroll, "POST " + c + "memories" + scroll,      // both ends
        "PUT " + c + "edges" + points,                                             // the edge
        "POST " + c + "tenants" + scroll, "PUT " + c + "reasons" + points})        // the reason
    expected.push_back(line);
  EXPECT_EQ(request_lines(), expected);

  // Every body is compact JSON with its keys in ascending order.
  for (const auto& r : qdrant.requests()) {
    if (!r.body.empty()) {
      // nlohmann dump() without an indent gives compact output with object keys sorted, so a body
      // equals its own round trip only when it was sent in that form.
      EXPECT_EQ(r.body, json::parse(r.body).dump()) << r.line();
    }
  }

  auto memories = qdrant.points("thinkweave_memories");
  ASSERT_EQ(memories.size(), 2u);
  json place, habit;
  for (const auto& m : memories) {
    EXPECT_EQ(m["vector"], json::array({1.0, 0.0, 0.0, 0.0}));
    // The stored point id is derived by point_id from the payload's string id rather than being
    // that string.
    EXPECT_EQ(m["id"], point_id(m["payload"]["id"].get<std::string>()));
    (m["payload"]["id"] == first ? place : habit) = m["payload"];
  }
  ASSERT_EQ(place["id"], first);
  ASSERT_EQ(habit["id"], second);
  EXPECT_EQ(place["kind"], "semantic");
  EXPECT_EQ(place["importance"], 0.9);
  EXPECT_EQ(place["content"].get<std::string>().size(), 48u);
  EXPECT_THAT(place["content"].get<std::string>(), HasSubstr("based in"));
  // created_at varies from run to run, so the expected payload takes it from the actual one;
  // last_accessed must equal it, and access_count starts at 0.
  EXPECT_EQ(habit, json({{"access_count", 0},
                         {"content", "Always persist ReasonSteps in memory so the path is inspectable"},
                         {"created_at", habit["created_at"]},
                         {"id", second},
                         {"importance", 0.7},
                         {"kind", "procedural"},
                         {"last_accessed", habit["created_at"]},
                         {"metadata_json", "{}"},
                         {"tenant", "default"}}));

  auto edges = qdrant.payloads("thinkweave_edges");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]["from_id"], first);
  EXPECT_EQ(edges[0]["to_id"], second);
  EXPECT_EQ(edges[0]["weight"], 0.8);
  EXPECT_THAT(edges[0]["id"].get<std::string>(), MatchesRegex("edge_[0-9a-f]{32}"));

  auto reasons = qdrant.payloads("thinkweave_reasons");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0]["id"], reason);
  EXPECT_EQ(reasons[0]["scope"], "default");
}

TEST_F(SeedCommand, ASecondSeedCreatesNoCollectionOrTenant) {
  ASSERT_EQ(seed().exit_code, 0);
  auto tenant = qdrant.payloads("thinkweave_tenants");
  qdrant.clear_requests();

  auto again = seed();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  for (const auto& r : qdrant.requests()) {
    // A collection is created by a PUT on the collection path itself, so any PUT without /points
    // means a collection was created again.
    bool creates_collection = r.method == "PUT" && r.path.find("/points") == std::string::npos;
    EXPECT_FALSE(creates_collection) << r.line();
    EXPECT_NE(r.line(), "PUT /collections/thinkweave_tenants/points") << "rewrote the tenant";
  }
  EXPECT_EQ(qdrant.payloads("thinkweave_tenants"), tenant);
  EXPECT_EQ(qdrant.collections().size(), 6u);
  // The demo set is written again, with new ids.
  EXPECT_EQ(qdrant.points("thinkweave_memories").size(), 4u);
  // Two runs with fresh ids give four memories and two reasons side by side.
  EXPECT_EQ(qdrant.points("thinkweave_reasons").size(), 2u);
}

TEST_F(SeedCommand, GraphTenantAndApiKeyComeFromTheSettings) {
  FakeQdrant guarded("k-123");
  auto env = guarded.env();
  env["VELMOR_HOME"] = home.path().string();
  // The graph name becomes the collection prefix with - and . turned into _, which gives names
  // such as my_ledger_v2_tenants.
  env["VELMOR_GRAPH"] = "my-ledger.v2";
  env["VELMOR_TENANT"] = "acme";
  // The trailing slash on the address must still work.
  env["QDRANT_URL"] = guarded.url() + "/";
  auto run = velmor::testing::run_velmor({"seed"}, {.env = env});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(guarded.collections().size(), 6u);
  EXPECT_EQ(guarded.payloads("my_ledger_v2_tenants")[0]["id"], "acme");
  for (const auto& m : guarded.payloads("my_ledger_v2_memories")) EXPECT_EQ(m["tenant"], "acme");
  EXPECT_EQ(guarded.payloads("my_ledger_v2_reasons")[0]["scope"], "acme");
  // The fake was built with k-123, and every request, collection lookups included, must carry it
  // in the api-key header.
  for (const auto& r : guarded.requests()) EXPECT_EQ(r.header("api-key"), "k-123") << r.line();
}

TEST_F(SeedCommand, ConnectionAndWriteErrorsEndItWithTheirTexts) {
  // Nothing listens on loopback port 1, so connecting fails; the error names the connection step
  // and indents the cause under Caused by.
  auto down = seed({{"QDRANT_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_THAT(down.err, StartsWith("Error: connecting to Qdrant\n\nCaused by:\n    qdrant: qdrant: "));

  // The edge's write fails: both memories stay, no reason follows.
  ASSERT_EQ(seed().exit_code, 0);
  qdrant.clear_requests();
  std::size_t memories = qdrant.points("thinkweave_memories").size();
  std::size_t reasons = qdrant.points("thinkweave_reasons").size();
  // fail_next makes the next PUT to the edges points answer 500 with this body, which the error
  // text then carries word for word.
  qdrant.fail_next("PUT", "/collections/thinkweave_edges/points", 500,
                   R"({"status":{"error":"Service internal error: No space left on device"}})");
  auto failed = seed();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "Error: qdrant: qdrant http 500: "
            R"({"status":{"error":"Service internal error: No space left on device"}})"
            "\n");
  // The failing edge write is the last request, so the reason is never attempted.
  EXPECT_EQ(qdrant.requests().back().line(), "PUT /collections/thinkweave_edges/points");
  // Memories already written stay: nothing is rolled back after the failure.
  EXPECT_EQ(qdrant.points("thinkweave_memories").size(), memories + 2);
  EXPECT_EQ(qdrant.points("thinkweave_reasons").size(), reasons);
}

TEST_F(SeedCommand, AnEmptyQdrantUrlFailsBeforeAnything) {
  // An address made of spaces counts as empty and is rejected while the config loads, before any
  // request reaches the fake.
  auto run = seed({{"QDRANT_URL", "   "}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Error: loading config\n\nCaused by:\n    config: QDRANT_URL is empty\n");
  EXPECT_TRUE(qdrant.requests().empty());
}

// ---------------------------------------------------------------- ping

// A computer-use server on loopback that answers GET /status with a fixed
// status, after an optional delay.
class FakeCua {
 public:
  // The handler sleeps for delay before answering, then sends status with the same JSON body
  // whatever the status is.
  explicit FakeCua(int status, std::chrono::milliseconds delay = {}) {
    server_.Get("/status", [status, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    });
    // Binding to a free loopback port first means url() is known before the server thread starts
    // listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 500 rounds of 10 ms, five seconds in all, so the server accepts connections
    // before a test runs ping.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeCua() {
    // stop() must come before join(), because listen_after_bind blocks its thread until the server
    // stops.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class PingCommand : public ::testing::Test {
 protected:
  PingCommand() {
    fs::create_directories(bin.path());
    env["VELMOR_HOME"] = home.path().string();
    env["PATH"] = bin.path().string();  // no npx unless a test puts one there
    // No copy of the browser server unless a test puts one there: neither
    // under the home nor in npm's cache.
    env["npm_config_cache"] = (bin / "npm-cache").string();
    // By default both services point at loopback port 1, where nothing listens, so each test
    // brings up only what it needs.
    env["CUA_URL"] = "http://127.0.0.1:1";
    env["QDRANT_URL"] = "http://127.0.0.1:1";
  }

  // PATH holds only `bin`, so the fakes name their own tools in full.
  void put_npx() { write_script(bin / "npx", "echo \"$@\" >> \"" + (bin / "npx.log").string() + "\"\necho 10.9.2\n"); }

  // Each call runs the velmor binary with env as it is at that moment, so a test can change env
  // between calls.
  VelmorRun ping() { return velmor::testing::run_velmor({"ping"}, {.env = env}); }

  TempDir home, bin;
  std::map<std::string, std::string> env;
};

TEST_F(PingCommand, EveryServiceUp) {
  FakeQdrant qdrant;
  FakeCua cua(200);
  put_npx();
  env["MODEL_PROVIDER"] = "openai";
  env["OPENAI_API_KEY"] = "sk-test";
  env["OPENAI_MODEL"] = "gpt-test";
  env["QDRANT_URL"] = qdrant.url();
  // The trailing slash is kept in the desktop line, which shows the address as it was configured.
  env["CUA_URL"] = cua.url() + "/";
  env["VELMOR_TENANT"] = "acme";
  fs::path memory_dir = home / "memory";
  // Two memories and one procedure in the stored lists give the counts shown in the memory line.
  ASSERT_TRUE(mind::write_list<mind::Memory>(memory_dir / "memories.json",
                                             {{.id = "m_1", .kind = "fact", .text = "a"},
                                              {.id = "m_2", .kind = "fact", .text = "b"}}));
  ASSERT_TRUE(mind::write_list<mind::Procedure>(memory_dir / "procedures.json", {{.id = "p_1", .title = "t"}}));

  auto run = ping();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(lines_of(run.out),
              ElementsAre("model      ok   openai · gpt-test",
                          "browser    ok   Playwright MCP via npx",
                          "desktop    ok   Cua computer server at " + cua.url() + "/",
                          "qdrant     ok   " + qdrant.url() + " (collection thinkweave, tenant acme)",
                          "memory     ok   2 memories, 1 procedures in " + memory_dir.string()));
  // npx is asked only for its version, once; the browser server itself is not started.
  EXPECT_EQ(read(bin / "npx.log"), "--version\n");
  // With Qdrant reachable, ping also creates the six collections.
  EXPECT_EQ(qdrant.collections().size(), 6u);
}

TEST_F(PingCommand, EveryServiceDownStillPrintsEveryLineAndSucceeds) {
  // Every service is unreachable: each line shows -- and its reason, yet the command still exits
  // 0.
  auto run = ping();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0],
            "model      --   config: no model configured. Open Settings and sign in with ChatGPT or paste a key.");
  EXPECT_EQ(lines[1], "browser    --   Playwright MCP via npx");
  EXPECT_EQ(lines[2], "desktop    --   Cua computer server at http://127.0.0.1:1");
  EXPECT_THAT(lines[3], StartsWith("qdrant     --   qdrant: qdrant: "));
  // A missing memory directory reads as empty lists and, as the next check shows, is not created.
  EXPECT_EQ(lines[4], "memory     ok   0 memories, 0 procedures in " + (home / "memory").string());
  EXPECT_FALSE(fs::exists(home / "memory")) << "ping changes no stored state";
}

TEST_F(PingCommand, EachProviderHasItsLine) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string line;
  };
  // MODEL_PROVIDER is read without regard to case, a missing model name falls back to the
  // provider's default, and without MODEL_PROVIDER the provider follows from whichever key or URL
  // is set.
  const Case cases[] = {
      {{{"MODEL_PROVIDER", "OpenAI"}, {"OPENAI_API_KEY", "k"}}, "model      ok   openai · gpt-5.5"},
      {{{"XAI_API_KEY", "k"}, {"XAI_MODEL", "grok-test"}}, "model      ok   xai · grok-test"},
      {{{"ANTHROPIC_API_KEY", "k"}}, "model      ok   anthropic · claude-sonnet-5-5"},
      {{{"LLM_API_URL", "http://127.0.0.1:9/v1"}, {"LLM_MODEL", "local-7b"}}, "model      ok   compatible · local-7b"},
      // A job would fail at its first step without a stored sign-in.
      {{{"MODEL_PROVIDER", "chatgpt"}, {"CHATGPT_MODEL", "gpt-chat"}},
       "model      --   config: not signed in with ChatGPT. Open Settings and choose Continue with ChatGPT."},
      {{{"MODEL_PROVIDER", "xai"}}, "model      --   config: XAI_API_KEY is unset"},
      {{{"MODEL_PROVIDER", "compatible"}}, "model      --   config: LLM_API_URL is unset"},
  };
  for (const auto& c : cases) {
    // Each case starts from the fixture's environment, so no case sees another case's variables.
    auto vars = env;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto run = velmor::testing::run_velmor({"ping"}, {.env = vars});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], c.line);
  }
}

// An expired sign-in is fine: the first model call refreshes it. Ping reads
// the stored file and sends nothing (every address here is unreachable).
TEST_F(PingCommand, AStoredChatGptSignInIsEnoughEvenExpired) {
  fs::create_directories(home / "auth");
  std::ofstream(home / "auth" / "chatgpt.json")
      << R"({"access_token":"at-old","refresh_token":"rt-1","expires_at":1,"client_id":"",)"
      << R"("email":null,"id_token":null})";
  env["MODEL_PROVIDER"] = "chatgpt";
  env["CHATGPT_MODEL"] = "gpt-chat";
  env["VELMOR_CHATGPT_API_URL"] = "http://127.0.0.1:1/backend";
  env["VELMOR_OAUTH_TOKEN_URL"] = "http://127.0.0.1:1/token";
  auto run = ping();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lines_of(run.out).at(0), "model      ok   chatgpt · gpt-chat");
}

// A job starts an installed copy of the browser server with node, or npx
// when there is none: ping names the one a job would start and checks that
// its program starts.
TEST_F(PingCommand, TheBrowserLineNamesWhatAJobWouldStart) {
  put_npx();
  write_script(bin / "node", "echo \"$@\" >> \"" + (bin / "node.log").string() + "\"\necho v22.0.0\n");
  const fs::path installed = home / "browser-server" / "node_modules" / "@playwright" / "mcp";
  // This copy sits in npx's cache under npm_config_cache, which the fixture points inside bin.
  const fs::path cached = bin / "npm-cache" / "_npx" / "3f2a" / "node_modules" / "@playwright" / "mcp";
  auto put_copy = [](const fs::path& dir, const std::string& package_json) {
    fs::create_directories(dir);
    std::ofstream(dir / "cli.js") << "// server\n";
    std::ofstream(dir / "package.json") << package_json;
  };
  // Only npx.
  EXPECT_EQ(lines_of(ping().out).at(1), "browser    ok   Playwright MCP via npx");
  // A copy npx fetched before is run with node.
  put_copy(cached, R"({"name":"@playwright/mcp","version":"0.0.40"})");
  // The version in the line comes from the copy's package.json.
  EXPECT_EQ(lines_of(ping().out).at(1),
            "browser    ok   Playwright MCP 0.0.40 with node (" + cached.string() + ")");
  // The copy installed under the home comes first; its version may be unreadable.
  put_copy(installed, "not json");
  EXPECT_EQ(lines_of(ping().out).at(1), "browser    ok   Playwright MCP with node (" + installed.string() + ")");
  // node was asked only for its version, once for each of the two pings that chose it; the first
  // ping used npx.
  EXPECT_EQ(read(bin / "node.log"), "--version\n--version\n");
  // Without node the installed copy cannot start.
  fs::remove(bin / "node");
  // The line still names the installed copy but shows -- because node cannot be started.
  EXPECT_EQ(lines_of(ping().out).at(1), "browser    --   Playwright MCP with node (" + installed.string() + ")");
}

TEST_F(PingCommand, TheDesktopNeedsASuccessWithinTwoSeconds) {
  put_npx();
  FakeCua missing(404);
  // The 3500 ms delay is past the two-second limit, so a server that would answer 200 still counts
  // as down.
  FakeCua slow(200, std::chrono::milliseconds(3500));
  // 204 counts as success, so the check does not require exactly 200.
  FakeCua fine(204);
  const std::pair<std::string, std::string> cases[] = {{missing.url(), "--"}, {slow.url(), "--"}, {fine.url(), "ok"}};
  for (const auto& [url, state] : cases) {
    env["CUA_URL"] = url;
    auto lines = lines_of(ping().out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "desktop    " + state + "   Cua computer server at " + url);
    // The browser line does not depend on the desktop's state.
    EXPECT_EQ(lines[1], "browser    ok   Playwright MCP via npx");
  }
}

TEST_F(PingCommand, AnNpxThatFailsStillStarted) {
  // An npx that starts but exits 3 still gives ok, because only whether the program starts is
  // checked.
  write_script(bin / "npx", "exit 3\n");
  EXPECT_EQ(lines_of(ping().out).at(1), "browser    ok   Playwright MCP via npx");
}

// ---------------------------------------------------------------- app

class AppCommand : public ::testing::Test {
 protected:
  // The source root holds desktop/, where the build script and the bundle go, and PATH holds only
  // bin, so bash and open exist only when a test adds them.
  AppCommand() {
    fs::create_directories(root / "desktop");
    fs::create_directories(bin.path());
    env["VELMOR_HOME"] = (root / "home").string();
    env["VELMOR_SOURCE_ROOT"] = root.path().string();
    env["PATH"] = bin.path().string();
  }

  fs::path bundle() const { return root / "desktop" / "Velmor.app"; }
  fs::path executable() const { return bundle() / "Contents" / "MacOS" / "Velmor"; }

  // bash comes from the system through a symlink in bin, so the build can start only once a test
  // adds it.
  void put_bash() { fs::create_symlink("/bin/bash", bin / "bash"); }
  // The build script records how it was run and, with `builds`, makes the
  // bundle's executable. PATH holds only `bin`: tools are named in full.
  void put_build_script(int status, bool builds) {
    // $0 is the script's path and $# its argument count, so the log records how bash invoked it.
    std::string body = "echo \"$0 $#\" >> \"" + (root / "build.log").string() + "\"\n";
    if (builds)
      body += "/bin/mkdir -p \"" + executable().parent_path().string() + "\" && /usr/bin/touch \"" +
              executable().string() + "\"\n";
    body += "exit " + std::to_string(status) + "\n";
    // The script gets no execute bit; it runs because velmor passes its path to bash.
    std::ofstream(root / "desktop" / "build_app.sh") << body;
  }
  void put_open(int status) {
    write_script(bin / "open", "echo \"$@\" >> \"" + (root / "open.log").string() + "\"\nexit " +
                                   std::to_string(status) + "\n");
  }

  VelmorRun app() { return velmor::testing::run_velmor({"app"}, {.env = env}); }

  TempDir root, bin;
  std::map<std::string, std::string> env;
};

TEST_F(AppCommand, WithoutBashTheBuildCannotStart) {
  auto run = app();
  EXPECT_EQ(run.exit_code, 1);
  // Without bash on PATH the spawn fails, and the OS error appears as the cause.
  EXPECT_EQ(run.err, "Error: building the desktop app\n\nCaused by:\n    bash: No such file or directory (os error 2)\n");
}

TEST_F(AppCommand, AFailedBuildIsReportedAndNothingIsOpened) {
  put_bash();
  put_open(0);
  put_build_script(2, false);
  auto run = app();
  EXPECT_EQ(run.exit_code, 1);
  // A nonzero exit from the build is reported without a Caused by section.
  EXPECT_EQ(run.err, "Error: desktop app build failed\n");
  // bash ran the script by its path, with no arguments.
  EXPECT_EQ(read(root / "build.log"), (root / "desktop" / "build_app.sh").string() + " 0\n");
  // No open.log means open was never run.
  EXPECT_FALSE(fs::exists(root / "open.log"));
}

TEST_F(AppCommand, BuildsThenOpensTheBundle) {
  put_bash();
  put_open(0);
  put_build_script(0, true);
  auto run = app();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // open got the bundle path as its only argument.
  EXPECT_EQ(read(root / "open.log"), bundle().string() + "\n");

  // Built once: the next run only opens it.
  fs::remove(root / "build.log");
  // The executable now exists, so this run skips the build script and only opens the bundle.
  ASSERT_EQ(app().exit_code, 0);
  EXPECT_FALSE(fs::exists(root / "build.log"));
  EXPECT_EQ(read(root / "open.log"), bundle().string() + "\n" + bundle().string() + "\n");
}

TEST_F(AppCommand, OpenMissingOrFailing) {
  // An existing executable skips the build, so no bash is needed here; only open is missing from
  // PATH.
  fs::create_directories(executable().parent_path());
  std::ofstream(executable()) << "";
  auto missing = app();
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: opening Velmor.app\n\nCaused by:\n    open: No such file or directory (os error 2)\n");

  put_open(1);
  auto failing = app();
  EXPECT_EQ(failing.exit_code, 1);
  // When open exits with 1, velmor gives its own error naming the bundle, with no cause.
  EXPECT_EQ(failing.err, "Error: open failed for " + bundle().string() + "\n");
}

TEST_F(AppCommand, TheRealBuildScriptRefusesOffMacos) {
  // BUILD_PLATFORM and VELMOR_SOURCE_DIR are compile-time definitions. On macOS the real script
  // would build the real app, so the test is skipped there.
  if (std::string(BUILD_PLATFORM) == "Darwin") GTEST_SKIP() << "builds the real app on macOS";
  put_bash();
  fs::copy_file(fs::path(VELMOR_SOURCE_DIR) / "desktop" / "build_app.sh", root / "desktop" / "build_app.sh");
  // System directories are added after bin so the real script can find its tools.
  env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  auto run = app();
  EXPECT_EQ(run.exit_code, 1);
  // The script's own message reaches velmor's stderr along with velmor's error.
  EXPECT_THAT(run.err, HasSubstr("build_app.sh: Velmor.app is a macOS app and cannot be built on"));
  EXPECT_THAT(run.err, HasSubstr("Error: desktop app build failed\n"));
  EXPECT_FALSE(fs::exists(bundle()));
}

}  // namespace
}  // namespace velmor::ledger
