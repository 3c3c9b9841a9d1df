// Every turn of a job as the provider receives it: the job loop over the
// real model client, talking to the fake provider on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "mind/mind.h"
#include "model/model.h"
#include "operator/fakes.h"
#include "support/fake_provider.h"

namespace velmor::op {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::FakeProvider;
using velmor::testing::FakeRequest;

// A reflection that learned nothing; every finished job of two steps asks.
constexpr const char* kNothingLearned = R"({"memories":[],"procedure":null,"note":""})";

// Points the harness at a real ModelClient built from the fake provider's config. Each test can
// then check the JSON requests the provider recorded, not the loop's internal calls.
class JobTurns : public testing::LoopHarness {
 protected:
  JobTurns() {
    auto client = model::ModelClient::from_config(fake.config());
    // EXPECT rather than ASSERT, so a bad config is reported and chat_model is left unset.
    EXPECT_TRUE(client) << client.error().to_string();
    if (client) chat_model = std::make_shared<model::ModelClient>(std::move(*client));
  }

  // The messages of request `i`: role and content, the system prompt first.
  json messages(std::size_t i) const { return fake.requests().at(i).json()["messages"]; }
  // Roles of request i in order, with the system prompt first.
  std::vector<std::string> roles(std::size_t i) const {
    std::vector<std::string> out;
    for (const auto& m : messages(i)) out.push_back(m["role"]);
    return out;
  }
  // Content of the last message of request i, read as a string. nlohmann::json throws if that
  // content is an image array.
  std::string last_text(std::size_t i) const { return messages(i).back()["content"]; }

