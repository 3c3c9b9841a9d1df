/*
 * Tests the session file format and SessionStore. encode_session writes compact JSON with the
 * fields in a fixed order. parse_session reads it back, taking defaults for absent fields and
 * ignoring unknown ones, but refuses wrong types, a bad id, a bad status and trailing text.
 * SessionStore saves and loads whole session files and keeps each session's extra files inside its
 * own folder. small_session gives nearly every field a distinct value, so a dropped, renamed or
 * reordered field changes the encoded text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/files.h"
#include "session/session.h"
#include "support/temp_dir.h"

namespace velmor::session {
namespace {

using nlohmann::json;

// waiting, mode and desktop_allowed keep their defaults so their empty encoding is checked. Events
// are added directly, not through push, so their seq and time stay fixed, and next_seq 3 is one
// past the newest seq 2.
Session small_session() {
  Session s;
  s.id = "s_00112233aabbccdd";
  s.title = "Find \"cheap\" flights";
  s.status = Status::Paused;
  s.created_at = "2026-03-01T10:00:00+00:00";
  s.updated_at = "2026-03-01T10:05:00+00:00";
  s.active_ms = 1500;
  s.checkpoint = 2;
  s.actions = 1;
  s.cost_usd = 0.5;
  s.input_tokens = 1200;
  s.cached_tokens = 100;
  s.output_tokens = 80;
  s.split = op::TokenSplit{.system = 1, .memory = 2, .log = 3, .observation = 4, .steps = 5};
  s.queue.push_back(Task{.text = "next", .started_seq = 3});
  s.current = Task{.text = "Find flights", .confirmed = true, .resume_note = "note\nline",
                   .started_seq = 1, .started_actions = 0, .started_cost = 0.25,
                   .budget_extra = 1.5, .continuation = true, .approved = "browser_click Buy"};
  s.steer = {"also hotels"};
  s.location = "https://example.com/";
  s.next_seq = 3;
  s.events.push_back(Event{.seq = 1, .at = "2026-03-01T10:00:00+00:00", .kind = "user",
                           .text = "Find flights"});
  s.events.push_back(Event{.seq = 2, .at = "2026-03-01T10:05:00+00:00", .kind = "reply",
                           .mode = "browse", .text = "Done\ttabbed", .detail = "{}",
                           .episode_id = "ep_1", .cost_usd = 0.125});
  return s;
}

// The expected text fixes the key order and the escapes for quote, newline and tab. Defaults are
// written out in full: 0.0, false and null for the queued task, and the five pending fields are
// null or "" when nothing waits. The event keys episode_id and cost_usd appear only on the event
// that has them.
TEST(SessionFile, CompactFieldsInRecordOrder) {
  const std::string want =
      R"({"id":"s_00112233aabbccdd","title":"Find \"cheap\" flights","status":"paused",)"
      R"("created_at":"2026-03-01T10:00:00+00:00","updated_at":"2026-03-01T10:05:00+00:00",)"
      R"("active_ms":1500,"checkpoint":2,"actions":1,"cost_usd":0.5,"input_tokens":1200,)"
      R"("cached_tokens":100,"output_tokens":80,)"
      R"("split":{"system":1,"memory":2,"log":3,"observation":4,"steps":5},)"
      R"("queue":[{"text":"next","confirmed":false,"resume_note":"","started_seq":3,)"
      R"("started_actions":0,"started_cost":0.0,"budget_extra":0.0,"continuation":false,"approved":null}],)"
      R"("current":{"text":"Find flights","confirmed":true,"resume_note":"note\nline","started_seq":1,)"
      R"("started_actions":0,"started_cost":0.25,"budget_extra":1.5,"continuation":true,)"
      R"("approved":"browser_click Buy"},)"
      R"("pending_confirm":null,"pending_kind":"","pending_task":null,"pending_question":null,)"
      R"("pending_action":null,"desktop_allowed":false,"steer":["also hotels"],"mode":null,)"
      R"("location":"https://example.com/","next_seq":3,"events":[)"
      R"({"seq":1,"at":"2026-03-01T10:00:00+00:00","kind":"user","mode":"","tool":"","text":"Find flights","detail":""},)"
      R"({"seq":2,"at":"2026-03-01T10:05:00+00:00","kind":"reply","mode":"browse","tool":"",)"
      R"("text":"Done\ttabbed","detail":"{}","episode_id":"ep_1","cost_usd":0.125}]})";
  EXPECT_EQ(encode_session(small_session()), want);
}

// The round trip also sets waiting, mode and desktop_allowed, so every field differs from its
// default.
TEST(SessionFile, RoundTripKeepsEveryField) {
  Session s = small_session();
  s.waiting = Waiting{.kind = WaitKind::Action,
                      .text = "Book it",
                      .task = Task{.text = "Book it", .started_seq = 2},
                      .question = "Pay $20?",
                      .action = "browser_click Pay"};
  s.mode = "browse";
  s.desktop_allowed = true;
  s.title = "Control \x01 and \xff bad byte, \u00e9 \u2603";
  auto back = parse_session(encode_session(s));
  ASSERT_TRUE(back) << back.error().long_form();
  // The invalid byte 0xff comes back as U+FFFD while the control byte survives, so the output
  // stays valid JSON. After the title is restored, equal encodings prove every other field came
  // through.
  EXPECT_EQ(back->title, "Control \x01 and \ufffd bad byte, \u00e9 \u2603");
  back->title = s.title;
  EXPECT_EQ(encode_session(*back), encode_session(s));
  EXPECT_EQ(back->events, s.events);
  EXPECT_EQ(back->waiting, s.waiting);
  EXPECT_TRUE(json::accept(encode_session(s)));
}

// A Waiting is stored as five flat pending_ fields; each case splices its text into a known-good
// file and checks what parses back.
TEST(SessionFile, WhatASessionWaitsForIsStoredAsTheFivePendingFields) {
  const std::string task =
      R"({"text":"Plan a trip","confirmed":false,"resume_note":"note","started_seq":4,)"
      R"("started_actions":2,"started_cost":0.5,"budget_extra":1.0,"continuation":true,"approved":null})";
  const Task held{.text = "Plan a trip", .resume_note = "note", .started_seq = 4, .started_actions = 2,
                  .started_cost = 0.5, .budget_extra = 1.0, .continuation = true};
  // Positional order: kind, text, task, question, action.
  auto waits = [&](WaitKind kind, std::optional<std::string> action = std::nullopt) {
    return Waiting{kind, "Plan a trip", held, "May I?", std::move(action)};
  };
  // The exact text the encoder writes for a wait of this kind; the action is JSON null unless
  // given.
  auto fields = [&](std::string kind, std::string action = "null") {
    return R"("pending_confirm":"Plan a trip","pending_kind":")" + kind + R"(","pending_task":)" + task +
           R"(,"pending_question":"May I?","pending_action":)" + action;
  };
  const std::string nothing =
      R"("pending_confirm":null,"pending_kind":"","pending_task":null,"pending_question":null,"pending_action":null)";
  struct Case {
    std::string stored;
    std::optional<Waiting> waiting;
    // False for the hand-made cases, since the encoder would write all five fields rather than the
    // short form.
    bool written_so = true;  // the encoder writes exactly `stored` back
  } cases[] = {
      {nothing, std::nullopt},
      {fields("question"), waits(WaitKind::Question)},
      {fields("action", R"("browser_click Pay")"), waits(WaitKind::Action, "browser_click Pay")},
      {fields("login"), waits(WaitKind::Login)},
      {fields("desktop"), waits(WaitKind::Desktop)},
      {fields("budget"), waits(WaitKind::Budget)},
      // Made by hand: only the text, or a kind this build does not know.
      {R"("pending_confirm":"Plan a trip")", Waiting{.text = "Plan a trip"}, false},
      {fields("later_kind"), waits(WaitKind::Question), false},
      // Without pending_confirm nothing waits, whatever else is there.
      {R"("pending_kind":"action","pending_task":)" + task, std::nullopt, false},
  };
  // The empty pending block is located once, and each case replaces it so that only the pending
  // fields differ between files.
  const std::string plain = encode_session(small_session());
  const std::size_t at = plain.find(nothing);
  ASSERT_NE(at, std::string::npos);
  for (const auto& c : cases) {
    std::string file = plain;
    file.replace(at, nothing.size(), c.stored);
    auto back = parse_session(file);
    ASSERT_TRUE(back) << back.error().long_form() << "\n" << c.stored;
    EXPECT_EQ(back->waiting, c.waiting) << c.stored;
    if (!c.written_so) continue;
    Session s = small_session();
    s.waiting = c.waiting;
    // Encoding the expected Waiting must reproduce the spliced file byte for byte.
    EXPECT_EQ(encode_session(s), file) << c.stored;
  }
}

// Every key erased here is optional, while id, title, status, created_at and updated_at stay.
// Top-level, task and event keys that are not known are skipped.
TEST(SessionFile, AbsentFieldsTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  json j = json::parse(encode_session(small_session()));
  for (const char* key : {"active_ms", "checkpoint", "actions", "cost_usd", "input_tokens",
                          "cached_tokens", "output_tokens", "split", "queue", "current",
                          "pending_confirm", "pending_kind", "pending_task", "pending_question",
                          "pending_action", "desktop_allowed", "steer", "mode", "location",
                          "next_seq", "events"})
    j.erase(key);
  j["future_field"] = {{"anything", 1}};
  auto s = parse_session(j.dump());
  ASSERT_TRUE(s) << s.error().long_form();
  EXPECT_EQ(s->status, Status::Paused);
  EXPECT_EQ(s->actions, 0u);
  EXPECT_EQ(s->split, op::TokenSplit{});
  EXPECT_TRUE(s->queue.empty());
  EXPECT_TRUE(s->events.empty());
  EXPECT_FALSE(s->current);
  EXPECT_EQ(s->next_seq, 1u);  // never 0: a poll after 0 must see the first event

  json task = {{"text", "bare"}, {"later", true}};
  json event = {{"seq", 9}, {"at", "2026-03-01T10:00:00+00:00"}, {"kind", "note"}, {"x", 1}};
  j["queue"] = json::array({task});
  j["events"] = json::array({event});
  s = parse_session(j.dump());
  ASSERT_TRUE(s) << s.error().long_form();
  // A task needs only its text; every other task field takes its default.
  EXPECT_EQ(s->queue.front(), Task{.text = "bare"});
  EXPECT_EQ(s->events.front().text, "");
  EXPECT_FALSE(s->events.front().episode_id);
  // With next_seq absent, it is derived as the newest stored seq plus one: 9 + 1 = 10.
  EXPECT_EQ(s->next_seq, 10u);  // past the newest stored event
}

// Each case is refused: trailing or truncated text, a non-object, a missing required key, an id
// failing valid_id, an unknown status, a negative or quoted count, a task without text, an event
// without kind, a non-string steer line, or a current task that is not an object.
TEST(SessionFile, RefusesWhatIsNotASessionOfThisFormat) {
  const std::string good = encode_session(small_session());
  auto with = [&](const std::function<void(json&)>& change) {
    json j = json::parse(good);
    change(j);
    return j.dump();
  };
  const std::string cases[] = {
      good + "x",
      good.substr(0, good.size() - 1),
      "[]",
      with([](json& j) { j.erase("updated_at"); }),
      with([](json& j) { j.erase("id"); }),
      with([](json& j) { j["id"] = "s_../../etc"; }),
      with([](json& j) { j["status"] = "busy"; }),
      with([](json& j) { j["actions"] = -1; }),
      with([](json& j) { j["actions"] = "3"; }),
      with([](json& j) { j["queue"] = json::array({{{"confirmed", true}}}); }),
      with([](json& j) { j["events"][0].erase("kind"); }),
      with([](json& j) { j["steer"] = json::array({1}); }),
      with([](json& j) { j["current"] = "task"; }),
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_session(text)) << text;
  // Trailing whitespace after the object is accepted.
  EXPECT_TRUE(parse_session(good + " \n"));
}

// A stored next_seq at or below an event's seq is raised to one past the newest seq (2 + 1 = 3),
// so the next push cannot reuse a seq.
TEST(SessionFile, StaleNextSeqNeverRepeatsAStoredSeq) {
  Session s = small_session();
  s.next_seq = 0;
  auto back = parse_session(encode_session(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->next_seq, 3u);
  EXPECT_EQ(back->push(Event{.kind = "note"}), 3u);
}

// NaN and infinity are written as null. Read back, a null session cost becomes 0.0, while an
// event's cost becomes absent.
TEST(SessionFile, NonFiniteCostsAreWrittenAsNullAndReadBack) {
  Session s = small_session();
  s.cost_usd = std::numeric_limits<double>::quiet_NaN();
  s.events.back().cost_usd = std::numeric_limits<double>::infinity();
  const std::string text = encode_session(s);
  json j = json::parse(text);
  EXPECT_TRUE(j["cost_usd"].is_null());
  EXPECT_TRUE(j["events"][1]["cost_usd"].is_null());
  auto back = parse_session(text);
  ASSERT_TRUE(back) << back.error().long_form();
  EXPECT_EQ(back->cost_usd, 0.0);
  EXPECT_FALSE(back->events.back().cost_usd);
}

// save creates missing parent folders and writes the file <id>.json with exactly the
// encode_session text. A second save replaces the content.
TEST(SessionStore, SavesWholeAndLoadsBack) {
  velmor::testing::TempDir tmp;
  const fs::path dir = tmp / "deep" / "sessions";
  Session s = small_session();
  ASSERT_TRUE(SessionStore::save(dir, s));
  EXPECT_EQ(*core::read_file(dir / "s_00112233aabbccdd.json"), encode_session(s));
  s.title = "Second";
  ASSERT_TRUE(SessionStore::save(dir, s));
  auto back = SessionStore::load(dir / "s_00112233aabbccdd.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "Second");
  // Nothing but the file and the lock is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // After two saves only the session file and .sessions.lock are in the folder.
  EXPECT_EQ(names, (std::vector<std::string>{".sessions.lock", "s_00112233aabbccdd.json"}));
}

// Each failure message begins with the stage and path that failed: "session dir" when the folder
// cannot be created, here because a regular file sits in the path, and "session save" when the
// file cannot be written.
TEST(SessionStore, SaveErrorsNameTheirPlace) {
  velmor::testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto saved = SessionStore::save(tmp / "file" / "sessions", small_session());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(saved.error().message().starts_with("session dir " + (tmp / "file" / "sessions").string() + ": "))
      << saved.error().message();

  fs::create_directories(tmp / "ro");
  ::chmod((tmp / "ro").c_str(), 0500);
  saved = SessionStore::save(tmp / "ro", small_session());
  ::chmod((tmp / "ro").c_str(), 0700);
  // root ignores the 0500 mode, so the refused save is checked only for other users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with(
        "session save " + (tmp / "ro" / "s_00112233aabbccdd.json").string() + ": "))
        << saved.error().message();
  }
}

// save_text writes to <dir>/<id>/<name> and returns that path. file_path gives back a path only
// for a name that exists in that folder.
TEST(SessionStore, FilesOfASessionStayInItsFolder) {
  velmor::testing::TempDir tmp;
  const std::string id = "s_00112233aabbccdd";
  auto path = SessionStore::save_text(tmp.path(), id, "report-4.md", "# Report\n");
  ASSERT_TRUE(path) << path.error().long_form();
  EXPECT_EQ(*path, tmp / id / "report-4.md");
  EXPECT_EQ(*core::read_file(*path), "# Report\n");
  EXPECT_EQ(SessionStore::file_path(tmp.path(), id, "report-4.md"), *path);
  EXPECT_FALSE(SessionStore::file_path(tmp.path(), id, "missing.md"));

  // A bad id or bad file name is refused by both calls with the same config error, before anything
  // is written.
  for (auto [bad_id, bad_name] : {std::pair<std::string, std::string>{id, ".env"},
                                  {id, "../s_1.json"},
                                  {"s_../../x", "a.md"},
                                  {id, "a..md"}}) {
    auto refused = SessionStore::save_text(tmp.path(), bad_id, bad_name, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "config: bad file name");
    EXPECT_FALSE(SessionStore::file_path(tmp.path(), bad_id, bad_name));
  }
  // A directory or a link in the folder is not a file of the session.
  fs::create_directories(tmp / id / "sub");
  fs::create_symlink(tmp / id / "report-4.md", tmp / id / "link.md");
  // file_path also refuses a directory or a symlink in the folder, even one pointing at a real
  // session file.
  EXPECT_FALSE(SessionStore::file_path(tmp.path(), id, "sub"));
  EXPECT_FALSE(SessionStore::file_path(tmp.path(), id, "link.md"));
}

}  // namespace
}  // namespace velmor::session
