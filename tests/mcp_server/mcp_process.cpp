/*
 * Drives the velmor binary's mcp subcommand as a child process over pipes. The constructor spawns
 * it in the test home with the setting variables removed and keeps the raw standard-output
 * descriptor. write and send feed standard input; read_line splits standard output into lines
 * through the pending_ buffer; request and call_tool pair one sent line with the next line read.
 * finish closes input, waits for the exit and gathers what remains on both outputs. tool_text
 * pulls the first content text and the isError flag out of a tools/call reply.
 */
#include "mcp_server/mcp_process.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/env_guard.h"
#include "support/run_velmor.h"

namespace velmor::testing {
namespace {

// Everything readable from `fd` until it ends or `limit` passes.
std::string drain(int fd, std::chrono::milliseconds limit) {
  std::string out;
  if (fd < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // When a 100 ms poll finds nothing, the loop just runs again so the deadline is checked. End
    // of file or a read error stops at once.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

McpProcess::McpProcess(const std::vector<std::string>& args, const std::filesystem::path& home) {
  core::ProcessSpec spec;
  spec.program = velmor_binary().string();
  spec.args = {"mcp"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // Each name in kSettingVariables is removed from the child's environment, so the test runner's
  // own settings cannot change how the server behaves.
  for (const char* name : kSettingVariables) spec.env_remove.push_back(name);
  spec.env_set["VELMOR_HOME"] = home.string();
  spec.cwd = home;
  spec.stderr_mode = core::Stdio::Pipe;
  auto started = core::Process::spawn(spec);
  if (!started) throw std::runtime_error(started.error().to_string());
  process_.emplace(std::move(*started));
  // Taking the descriptor here lets read_line poll and read it directly. close_output and finish
  // are then the only places it is closed.
  out_fd_ = process_->release_stdout();
}

void McpProcess::write(const std::string& text) {
  auto written = process_->write_stdin(text);
  ASSERT_TRUE(written) << written.error().to_string();
}

std::optional<std::string> McpProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Buffered lines are returned before any new read, so when one read brings several replies,
    // each later call still gets its own line.
    auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // The time left is recomputed on every pass, so one limit covers all the reads needed for a
    // single line rather than each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    // End of output or a read error returns nothing. Any bytes already in pending_ stay there, so
    // finish can still report them.
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json McpProcess::request(const nlohmann::json& message, std::chrono::milliseconds limit) {
  send(message.dump());
  auto line = read_line(limit);
  // A discarded value instead of an exception lets a test check is_discarded() or compare the
  // result when the reply is missing or not JSON.
  if (!line) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(*line, nullptr, false);
}

nlohmann::json McpProcess::call_tool(const std::string& name, const nlohmann::json& arguments,
                                     std::chrono::milliseconds limit) {
  return request({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", name}, {"arguments", arguments}}}},
                 limit);
}

void McpProcess::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

McpExit McpProcess::finish(std::chrono::milliseconds limit) {
  McpExit result;
  // Closing standard input is the end-of-input signal the server is expected to exit on.
  process_->close_stdin();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<core::ExitStatus> status;
  while (!(status = process_->try_wait()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!status) {
    // stop_group ends a server that did not exit, so it cannot outlive the test. The failure is
    // recorded and the result keeps code -1 and empty outputs.
    process_->stop_group();
    ADD_FAILURE() << "velmor mcp did not end after its input closed";
    return result;
  }
  result.code = status->code;
  // pending_ comes first because read_line may already hold the start of a line it never
  // completed.
  result.out = pending_ + drain(out_fd_, std::chrono::seconds(2));
  result.err = drain(process_->stderr_fd(), std::chrono::seconds(2));
  close_output();
  return result;
}

ToolText tool_text(const nlohmann::json& reply) {
  ToolText t;
  // An error reply, which has no result, gives empty text and is_error false.
  const auto& result = reply.value("result", nlohmann::json::object());
  if (result.contains("content") && !result["content"].empty())
    t.text = result["content"][0].value("text", "");
  t.is_error = result.value("isError", false);
  return t;
}

}  // namespace velmor::testing
