// `velmor run` and `velmor ask` end to end: the real binary against the fake
// provider and, where the job browses, the real browser server on pages
// served on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

#include "operator/expected_prompt.h"
#include "support/fake_provider.h"
#include "support/local_site.h"
#include "support/run_velmor.h"
#include "support/temp_dir.h"

namespace velmor::op {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::FakeProvider;
using velmor::testing::FakeRequest;
using velmor::testing::FakeUsage;
using velmor::testing::LocalSite;
using velmor::testing::VelmorRun;

// Reply to the learning call after a job that finds nothing: no memories, no procedure, empty
// note.
constexpr const char* kNoFindings = R"({"memories":[],"procedure":null,"note":""})";

// Builds a reply in the action shape. `progress` is added only when it is non-empty, so most
// scripted replies carry none.
std::string act(const std::string& tool, json args, const std::string& thought,
                const std::string& progress = "") {
  json reply{{"tool", tool}, {"arguments", std::move(args)}, {"thought", thought}};
  if (!progress.empty()) reply["progress"] = progress;
  return reply.dump();
}

std::string done(const std::string& answer, const std::string& thought = "finished") {
  return json{{"tool", "done"}, {"answer", answer}, {"thought", thought}}.dump();
}

// What a chat-completions request carried.
std::string system_of(const FakeRequest& request) {
  // Message 0 holds the system prompt. The last message is the newest user turn, where the
  // observation sits.
  return request.json()["messages"][0]["content"];
}
std::string last_text(const FakeRequest& request) {
  return request.json()["messages"].back()["content"];
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  // std::getline drops each newline, so the returned lines end without one.
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line);
  return found;
}

class ConsoleRun : public ::testing::Test {
 protected:
  // The fake provider's settings are used with this fixture's own VELMOR_HOME, so memories and
  // checkpoints from one command are seen by the next one in the same test. The timeout is 150
  // seconds because browser tests launch a real browser.
  VelmorRun velmor(const std::vector<std::string>& args) {
    auto env = fake.env();
    env["VELMOR_HOME"] = home.path().string();
    // A coder installed on the developer's Mac would change the prompt.
    env["VELMOR_CODER"] = "native";
    // Only when need_browser found a chromium does the browser server get pointed at it, with the
    // sandbox turned off.
    if (chromium) {
      env["PLAYWRIGHT_MCP_EXECUTABLE_PATH"] = *chromium;
      env["VELMOR_BROWSER_NO_SANDBOX"] = "1";
    }
    return velmor::testing::run_velmor(args, {.env = env, .timeout = std::chrono::seconds(150)});
  }

  // Browser tests skip where npx or chromium is missing.
  void need_browser() {
    chromium = velmor::testing::chromium_for_tests();
    if (!chromium) GTEST_SKIP() << "npx or chromium is not installed";
  }

  FakeProvider fake;
  velmor::testing::TempDir home;
  std::optional<std::string> chromium;
};

// The button's onclick rewrites the status paragraph, so a snapshot taken after the click shows
// whether the click actually ran.
const std::string kShopFront =
    "<html><head><title>Shop front</title></head><body><h1>Welcome</h1>"
    "<button onclick=\"document.getElementById('status').textContent='Button was pressed'\">Press "
    "me</button><p id=\"status\">Waiting</p></body></html>";

