/*
 * Tests DemoRunner, which plays scripted jobs without any service. The tests cover how a message
 * is routed to ask, desktop or browse, and the SVG sketch drawn for each step. They also cover how
 * a run ends under an observer that stops it, with and without desktop permission, and for a
 * resumed job. The hub tests then play whole demo jobs through SessionHub and check the logged
 * actions, reply, memory note, token totals and screenshots that result.
 */
#include "core/encoding.h"
#include "session_fixture.h"

namespace velmor::session::testing {
namespace {

// Both pace values are one millisecond, so scripted steps barely wait and the tests stay fast.
constexpr DemoPace kQuick{1ms, 1ms};

TEST(DemoRoute, DesktopBrowseOrAsk) {
  struct Case {
    std::string message;
    std::string route;
  } cases[] = {
      {"What is the weather like today?", "ask"},
      {"Please open Safari and check the news", "desktop"},
      {"Tidy up my Desktop", "desktop"},
      {"Write this in Notes", "desktop"},
      {"Click the green button", "desktop"},
      {"Click the green button on the web page", "browse"},
      {"Search for flights to Lisbon", "browse"},
      {"Look it up on the web, see https://example.com", "browse"},
      {"Read https://example.com/news", "browse"},
      {"Find their website", "browse"},
      {"Google the price", "browse"},
      {"Is that true, google", "ask"},
  };
  // The table fixes these rules: naming a Mac app or place sends the job to desktop; mentioning
  // the web, a link, a search or a website sends it to browse, even for "Click the green button";
  // a plain question, even one ending in "google", is ask.
  for (const auto& c : cases) EXPECT_EQ(DemoRunner::route(c.message), c.route) << c.message;
}

TEST(DemoScreen, TheSketchOfAPageForEachStep) {
  const std::string want =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="400" viewBox="0 0 640 400">)"
      R"(<rect width="640" height="400" fill="#f3f4f7"/>)"
      R"(<rect width="640" height="36" fill="#e4e6ec"/>)"
      R"(<rect x="92" y="8" width="456" height="20" rx="10" fill="#ffffff"/>)"
      R"(<rect x="40" y="60" width="560" height="32" rx="4" fill="#24292f"/>)"
      R"(<text x="40" y="120" font-family="Helvetica" font-size="16" fill="#4b5160">Only merged ones</text>)"
      R"(<rect x="40" y="150" width="302" height="12" rx="6" fill="#c9cdd6"/>)"
      R"(<rect x="40" y="178" width="399" height="12" rx="6" fill="#c9cdd6"/>)"
      R"(<rect x="40" y="206" width="236" height="12" rx="6" fill="#c9cdd6"/>)"
      R"(<rect x="40" y="234" width="333" height="12" rx="6" fill="#c9cdd6"/>)"
      R"(<rect x="40" y="262" width="430" height="12" rx="6" fill="#c9cdd6"/>)"
      R"(<rect x="40" y="310" width="132" height="36" rx="6" fill="#2da44e"/>)"
      R"(<circle cx="226" cy="214" r="18" fill="none" stroke="#1fd5f9" stroke-width="3"/>)"
      R"(<path d="M226 214 l0 20 l5 -5 l4 9 l3 -1 l-4 -9 l7 0 z" fill="#111111" stroke="#ffffff" stroke-width="1"/>)"
      R"(</svg>)";
  // The bar widths follow the formula given below for step 2: k=0 gives 82+220=302, k=1 gives
  // 179+220=399, and k=2 gives 276 mod 260 = 16, +220 = 236.
  EXPECT_EQ(DemoRunner::screen_svg(2, "Only merged ones"), want);
  // Step 7: bars ((41*7 + 97k) mod 260) + 220, pointer at (491, 239).
  const std::string last = DemoRunner::screen_svg(7, "Fish & <chips> 'n' \"peas\"");
  // The caption is escaped for XML: &, <, > and ' become entities, while the double quote is left
  // as it is.
  EXPECT_NE(last.find(">Fish &amp; &lt;chips&gt; &apos;n&apos; \"peas\"</text>"), std::string::npos) << last;
  // First bar at step 7: 41*7 = 287, and 287 mod 260 = 27, so 27+220 = 247.
  EXPECT_NE(last.find(R"(y="150" width="247")"), std::string::npos);
  EXPECT_NE(last.find(R"(<circle cx="491" cy="239")"), std::string::npos);
}

// Stops the script after a number of actions.
class CountingObserver final : public op::Observer {
 public:
  // Counts actions and asks to stop once the count reaches stop_after. Every other callback is
  // ignored, and take_steer never hands over text.
  explicit CountingObserver(int stop_after) : stop_after_(stop_after) {}
  void action(const std::string&, const std::string&, const std::string&,
              const std::optional<std::string>&) override {
    ++actions;
  }
  void screen(const std::string&, const std::string&, const std::string&) override {}
  void note(const std::string&, const std::string&) override {}
  void location(const std::string&) override {}
  bool should_stop() override { return actions >= stop_after_; }
  std::optional<std::string> take_steer() override { return std::nullopt; }
  int actions = 0;

