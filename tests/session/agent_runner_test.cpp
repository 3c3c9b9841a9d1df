/*
 * Tests that AgentRunner::for_session carries every field of an operator's RunReport across, and
 * that only the two pausing outcomes are reworded. They also check that AgentRunner::run, with no
 * model configured, returns the agent's error for failure_message to word. The first test reuses
 * one report and swaps its outcome four times, so each outcome kind is checked against the same
 * surrounding fields.
 */
#include <gtest/gtest.h>

#include "session/session.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::session {
namespace {

TEST(AgentRunner, TheOperatorsReportInARunnersTerms) {
  // Every field gets a distinct non-default value, so a field that for_session drops or resets
  // shows up as a failed comparison below.
  op::RunReport report;
  report.mode = "browse";
  report.remembered = {"fact: likes trains"};
  report.final_screen = tools::Image{"image/png", "AAAA"};
  report.procedure = "p_1";
  report.recalled = "Book a train";
  report.pending_action = "browser_click Pay";
  report.tokens = model::TokenUse{10, 2, 3, true};
  report.result = nlohmann::json{{"kind", "text"}};
  report.split.steps = 4;
  report.stopped_early = true;

  report.outcome = op::Done{"Booked."};
  // A Done outcome comes back with its answer word for word.
  op::RunReport out = AgentRunner::for_session(report);
  ASSERT_TRUE(std::holds_alternative<op::Done>(out.outcome));
  EXPECT_EQ(std::get<op::Done>(out.outcome).answer, "Booked.");
  EXPECT_EQ(out.mode, "browse");
  EXPECT_EQ(out.remembered, report.remembered);
  EXPECT_EQ(out.final_screen->data, "AAAA");
  EXPECT_EQ(out.procedure, "p_1");
  EXPECT_EQ(out.recalled, "Book a train");
  EXPECT_EQ(out.pending_action, "browser_click Pay");
  EXPECT_EQ(out.tokens.input_tokens, 10u);
  EXPECT_TRUE(out.tokens.estimated);
  EXPECT_EQ(out.result, report.result);
  EXPECT_EQ(out.split.steps, 4u);
  EXPECT_TRUE(out.stopped_early);
  // episode_id was never set on the report, so it must still be empty after the conversion.
  EXPECT_FALSE(out.episode_id);

  // Both ways of pausing keep their kind and are worded for the session.
  report.outcome = op::Stopped{"Last step: browser_click Next"};
  // For example, the summary "Last step: browser_click Next" becomes "Paused. Last step:
  // browser_click Next", and StepLimit gets the same prefix.
  out = AgentRunner::for_session(report);
  ASSERT_TRUE(std::holds_alternative<op::Stopped>(out.outcome));
  EXPECT_EQ(std::get<op::Stopped>(out.outcome).summary, "Paused. Last step: browser_click Next");
  report.outcome = op::StepLimit{"Last step: browser_click Next"};
  out = AgentRunner::for_session(report);
  ASSERT_TRUE(std::holds_alternative<op::StepLimit>(out.outcome));
  EXPECT_EQ(std::get<op::StepLimit>(out.outcome).summary, "Paused. Last step: browser_click Next");

  // A NeedsPerson outcome keeps both its kind and its question untouched.
  report.outcome = op::NeedsPerson{"login", "Sign in to example.com"};
  out = AgentRunner::for_session(report);
  ASSERT_TRUE(std::holds_alternative<op::NeedsPerson>(out.outcome));
  EXPECT_EQ(std::get<op::NeedsPerson>(out.outcome).kind, "login");
  EXPECT_EQ(std::get<op::NeedsPerson>(out.outcome).question, "Sign in to example.com");
}

// Without any model configured the agent's own error comes back unchanged,
// for the driver to put in the person's words.
TEST(AgentRunner, ReturnsTheAgentsErrorUnchanged) {
  // Home and auth home point into an empty temporary directory, so Config::from_env loads but
  // finds no model to use.
  velmor::testing::CleanEnv env;
  velmor::testing::TempDir home;
  env.set("VELMOR_HOME", home.path().string());
  env.set("VELMOR_AUTH_HOME", (home / "auth").string());
  auto config = Config::from_env();
  ASSERT_TRUE(config);
  AgentRunner runner(*config);
  op::RunOptions options;
  options.observer = std::make_shared<op::Quiet>();
  auto out = runner.run("Find flights", "", options);
  // The run fails rather than returning a report.
  ASSERT_FALSE(out);
  EXPECT_EQ(failure_message(out.error()),
            "I need a model first. Open Settings and sign in with ChatGPT or paste a key.");
}

}  // namespace
}  // namespace velmor::session
