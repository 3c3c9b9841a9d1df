// `velmor mcp` as a child process that a test talks to line by line, as an
// MCP client would: lines written to its standard input, reply lines read
// from its standard output with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"

namespace velmor::testing {

struct McpExit {
  int code = -1;
  std::string out;  // what was left unread on standard output
  std::string err;
};

class McpProcess {
 public:
  // Starts `velmor mcp` with `args` after "mcp", the home `home` and no
  // other settings from the test's environment.
  McpProcess(const std::vector<std::string>& args, const std::filesystem::path& home);
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Writes `text` as is (add the line end yourself).
  void write(const std::string& text);
  // Writes `line` and a line feed.
  void send(const std::string& line) { write(line + "\n"); }
  // The next line on standard output without its line feed; nothing when
  // none came within `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends a request and returns the next line parsed (discarded when none
  // or not JSON).
  nlohmann::json request(const nlohmann::json& message,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A tools/call with id 1 and its reply.
  nlohmann::json call_tool(const std::string& name, const nlohmann::json& arguments,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Closes our end of its standard output, so its next write fails.
  void close_output();
  // Closes its standard input and waits (up to `limit`) for the end.
  McpExit finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::optional<core::Process> process_;
  int out_fd_ = -1;
  std::string pending_;
};

// The text and error flag of a tools/call reply.
struct ToolText {
  std::string text;
  bool is_error = false;
};
ToolText tool_text(const nlohmann::json& reply);

}  // namespace velmor::testing
