// velmor mcp's line protocol over its real standard input and output:
// exact reply lines, silence, request order and how the process ends.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp_server/expected_tools.h"
#include "mcp_server/fake_app.h"
#include "mcp_server/mcp_process.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"

namespace velmor::mcp_server {
namespace {

using nlohmann::json;
using velmor::testing::AppAnswer;
using velmor::testing::FakeApp;
using velmor::testing::McpProcess;
using velmor::testing::TempDir;


class Protocol : public ::testing::Test {
 protected:
  // With no arguments the server is pointed at the fixture's FakeApp. Arguments passed in replace
  // the --port pair entirely.
  std::unique_ptr<McpProcess> start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--port", std::to_string(app.port())};
    return std::make_unique<McpProcess>(args, home.path());
  }

  // The lines a message produces: everything written before the reply to a
  // ping sent right after it. Replies come in request order, so a message
  // that gets no reply yields nothing.
  std::vector<std::string> lines_for(McpProcess& mcp, const std::string& message) {
    // Both lines go out in one write so the probe is already queued behind the message. The
    // probe's fixed reply marks where the message's own output ends.
    mcp.write(message + "\n" + R"({"id":"probe","jsonrpc":"2.0","method":"ping"})" + "\n");
    std::vector<std::string> lines;
    // At most five lines are collected, so unexpected output cannot keep the loop running forever.
    for (int i = 0; i < 5; ++i) {
      auto line = mcp.read_line();
      if (!line) {
        ADD_FAILURE() << "no reply to the probe after " << message;
        break;
      }
      // This is an exact byte comparison, so it also requires keys in sorted order (id, jsonrpc,
      // result) with no spaces.
      if (*line == R"({"id":"probe","jsonrpc":"2.0","result":{}})") break;
      lines.push_back(*line);
    }
    return lines;
  }

  FakeApp app;
  TempDir home;
};

TEST_F(Protocol, RepliesAndSilences) {
  struct Case {
    std::string line;
    std::vector<std::string> reply;
  };
  // From these cases: lines without an id get no reply, and neither do text that fails to parse or
  // JSON that is not an object. A trailing carriage return is accepted. Object ids come back with
  // sorted keys. A method that is unknown or not a string gives -32601, with the name left empty
  // when it is not a string. initialize answers with the server's own protocolVersion, whatever
  // the client asked for. An id nested 127 deep is echoed, and one nested 100000 deep is not
  // answered.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":{"b":[1,2.5],"a":"x"},"method":"ping"})",
       {R"({"id":{"a":"x","b":[1,2.5]},"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       {R"({"id":"i","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velmor","version":"0.1.0"}}})"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       {R"({"error":{"code":-32601,"message":"no such method: resources/list"},"id":7,"jsonrpc":"2.0"})"}},
      {R"({"id":8})", {R"({"error":{"code":-32601,"message":"no such method: "},"id":8,"jsonrpc":"2.0"})"}},
      {R"({"id":9,"method":42})", {R"({"error":{"code":-32601,"message":"no such method: "},"id":9,"jsonrpc":"2.0"})"}},
      {"{\"id\":10,\"method\":\"r\xc3\xa9sum\xc3\xa9\"}",
       {"{\"error\":{\"code\":-32601,\"message\":\"no such method: r\xc3\xa9sum\xc3\xa9\"},\"id\":10,\"jsonrpc\":\"2.0\"}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r", {R"({"id":2,"jsonrpc":"2.0","result":{}})"}},
      {"not json at all", {}},
      {"{\"id\":3,", {}},
      {"[1,2]", {}},
      {"\"ping\"", {}},
      {" \t ", {}},
      {"", {}},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"start_job","arguments":{"message":"go"}}})", {}},
      {R"({"jsonrpc":"2.0","method":"ping"})", {}},
      // Nested too deep to be worth answering (and to write back safely).
      {"{\"id\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"method\":\"ping\"}", {}},
      {"{\"id\":" + std::string(127, '[') + std::string(127, ']') + ",\"method\":\"ping\"}",
       {"{\"id\":" + std::string(127, '[') + std::string(127, ']') + ",\"jsonrpc\":\"2.0\",\"result\":{}}"}},
  };
  auto mcp = start();
  // One process handles every case in order, so a case that wedges or ends the server also fails
  // every case after it.
  for (const auto& c : cases) EXPECT_EQ(lines_for(*mcp, c.line), c.reply) << c.line;
  // The notification that named a tool ran none.
  EXPECT_TRUE(app.requests().empty());
  auto end = mcp->finish();
  EXPECT_EQ(end.code, 0);
  // Empty output shows no stray line was written after the last probe, and empty err shows none of
  // the bad input was logged.
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
}