 private:
  int stop_after_;
};

TEST(DemoRun, AnswersAsksAndPausesWithoutAnyService) {
  DemoRunner demo(kQuick);
  op::RunOptions options;
  options.observer = std::make_shared<CountingObserver>(3);
  // Three browser actions, then should_stop turns true. The 7200 and 180 tokens are three times
  // 2400 and 60; the full hub job below logs eight times the same.
  auto paused = demo.run("Draft the release on https://github.com/x/y", "", options);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(std::holds_alternative<op::Stopped>(paused->outcome));
  EXPECT_EQ(std::get<op::Stopped>(paused->outcome).summary, "Paused after 3 browser steps.");
  EXPECT_EQ(paused->mode, "browse");
  EXPECT_EQ(paused->tokens.input_tokens, 7200u);
  EXPECT_EQ(paused->tokens.output_tokens, 180u);
  EXPECT_TRUE(paused->tokens.estimated);

  // This observer already counts three actions and would stop any step, yet the question still
  // ends as a Done chat answer that quotes the message.
  auto chat = demo.run("What is the weather like?", "", options);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->mode, "chat");
  ASSERT_TRUE(std::holds_alternative<op::Done>(chat->outcome));
  EXPECT_EQ(std::get<op::Done>(chat->outcome).answer,
            "Demo mode. With a model set up, velmor would answer: \"What is the weather like?\"");
  EXPECT_EQ(chat->tokens.input_tokens, 900u);
  EXPECT_EQ(chat->tokens.output_tokens, 80u);

  // Without desktop_allowed, a desktop job asks for permission instead of acting.
  auto asking = demo.run("open safari", "", options);
  ASSERT_TRUE(asking);
  ASSERT_TRUE(std::holds_alternative<op::NeedsPerson>(asking->outcome));
  EXPECT_EQ(std::get<op::NeedsPerson>(asking->outcome).kind, "desktop");
  EXPECT_EQ(std::get<op::NeedsPerson>(asking->outcome).question,
            "velmor wants to use the pointer on this Mac (demo). Allow it?");
  EXPECT_EQ(asking->mode, "desktop");

  options.desktop_allowed = true;
  // A limit of 100 is never reached, so the permitted desktop job plays through to Done.
  options.observer = std::make_shared<CountingObserver>(100);
  auto desktop = demo.run("open safari", "", options);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->mode, "desktop");
  EXPECT_TRUE(std::holds_alternative<op::Done>(desktop->outcome));

  options.resumed = true;  // a continued job is never a chat turn
  // The same question that was a chat turn above now runs as browse, because the job is resumed.
  auto resumed = demo.run("What is the weather like?", "", options);
  EXPECT_EQ(resumed->mode, "browse");
}

