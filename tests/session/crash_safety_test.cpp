// A process killed while it saves leaves every session file whole: the old
// version or the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "session_fixture.h"

namespace velmor::session::testing {
namespace {

constexpr int kFiles = 3;
constexpr int kRounds = 12;

std::string id_of(int n) { return "s_00000000000000c" + std::to_string(n); }

// Version k of a session holds k events (at most the cap) and says k in
// its title, so a file shows at once whether it is one whole version.
bool whole_version(const Session& s, std::uint64_t& version) {
  if (!s.title.starts_with("version ")) return false;
  version = std::stoull(s.title.substr(8));
  if (s.events.size() != std::min<std::uint64_t>(version, kMaxEvents)) return false;
  return s.events.back().text == "event " + std::to_string(version) + std::string(200, '.');
}

// The child: loads each file (or starts it) and saves new versions until
// it is killed.
[[noreturn]] void save_forever(const fs::path& dir) {
  std::vector<Session> sessions;
  for (int n = 0; n < kFiles; ++n) {
    auto loaded = SessionStore::load(dir / (id_of(n) + ".json"));
    Session s;
    if (loaded) {
      s = *loaded;
    } else {
      s.id = id_of(n);
      s.created_at = s.updated_at = "2026-03-01T10:00:00+00:00";
      s.next_seq = 1;
    }
    sessions.push_back(std::move(s));
  }
  for (std::uint64_t round = 0;; ++round) {
    Session& s = sessions[round % kFiles];
    const std::uint64_t version = s.events.size() + 1;  // below the cap the count is the version
    s.push(Event{.kind = "action", .tool = "browser_click",
                 .text = "event " + std::to_string(version) + std::string(200, '.')});
    s.title = "version " + std::to_string(version);
    if (!SessionStore::save(dir, s)) ::_exit(3);
  }
}

TEST_F(SessionTest, KilledWhileSavingLeavesEachFileOldOrNewAndWhole) {
  const fs::path dir = sessions_dir();
  fs::create_directories(dir);
  std::mt19937 random(42);
  std::vector<std::uint64_t> seen(kFiles, 0);
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

    for (int n = 0; n < kFiles; ++n) {
      const fs::path file = dir / (id_of(n) + ".json");
      if (!fs::exists(file)) continue;
      auto loaded = SessionStore::load(file);
      ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().long_form();
      std::uint64_t version = 0;
      ASSERT_TRUE(whole_version(*loaded, version)) << "round " << round << " file " << n;
      EXPECT_GE(version, seen[n]) << "a file went back to an older version";
      seen[n] = version;
    }
  }
  EXPECT_GT(seen[0], 1u) << "the saver never got going";

  // The temporaries the killed savers left are cleared when the hub loads.
  auto hub = make_hub([](const RunCall&, op::Observer&) { return Result<op::RunReport>(done_reply("")); });
  EXPECT_EQ(hub.list().size(), static_cast<std::size_t>(kFiles));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace velmor::session::testing