TEST_F(Protocol, ToolListIsExact) {
  auto mcp = start();
  auto line = lines_for(*mcp, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  ASSERT_EQ(line.size(), 1u);
  // Parsing kExpectedToolList and dumping it again sorts its keys, so the server's line must be in
  // that same sorted, compact form.
  json expected{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"tools", json::parse(velmor::testing::kExpectedToolList)}}}};
  EXPECT_EQ(line[0], expected.dump());
  // This pins the raw start of the line: description sorts before name, so the first tool opens
  // with its description.
  EXPECT_TRUE(line[0].starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Start a velmor job (a browser)"));
}

TEST_F(Protocol, RequestsAreAnsweredOneAtATimeInOrder) {
  constexpr const char* kView = "/api/sessions/s_00000000000000a1?after=0";
  // The single scripted view always says running, so the wait polls until its 3 seconds run out.
  app.answer("GET", kView, {AppAnswer::json({{"ok", true}, {"session", {{"status", "running"}}}})});
  auto mcp = start();
  // The ping waits in the input behind the wait.
  mcp->write(
      R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"wait_for_job","arguments":{"id":"s_00000000000000a1","seconds":3}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"ping","method":"ping"})"
      "\n");
  // Getting the wait's reply first and the ping's second shows the ping was not answered while the
  // wait was still polling.
  auto first = mcp->read_line();
  auto second = mcp->read_line();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first,
            R"({"id":"wait","jsonrpc":"2.0","result":{"content":[{"text":"status: running","type":"text"}]}})");
  EXPECT_EQ(*second, R"({"id":"ping","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(app.count(kView), 3u);  // at 0, 2 and 4 seconds
}

TEST_F(Protocol, EndsWithStatusZeroAtEndOfInputAnsweringALastUnendedLine) {
  auto mcp = start();
  // There is no trailing line feed, so the server must still answer the final line when input
  // ends.
  mcp->write(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  auto end = mcp->finish();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(Protocol, InputThatIsNotUtf8EndsTheServerWithAnError) {
  auto mcp = start();
  // The middle line contains the byte 0xff, which is never valid UTF-8. Only the first ping is
  // answered, and the third line is never reached.
  mcp->write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n"
             "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
  auto end = mcp->finish();
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(end.err,
            "Error: velmor mcp\n\nCaused by:\n    computer: stdin: stream did not contain valid UTF-8\n");
}

TEST_F(Protocol, AFailedWriteEndsTheServerWithAnError) {
  auto mcp = start();
  // With our read end closed, the server's write of the ping reply fails.
  mcp->close_output();
  mcp->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto end = mcp->finish();
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.err, "Error: velmor mcp\n\nCaused by:\n    computer: stdout: Broken pipe\n");
}

TEST_F(Protocol, PortMustFitSixteenBits) {
  // 70000 is above 65535, the largest 16-bit value. The test requires exit code 2 and the rejected
  // value named in the message; no app is needed.
  auto run = velmor::testing::run_velmor({"mcp", "--port", "70000"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("70000"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmor::mcp_server
