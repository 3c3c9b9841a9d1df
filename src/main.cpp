// The velmor command line: parse, load the configuration, install the
// interrupt handler, run one subcommand.
#include <signal.h>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "core/command_line.h"
#include "core/config.h"
#include "core/console.h"
#include "core/interrupt.h"
#include "ledger/ledger.h"
#include "mcp_server/mcp_server.h"
#include "mind/mind.h"
#include "operator/operator.h"
#include "tools/browser.h"
#include "ui/ui.h"

namespace {

using velmor::Config;
using velmor::Result;
using velmor::core::ArgKind;
using velmor::core::ArgSpec;
using velmor::core::CommandSpec;
using velmor::core::ParsedCommand;

using Action = std::function<Result<int>(const Config&, const ParsedCommand&)>;

// Pairs the spec given to the parser with the action main runs when the parsed command name equals
// spec.name; one table feeds both, so a command is reachable only if it is listed in
// subcommands().
struct Subcommand {
  CommandSpec spec;
  Action action;
};

// Output is gathered in a buffer and printed even when memory_command fails, so any partial text
// appears before main reports the error; the forget option is passed on as given, empty when
// absent.
Result<int> memory(const Config& config, const ParsedCommand& args) {
  std::ostringstream out;
  auto done = velmor::mind::memory_command(config, args.value("forget"), out);
  velmor::core::print_out(out.str());
  if (!done) return velmor::fail(done.error());
  return 0;
}

// Same pattern as memory: printed output first, then the failure, if any, is handed back to main.
Result<int> seed(const Config& config, const ParsedCommand&) {
  std::ostringstream out;
  auto done = velmor::ledger::seed_command(config, out);
  velmor::core::print_out(out.str());
  if (!done) return velmor::fail(done.error());
  return 0;
}

// VELMOR_TRY returns a failed check early as the command's failure; success becomes exit code 0.
Result<int> ping(const Config& config, const ParsedCommand&) {
  VELMOR_TRY(velmor::commands::ping(config));
  return 0;
}

Result<int> app(const Config&, const ParsedCommand&) {
  VELMOR_TRY(velmor::commands::open_desktop_app());
  return 0;
}

// The parser always fills "port" (default "8787", checked by validate_u16), so the value_or
// fallback and stoul see digits in 0 to 65535.
Result<int> mcp(const Config&, const ParsedCommand& args) {
  // The parser has checked that the value fits 16 bits.
  auto port = static_cast<std::uint16_t>(std::stoul(args.value("port").value_or("8787")));
  auto served = velmor::mcp_server::serve(port);
  if (!served) return velmor::fail(served.error().context("velmor mcp"));
  return 0;
}

// serve_with yields an error value, which is returned with "velmor ui" added as context.
Result<int> ui(const Config& config, const ParsedCommand& args) {
  // The parser has checked that the value fits 16 bits.
  velmor::ui::ServeOptions options{
      .port = static_cast<std::uint16_t>(std::stoul(args.value("port").value_or("8787"))),
      .open = args.flag("open"),
      .demo = args.flag("demo"),
  };
  return velmor::fail(velmor::ui::serve_with(config, options).context("velmor ui"));
}

// Positionals are required (the true field) with no default or validator, which is why the ask and
// run lambdas can dereference their value.
ArgSpec positional(std::string name, std::string help) {
  return {ArgKind::Positional, std::move(name), "", std::move(help), std::nullopt, true, {}};
}

// Shared by ui and mcp: default "8787", checked by validate_u16 before any action runs.
ArgSpec port_option(std::string help) {
  return {ArgKind::Option, "port", "PORT", std::move(help), "8787", false, velmor::core::validate_u16};
}

// Flags are optional and carry no value name or default.
ArgSpec flag(std::string name, std::string help) {
  return {ArgKind::Flag, std::move(name), "", std::move(help), std::nullopt, false, {}};
}

// The order here is the order the commands are registered with the parser.
std::vector<Subcommand> subcommands() {
  return {
      {{"ask", "Send one message, as the app would. Chat or job, velmor decides",
        {positional("MESSAGE", "What to say")}},
       [](const Config& c, const ParsedCommand& a) { return velmor::op::run_ask(c, *a.value("MESSAGE")); }},
      {{"run", "Run one job through the loop, printing each action", {positional("TASK", "The job")}},
       [](const Config& c, const ParsedCommand& a) { return velmor::op::run_job(c, *a.value("TASK")); }},
      {{"memory", "Show what velmor remembers (memories and procedures)",
        {{ArgKind::Option, "forget", "FORGET", "Forget one entry by id, or `all`", std::nullopt, false, {}}}},
       memory},
      {{"ping", "Check the model, the browser helper, the desktop helper and Qdrant", {}}, ping},
      {{"seed", "Seed a few Engram + ReasoningBank demo nodes into the Qdrant ledger", {}}, seed},
      {{"ui", "Serve the local app on 127.0.0.1",
        {port_option("Port on 127.0.0.1"), flag("open", "Open the app in the browser"),
         flag("demo", "Scripted demo runner: no keys, no network, nothing is really clicked")}},
       ui},
      {{"app", "Open the Velmor desktop app", {}}, app},
      {{"mcp",
        "Serve velmor as an MCP server over stdio, for Claude Code, Codex, Cursor and other agents. "
        "Talks to the running app on this port",
        {port_option("Port the velmor app listens on")}},
       mcp},
  };
}

// Closes whatever outlives a job (parked browsers) when the person presses
// Ctrl-C.
void interrupt_cleanup() { velmor::tools::close_parked_browsers(); }

}  // namespace

// Steps run in a fixed order: parse, load config, install the interrupt handler, run one action;
// help or a parse error ends the program before the environment is read.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto table = subcommands();
  velmor::core::ProgramSpec program{
      "velmor", "0.1.0", "An agent that does long computer jobs for you and gets better at them", {}};
  for (const auto& s : table) program.commands.push_back(s.spec);

  // The whole argv, program name included, goes to the parser; on help, version or a bad command
  // line it returns text for both streams and the exit code to use.
  auto outcome = velmor::core::parse_command_line(program, std::vector<std::string>(argv, argv + argc));
  if (!outcome.parsed) {
    velmor::core::print_out(outcome.out);
    velmor::core::print_err(outcome.err);
    return outcome.exit_code;
  }

  // Loaded only after parsing succeeds, so a help request works even when the environment would
  // not give a valid config.
  auto config = Config::from_env();
  if (!config) {
    velmor::core::print_err(config.error().context("loading config").report());
    return 1;
  }

  // Installed only once a command is about to run; Ctrl-C then closes parked browsers.
  velmor::core::install_interrupt_handler(interrupt_cleanup);

  // Linear scan by name; the parser only accepts registered names, so the final return 1 is
  // reached only if no entry matches.
  for (const auto& s : table) {
    if (s.spec.name != outcome.parsed->command) continue;
    // Failures come back as values; an exception reaching this far is a
    // fault, reported like any other failure rather than as an abort.
    Result<int> result = 1;
    // An exception from an action becomes an ordinary Error, so it is reported through the same
    // path as returned failures.
    try {
      result = s.action(*config, *outcome.parsed);
    } catch (const std::exception& e) {
      result = velmor::fail(velmor::Error::other(e.what()));
    }
    // Any failure prints its report on stderr and exits with 1.
    if (!result) {
      velmor::core::print_err(result.error().report());
      return 1;
    }
    // On success the action's own code becomes the exit code.
    return *result;
  }
  return 1;
}