TEST_F(SessionTest, ADemoJobPlaysThroughTheHub) {
  SessionHub hub(sessions_dir(), std::make_shared<DemoRunner>(kQuick), 40);
  auto id = hub.create("Draft the next release on https://github.com/octocat/Hello-World");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  Session s = copy_of(hub, *id);
  std::vector<std::string> tools;
  // Collects the tools of the action events in log order. Nine are expected, ending with done.
  for (const Event& e : s.events)
    if (e.kind == "action") tools.push_back(e.tool);
  EXPECT_EQ(tools, (std::vector<std::string>{"browser_navigate", "browser_click", "browser_click",
                                             "browser_snapshot", "browser_click", "browser_click",
                                             "browser_type", "browser_type", "done"}));
  // The second logged event carries the start address in its detail.
  EXPECT_EQ(s.events[1].detail, DemoRunner::kStartAddress);
  EXPECT_EQ(s.events[7].text, "Name the tag");
  EXPECT_EQ(s.events[7].detail, "v0.4.0");
  EXPECT_EQ(s.location, std::string(DemoRunner::kStartAddress));
  EXPECT_EQ(texts_of(s, "reply"),
            std::vector<std::string>{"Saved a draft release with notes grouped into Memory, Computer use "
                                     "and Fixes. It is not published. (Demo mode: nothing was really "
                                     "clicked.)"});
  EXPECT_EQ(texts_of(s, "memory"), std::vector<std::string>{"procedure: Draft a GitHub release (demo)"});
  // The reply is the eleventh event, and seqs start at 1, so its seq is 11. That matches the file
  // name final-11.svg in its detail.
  const Event& reply = s.events[10];
  EXPECT_EQ(reply.episode_id, "ep_demo");
  EXPECT_EQ(json::parse(reply.detail)["screenshot"], "final-11.svg");
  // Eight browser steps at 2400 input and 60 output tokens each.
  EXPECT_EQ(s.input_tokens, 19'200u);
  EXPECT_EQ(s.output_tokens, 480u);
  // Eight screenshots, numbered in order; the last is the final one.
  auto shot = hub.screen(*id);
  ASSERT_TRUE(shot);
  // The latest screenshot is the eighth. Steps count from 0, so it is the sketch of step 7,
  // base64-encoded, and the same SVG is saved in the session's own directory.
  EXPECT_EQ(shot->seq, 8u);
  EXPECT_EQ(shot->mime, "image/svg+xml");
  EXPECT_EQ(core::base64_decode(shot->data), DemoRunner::screen_svg(7, "Write the notes"));
  EXPECT_EQ(*core::read_file(sessions_dir() / *id / "final-11.svg"), DemoRunner::screen_svg(7, "Write the notes"));
}

TEST_F(SessionTest, ADemoDesktopJobWaitsForPermission) {
  SessionHub hub(sessions_dir(), std::make_shared<DemoRunner>(kQuick), 40);
  auto id = hub.create("Open Finder and tidy my downloads");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hub.wait_idle(10s));
  Session s = copy_of(hub, *id);
  // The job stops to wait for desktop permission, and a confirm event is the last thing logged.
  EXPECT_TRUE(s.waiting && s.waiting->kind == WaitKind::Desktop);
  EXPECT_EQ(s.events.back().kind, "confirm");
  // Confirming grants permission and lets the job run again.
  ASSERT_TRUE(hub.confirm(*id));
  ASSERT_TRUE(hub.wait_idle(10s));
  s = copy_of(hub, *id);
  EXPECT_TRUE(s.desktop_allowed);
  EXPECT_EQ(s.mode, std::nullopt);
  EXPECT_EQ(s.events.back().kind, "checkpoint");
  EXPECT_EQ(s.actions, 9u);
  // The done action sits fourth from the end, so three events are logged after it, ending with a
  // checkpoint.
  EXPECT_EQ(s.events[s.events.size() - 4].mode, "desktop");  // the done action
}

}  // namespace
}  // namespace velmor::session::testing