  FakeProvider fake;
};

// 31 navigations, then done. The 32nd request's step log omits step 1. Steps 2 to 21 show only
// tool and URL, with a cross on the failed step. The latest ten add the thought and the
// observation.
TEST_F(JobTurns, StepLogAfterThirtyOneStepsShowsTheLastThirty) {
  browsers->answer = [](const tools::ToolCall& c) -> Result<tools::ToolResult> {
    // Page 5 fails, so its log line gets the cross mark.
    if (c.args["url"] == "https://shop.test/5")
      return fail(Error::computer("net::ERR_CONNECTION_REFUSED"));
    return tools::ToolResult{"page after " + c.name, "https://shop.test/", std::nullopt};
  };
  for (int i = 1; i <= 31; ++i)
    fake.push_text(act("browser_navigate", {{"url", "https://shop.test/" + std::to_string(i)}},
                       "go " + std::to_string(i)));
  fake.push_text(done("Visited them all.")).push_text(kNothingLearned);
  auto report = run("visit every page");
  ASSERT_EQ(std::get<Done>(report.outcome).answer, "Visited them all.");

  // 31 actions, the done and the reflection make 33 requests.
  ASSERT_EQ(fake.request_count(), 33u);
  // The first request has no history: the system prompt, the job, then the turn.
  EXPECT_EQ(roles(0), (std::vector<std::string>{"system", "user", "user"}));
  // By request 31 the step log sits between the job and the turn as an assistant message.
  EXPECT_EQ(roles(31), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  std::string expected = "What you have done so far:\n(1 earlier steps omitted)\n";
  for (int i = 2; i <= 21; ++i)
    expected += "- browser_navigate https://shop.test/" + std::to_string(i) +
                (i == 5 ? " \u2717" : "") + "\n";
  // The last ten steps also show the thought in parentheses and the observation after an arrow.
  for (int i = 22; i <= 31; ++i)
    expected += "- browser_navigate https://shop.test/" + std::to_string(i) + " (go " +
                std::to_string(i) + ") \u2192 page after browser_navigate\n";
  EXPECT_EQ(messages(31)[2]["content"], expected);
  EXPECT_EQ(messages(31)[1]["content"], "Job:\nvisit every page");
}

// Checks the steer, the repeat note and the desktop screenshot in the provider's request format.
// The image turns the last message's content into an array, with the data URL first and the text
// second.
TEST_F(JobTurns, TurnsCarryTheSteerTheRepeatNoteAndTheScreenshot) {
  observer->steers = {std::string(600, 's')};
  for (int i = 0; i < 3; ++i)
    fake.push_text(act("browser_click", {{"element", "Next"}, {"ref", "e9"}}));
  fake.push_text(act("screenshot", json::object(), "look at the screen"));
  fake.push_text(done("Paged through.")).push_text(kNothingLearned);
  RunOptions options;
  options.desktop_allowed = true;
  run("page through the results", options);

  ASSERT_EQ(fake.request_count(), 6u);
  EXPECT_THAT(last_text(0), ::testing::StartsWith(
                                "The person just added, mid-job: \"" + std::string(500, 's') +
                                "\u2026\"\nFold that in and keep going.\n\nLatest observation:\n"));
  EXPECT_THAT(last_text(1), Not(HasSubstr("The person just added")));
  const std::string note =
      "Note: You have sent this exact action three times. It is not working. Take a snapshot to "
      "re-read the "
      "page, try a different element or route, or ask_user if you are stuck.\n\n";
  EXPECT_THAT(last_text(2), Not(HasSubstr(note)));
  EXPECT_THAT(last_text(3), HasSubstr(note));

  // The desktop's screenshot rides on the next turn only.
  json content = messages(4).back()["content"];
  // Request 4 follows the screenshot action. Request 3's last message stays a plain string.
  ASSERT_TRUE(content.is_array()) << content.dump();
  EXPECT_EQ(content[0]["image_url"]["url"], "data:image/png;base64,UE5H");
  EXPECT_THAT(content[1]["text"].get<std::string>(),
              HasSubstr("Latest observation:\n{\"ok\":true}"));
  EXPECT_TRUE(messages(3).back()["content"].is_string());
}

// Recomputes the split from what the provider received, counting each message as characters over
// four rounded up. System plus memory must equal the system prompts plus job messages. Log must
// equal the messages in between, and observation the last message of each request.
TEST_F(JobTurns, TokenSplitAddsUpToWhatWasSent) {
  mind::Mind mind(home / "memory");
  mind::Reflection learned;
  learned.memories.push_back({"profile", "Name: Yorrin", 0.9});
  ASSERT_TRUE(mind.absorb(learned, std::nullopt));
  // A journal entry from an earlier job. Its answer showing up in the first job message is how
  // memory reaches that message.
  ASSERT_TRUE(mind.journal_append({"s_old", "Find the kettle price at the shop", "browse",
                                   "The kettle cost 40 dollars.", std::nullopt}));
  fake.push_text(
      act("browser_navigate", {{"url", "https://shop.test/"}}, "open the shop", "left: the price"));
  fake.push_text(act("browser_click", {{"element", "Kettles"}, {"ref", "e4"}}, "see kettles"));
  fake.push_text(done("The kettle costs 38 dollars now."));
  fake.push_text(kNothingLearned);
  auto report = run("find the kettle price again");

  auto tokens = [](const json& text) {
    // Adding 3 before dividing rounds up: 10 characters count as 3 tokens.
    return (core::char_count(text.get<std::string>()) + 3) / 4;
  };
  std::uint64_t system = 0, first = 0, between = 0, last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    json sent = messages(i);
    system += tokens(sent.front()["content"]);
    first += tokens(sent[1]["content"]);
    // The messages between the job and the last one form the step log.
    for (std::size_t m = 2; m + 1 < sent.size(); ++m) between += tokens(sent[m]["content"]);
    last += tokens(sent.back()["content"]);
  }
  const TokenSplit& split = report.split;
  EXPECT_EQ(split.steps, 3u);
  EXPECT_GT(split.memory, 0u);
  EXPECT_THAT(messages(0)[1]["content"].get<std::string>(),
              HasSubstr("The kettle cost 40 dollars."));
  // Only the sum is checked, because memory appears both in the system prompt and in the job
  // message.
  EXPECT_EQ(split.system + split.memory, system + first);
  EXPECT_EQ(split.log, between);
  EXPECT_EQ(split.observation, last);
}

}  // namespace
}  // namespace velmor::op