TEST_F(ConsoleRun, BrowsesClicksFinishesAndLearns) {
  need_browser();
  LocalSite site({{"/", LocalSite::html(kShopFront)}});
  // Each of the three browsing calls reports 1000 in and 50 out, and the learning call reports 400
  // and 40. That gives in=3×1000+400=3400 and out=3×50+40=190 in the final report line.
  const FakeUsage turn{1000, 0, 50};
  fake.push_text(act("browser_navigate", {{"url", site.url("/")}}, "open the shop",
                     "done: nothing yet\nleft: press the button"),
                 turn);
  // Like a model, the next replies read the page they were shown.
  fake.push_reply(
      [](const FakeRequest& r) {
        // The ref is looked up in the page snapshot the prompt just carried, so the click only
        // works if the snapshot really lists the button.
        std::string ref = velmor::testing::snapshot_ref(last_text(r), "button", "Press me");
        return act("browser_click", {{"element", "Press me button"}, {"ref", ref}}, "press it");
      },
      turn);
  fake.push_reply(
      [](const FakeRequest& r) {
        // The answer claims a press only when the post-click snapshot shows the new text.
        bool pressed = last_text(r).find("Button was pressed") != std::string::npos;
        return done(pressed ? "The page now says: Button was pressed."
                            : "The click changed nothing.");
      },
      turn);
  fake.push_text(
      R"({"memories":[{"kind":"profile","text":"Name: Yorrin","confidence":0.9}],"procedure":null,"note":""})",
      FakeUsage{400, 0, 40});

  auto run = velmor({"run", "press the button on the shop front"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "The page now says: Button was pressed.\n");
  // Each "[browse]" line is the tool, its short argument text, two spaces, an em dash and the
  // thought.
  auto actions = lines_starting(run.err, "[browse] ");
  ASSERT_EQ(actions.size(), 3u) << run.err;
  EXPECT_EQ(actions[0], "[browse] browser_navigate " + site.url("/") + "  \u2014 open the shop");
  EXPECT_EQ(actions[1], "[browse] browser_click Press me button  \u2014 press it");
  EXPECT_EQ(actions[2], "[browse] done The page now says: Button was pressed.  \u2014 finished");
  EXPECT_EQ(lines_starting(run.err, "[page] ").front(), "[page] " + site.url("/"));
  EXPECT_THAT(
      run.err,
      EndsWith(
          "\nmode=browse steps=3 tokens in=3400 out=190\nremembered: profile: Name: Yorrin\n"));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Nothing is remembered yet, so the system prompt is the bare one, and the first observation
  // asks for a plan.
  EXPECT_EQ(system_of(requests[0]), testing::kBareSystemPrompt);
  EXPECT_EQ(last_text(requests[0]),
            "Latest observation:\n(nothing yet. Start with a plan in `progress`, then your first "
            "action.)\n\nNext action as one JSON object.");
  // The first reply's progress note opens the next prompt.
  EXPECT_THAT(
      last_text(requests[1]),
      StartsWith("Your last progress note:\ndone: nothing yet\nleft: press the button\n\n"));

  // What was learned is kept and shapes the next job's prompt.
  auto memory = velmor({"memory"});
  ASSERT_EQ(memory.exit_code, 0) << memory.err;
  EXPECT_THAT(memory.out, HasSubstr("[profile] Name: Yorrin"));
  // This job makes one call, request 4 after the earlier four. Its system prompt shows the stored
  // profile appended.
  fake.push_text(done("It is sunny."));
  auto next = velmor({"run", "check the weather page"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(system_of(fake.requests().at(4)),
            std::string(testing::kBareSystemPrompt) +
                "\n\nWhat you know about this person (use quietly, do not recite):\n- [profile] "
                "Name: Yorrin\n");
}

// The first `done` has the answer "done" and is sent back as too thin; the second `done` ends the
// job. steps=5 counts both done replies, yet only the accepted one prints a "[browse] done" line.
TEST_F(ConsoleRun, ThinAnswerIsSentBackOnce) {
  need_browser();
  std::string notes =
      "<html><head><title>Town notes</title></head><body><h1>Town notes</h1>"
      "<p>The ferry runs every hour.</p><p>The lighthouse museum opens at nine.</p></body></html>";
  LocalSite site({{"/notes", LocalSite::html(notes)}});
  fake.push_texts({act("browser_navigate", {{"url", site.url("/notes")}}, "open the notes"),
                   act("browser_read_page", json::object(), "read them"),
                   act("browser_find", {{"query", "lighthouse"}}, "find the museum"), done("done"),
                   done("The ferry runs every hour and the lighthouse museum opens at nine."),
                   kNoFindings});

  auto run = velmor({"run", "summarize the town notes"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "The ferry runs every hour and the lighthouse museum opens at nine.\n");
  EXPECT_EQ(lines_starting(run.err, "[browse] done ").size(), 1u) << run.err;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Request 3 is the prompt that follows browser_find and carries what the find returned.
  EXPECT_THAT(last_text(requests[3]), HasSubstr("The lighthouse museum opens at nine"));
  EXPECT_THAT(
      last_text(requests[4]),
      HasSubstr(
          "Latest observation:\nNot finished: your `answer` was \"done\", and that is all the "
          "person will ever see of this job."));
  EXPECT_THAT(run.err, HasSubstr("\nmode=browse steps=5 tokens in="));
}

// The click on "Place order" is held and turned into a question for the person. The job exits 0
// with that question as its output, and steps=2 counts the held click.
TEST_F(ConsoleRun, IrreversibleClickWaitsForThePerson) {
  need_browser();
  LocalSite site(
      {{"/cart", LocalSite::html("<html><head><title>Cart</title></head><body><h1>Your cart</h1>"
                                 "<button onclick=\"fetch('/ordered')\">Place order</button>"
                                 "</body></html>")},
       {"/ordered", LocalSite::html("ordered")}});
  fake.push_text(act("browser_navigate", {{"url", site.url("/cart")}}, "open the cart"));
  fake.push_reply([](const FakeRequest& r) {
    std::string ref = velmor::testing::snapshot_ref(last_text(r), "button", "Place order");
    return act("browser_click", {{"element", "Place order"}, {"ref", ref}}, "place the order");
  });

  auto run = velmor({"run", "order what is in my cart"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "[action] Before I do this: place the order. (browser_click Place order) Go ahead?\n");
  EXPECT_EQ(lines_starting(run.err, "[browse] ").back(),
            "[browse] confirm browser_click Place order  \u2014 place the order");
  EXPECT_THAT(run.err, HasSubstr("\nmode=browse steps=2 tokens in="));
  // The cart was loaded once by the navigate, and the order endpoint was never fetched, so the
  // click never reached the page.
  EXPECT_EQ(site.hits("/cart"), 1);
  EXPECT_EQ(site.hits("/ordered"), 0);
}

// Jobs that end without an answer still exit with status 0 and say why on
// standard output.
TEST_F(ConsoleRun, HandOffsAndGivingUpEndWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> script;
    std::string out_starts, out_ends, err_has;
  };
  const Case cases[] = {
      {"ask_user",
       [](FakeProvider& f) {
         f.push_text(act("ask_user", {{"question", "Which day should I book?"}}, "need the day"),
                     FakeUsage{10, 0, 5});
       },
       "[question] Which day should I book?\n", "",
       "[browse] ask_user Which day should I book?  \u2014 need the day\n\nmode=browse steps=1 "
       "tokens in=10 out=5\n"},
      {"counts past the largest number",
       [](FakeProvider& f) {
         // Two calls of 2^63 tokens each add up past 2^64: the total stops
         // at the largest count instead of wrapping round to 0.
         const std::uint64_t half = std::uint64_t{1} << 63;
         // The first reply is prose and unparsable, but its tokens still count; 2^63 + 2^63 = 2^64
         // is clamped to 18446744073709551615.
         f.push_text("I would click it.", FakeUsage{half, 0, half});
         f.push_text(act("ask_user", {{"question", "Which day should I book?"}}, "need the day"),
                     FakeUsage{half, 0, half});
       },
       "[question] Which day should I book?\n", "",
       "tokens in=18446744073709551615 out=18446744073709551615\n"},
      {"three unparsable replies",
       [](FakeProvider& f) {
         // Three unparsable replies in a row end the job with steps=0, and the output points to
         // the saved checkpoint.
         f.push_texts({"I would click it.", R"({"thought":"no tool"})", "Let me think."});
       },
       "I had to stop: I could not produce a valid next step three times in a row. Send the task "
       "again "
       "and I will start from the saved checkpoint.\n",
       "", "\nmode=browse steps=0 tokens in="},
      {"model failing three times",
       [](FakeProvider& f) {
         // Three HTTP 500 answers mean three failed attempts; stderr names the third.
         for (int i = 0; i < 3; ++i) f.push_status(500, R"({"error":{"message":"overloaded"}})");
       },
       "I had to stop: the model stopped answering (",
       "). Everything done so far is saved; send the task again to continue.\n",
       "model call failed (attempt 3): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    c.script(provider);
    auto env = provider.env();
    env["VELMOR_HOME"] = home.path().string();
    auto run = velmor::testing::run_velmor({"run", "book a table at Nola"}, {.env = env});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith(c.out_starts));
    EXPECT_THAT(run.out, EndsWith(c.out_ends));
    EXPECT_THAT(run.err, HasSubstr(c.err_has));
    // Each case's scripted replies are all used, no more and no fewer.
    EXPECT_EQ(provider.pending(), 0u);
  }
}

TEST_F(ConsoleRun, UnparsableReplyIsAnsweredWithTheRepairText) {
  // A prose reply is answered with a repair observation that quotes the parse error, and the next
  // reply, a done, finishes the job.
  fake.push_texts({"Sure, I'll open the site.", done("Opened.")});
  auto run = velmor({"run", "open the site"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Opened.\n");
  EXPECT_THAT(
      last_text(fake.requests().at(1)),
      StartsWith(
          "Latest observation:\nYour reply was not a single JSON object (computer: no JSON object "
          "in reply). Reply with exactly one JSON object in the required shape."));
}

// Without a usable decision the keywords route the message.
TEST_F(ConsoleRun, AskFallsBackToKeywordsWhenTheDecisionIsProse) {
  struct Case {
    const char* message;
    std::string reply;
    std::string out;
    std::string mode;
    std::string second_system_starts;
  };
  const Case cases[] = {
      {"thanks, that was helpful", "You're welcome!", "You're welcome!\n", "chat",
       "You are velmor, an assistant on this person's Mac"},
      {"book a table for two at Nola tonight",
       act("ask_user", {{"question", "What time?"}}, "need a time"), "[question] What time?\n",
       "browse", testing::kBareSystemPrompt},
  };
  // The first call is the routing decision. Its prose reply cannot be used, so keywords choose: a
  // thank-you goes to chat, a booking goes to browse. Totals are in=30+70=100 and out=6+9=15.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeProvider provider;
    provider.push_text("Happy to help with that!", FakeUsage{30, 0, 6})
        .push_text(c.reply, FakeUsage{70, 0, 9});
    auto env = provider.env();
    env["VELMOR_HOME"] = home.path().string();
    env["VELMOR_CODER"] = "native";
    auto run = velmor::testing::run_velmor({"ask", c.message}, {.env = env});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Quiet: no action lines, only the report's.
    EXPECT_EQ(run.err, "\nmode=" + c.mode + " steps=" + (c.mode == "chat" ? "0" : "1") +
                           " tokens in=100 out=15\n");
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(system_of(requests[0]),
                StartsWith("Decide whether the newest message asks velmor to DO something"));
    EXPECT_THAT(system_of(requests[1]), StartsWith(c.second_system_starts));
  }
}

TEST_F(ConsoleRun, AskPausesAJobAtItsStepLimit) {
  // The routing reply {"kind":"task"} sends the message to a job. 41 requests in all means one
  // routing call plus 40 loop calls before the pause, whose output is "Paused." and the last
  // progress note.
  fake.push_text(R"({"kind":"task"})");
  // An unknown tool records no step, so the summary is the progress note.
  for (int i = 0; i < 40; ++i)
    fake.push_text(act("ponder", json::object(), "thinking", "done: looked around\nleft: decide"));
  auto run = velmor({"ask", "check my parcel"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Paused. done: looked around\nleft: decide\n");
  EXPECT_THAT(run.err, HasSubstr("\nmode=browse steps=0 tokens in="));
  EXPECT_EQ(fake.request_count(), 41u);
}

// With no model to ask, nothing runs: the error names what was being done.
TEST_F(ConsoleRun, NoModelConfiguredFailsWithItsContext) {
  // Only VELMOR_HOME is set, so no model is configured. Both commands exit 1 with their own
  // context line, and the fake provider is never called.
  struct Case {
    const char* command;
    const char* context;
  };
  for (const Case& c : {Case{"run", "Error: running job\n\nCaused by:\n"},
                        Case{"ask", "Error: handling message\n\nCaused by:\n"}}) {
    SCOPED_TRACE(c.command);
    auto run = velmor::testing::run_velmor({c.command, "find a flight"},
                                           {.env = {{"VELMOR_HOME", home.path().string()}}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.context));
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace velmor::op
