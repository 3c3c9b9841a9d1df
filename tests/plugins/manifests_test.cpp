/*
 * Tests cover the plugin manifest format and the registry file that holds it. parse_manifests
 * turns text into Manifests, or into a Config error that names the fault with a line and column.
 * manifests_text writes them back in a fixed field order that parses to equal values. The
 * RegistryFile fixture gives a Plugins object a plugins.json in a temp home; put() writes raw text
 * there so a test can start from a bad file, and text() reads back what is on disk. The last two
 * tests cover is_irreversible and first_line, which decide how a tool is marked and shown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "plugins/plugins.h"
#include "support/temp_dir.h"

namespace velmor::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmor::testing::TempDir;
namespace fs = std::filesystem;

// A manifest with only name and command equals a default Manifest: enabled is true, cwd is empty,
// and the lists and maps are empty.
TEST(Manifests, MissingKeysTakeTheirDefaults) {
  auto read = parse_manifests(R"([{"name":"files","command":"npx"}])");
  ASSERT_TRUE(read) << read.error().to_string();
  Manifest expected;
  expected.name = "files";
  expected.command = "npx";
  EXPECT_EQ(*read, std::vector<Manifest>{expected});
  EXPECT_TRUE(read->front().enabled);
  EXPECT_FALSE(read->front().cwd);
}

// An unknown key is skipped whole, even with a repeated key and a number too large for any integer
// inside it; only the known fields are checked. A null cwd reads as no cwd.
TEST(Manifests, KeysInAnyOrderUnknownOnesIgnoredNullCwdIsAbsent) {
  auto read = parse_manifests(R"( [
    {"cwd": null, "future": {"x": [1, -2, 0.5, 123456789012345678901234567890], "x": {}},
     "irreversible": ["list_*"], "enabled": false,
     "env": {"TOKEN": "t"}, "args": ["-y", "srv"], "command": "npx", "name": "a",
     "description": "first"},
    {"name": "b", "command": "b-server", "cwd": "/tmp"}
  ]
  )");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 2u);
  const auto& a = (*read)[0];
  EXPECT_EQ(a.args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ(a.env, (std::map<std::string, std::string>{{"TOKEN", "t"}}));
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.irreversible, std::vector<std::string>{"list_*"});
  EXPECT_EQ(a.description, "first");
  EXPECT_FALSE(a.cwd);
  EXPECT_EQ((*read)[1].cwd, "/tmp");
}

// Each error names what is wrong and where: the person is told to fix the
// file by hand, so "line 3 column 12" is what makes that possible.
TEST(Manifests, InvalidTextsSayWhatAndWhere) {
  // Each text must fail with a Config error whose message contains the expected words; lines and
  // columns count from 1.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[{\"name\":\"a\",\"command\":\"x\",\n \"name\":\"b\"}]", "duplicate field `name` at line 2 column"},
      {R"([{"command":"x"}])", "missing field `name` at line 1 column 16"},
      {R"([{"name":"a"}])", "missing field `command` at line 1 column 13"},
      {R"([{"name":"a","command":"x","args":"-y"}])", "invalid type: string \"-y\", expected a sequence at line 1 column"},
      {R"([{"name":"a","command":"x","enabled":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
      {R"([{"name":"a","command":"x","env":{"K":1}}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name":"a","command":"x","irreversible":[true]}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"name":5,"command":"x"}])", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","command":"x"})", "invalid type: map, expected a sequence"},
      {R"([7])", "invalid type: integer `7`, expected a plugin manifest"},
      {"[]\n[]", "parse error at line 2, column 1"},
      {"[{\"name\":\"a\",", "parse error at line 1, column 14"},
      {"", "parse error at line 1, column 1"},
      {"{nope", "parse error at line 1, column 2"},
      // A key is the same key however it is escaped.
      {R"([{"name":"a","command":"x","n\u0061me":"b"}])", "duplicate field `name` at line 1 column 38"},
      // Bytes that are not UTF-8, and a raw tab inside a string, are placed too.
      {"[{\"name\":\"a\xff\"}]", "parse error at line 1, column 12"},
      {"[{\"name\":\n\"a\tb\"}]", "parse error at line 2, column 3"},
  };
  for (const auto& c : cases) {
    auto read = parse_manifests(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), ErrorKind::Config);
    EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.text;
  }
  // White space after the array is fine.
  EXPECT_TRUE(parse_manifests("[] \n\t "));
}

TEST(Manifests, WrittenTextKeepsFieldOrderAndReadsBackTheSame) {
  Manifest m;
  m.name = "files";
  m.command = "npx";
  m.args = {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"};
  m.env = {{"A", "1"}};
  m.irreversible = {"write_*"};
  m.description = "Files";
  Manifest n;
  n.name = "n";
  n.command = "n";
  n.cwd = "/srv";
  auto text = manifests_text({m, n});
  ASSERT_TRUE(text);
  // Output uses a two-space indent, and the fields come as name, command, args, then enabled,
  // irreversible, description and cwd. An absent cwd is written as null.
  EXPECT_THAT(*text, StartsWith("[\n  {\n    \"name\": \"files\",\n    \"command\": \"npx\",\n    \"args\": [\n"));
  EXPECT_THAT(*text, HasSubstr("\"enabled\": true,\n    \"irreversible\": [\n      \"write_*\"\n    ],\n"
                               "    \"description\": \"Files\",\n    \"cwd\": null\n  },"));
  // Reading the text back gives equal manifests, n's cwd included.
  auto back = parse_manifests(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, (std::vector<Manifest>{m, n}));

  // A description that is not UTF-8 makes writing fail with a Config error, and no text comes
  // back.
  Manifest bad = m;
  bad.description = "\xff";
  auto refused = manifests_text({bad});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), StartsWith("config: plugins encode: "));
}

class RegistryFile : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / "plugins.json"; }
  void put(const std::string& text) { std::ofstream(file()) << text; }
  // An absent or unreadable file reads as "(missing)", which no expected text equals.
  std::string text() const { return core::read_file(file()).value_or("(missing)"); }
  static Manifest manifest(std::string name, std::string command = "server") {
    Manifest m;
    m.name = std::move(name);
    m.command = std::move(command);
    return m;
  }

  TempDir home_;
  // Declared after home_, so the temp folder exists when the path is built.
  Plugins plugins_{home_ / "plugins.json"};
};

// A missing file is an empty list; the first upsert creates the file and every folder above it.
TEST_F(RegistryFile, MissingFileIsAnEmptyListAndFirstWriteCreatesIt) {
  Plugins nested(home_ / "deep" / "er" / "plugins.json");
  auto none = nested.read_manifests();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(nested.upsert(manifest("files")));
  auto one = nested.read_manifests();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<Manifest>{manifest("files")});
}

// The bad file stays byte for byte. Read, upsert and remove all refuse with the same message, any
// name counts as gated, and status lists no plugins.
TEST_F(RegistryFile, InvalidFileIsReportedAndNeverOverwritten) {
  put(R"([{"name":"a","command":"x","name":"b"}])");
  auto read = plugins_.read_manifests();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "config: " + file().string() +
                " is not valid: duplicate field `name` at line 1 column 33. Fix or move the "
                "file; nothing is overwritten.");
  auto stored = plugins_.upsert(manifest("c"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), read.error().to_string());
  auto removed = plugins_.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(text(), R"([{"name":"a","command":"x","name":"b"}])");
  EXPECT_TRUE(plugins_.is_gated("a.read_file"));
  EXPECT_EQ(plugins_.status()["plugins"], nlohmann::json::array());
}

// Spaces around a name are trimmed before checking. The name must then be non-empty and use only
// ASCII letters, digits, - or _, so "ü" is refused. A blank command is refused, but a command is
// stored untrimmed.
TEST_F(RegistryFile, UpsertTrimsTheNameAndRefusesBadOnes) {
  ASSERT_TRUE(plugins_.upsert(manifest(" files ")));
  EXPECT_EQ(plugins_.read_manifests()->front().name, "files");
  for (std::string name : {"my.files", "", "  ", "a b", "ü"}) {
    auto refused = plugins_.upsert(manifest(name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(), "config: plugin name: letters, digits, - and _ only");
  }
  auto blank = plugins_.upsert(manifest("x", " \t"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "config: plugin needs a command");
  auto kept = plugins_.upsert(manifest("y", " spaced "));
  ASSERT_TRUE(kept);
  EXPECT_EQ(plugins_.read_manifests()->back().command, " spaced ");
}

// An upsert with an empty env or empty patterns keeps the stored ones. A non-empty env replaces
// the whole env (TOKEN and MODE are gone), while the patterns, still empty, stay. The saved entry
// moves to the end of the list.
TEST_F(RegistryFile, UpsertKeepsStoredEnvAndPatternsWhenLeftEmpty) {
  auto first = manifest("files");
  first.env = {{"TOKEN", "secret"}, {"MODE", "a"}};
  first.irreversible = {"write_*"};
  ASSERT_TRUE(plugins_.upsert(first));
  ASSERT_TRUE(plugins_.upsert(manifest("other")));

  auto again = manifest("files", "new-command");
  ASSERT_TRUE(plugins_.upsert(again));
  auto list = *plugins_.read_manifests();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "other");  // the saved one goes last
  EXPECT_EQ(list[1].command, "new-command");
  EXPECT_EQ(list[1].env, first.env);
  EXPECT_EQ(list[1].irreversible, first.irreversible);

  auto replaced = manifest("files");
  replaced.env = {{"ONLY", "this"}};
  ASSERT_TRUE(plugins_.upsert(replaced));
  EXPECT_EQ(plugins_.read_manifests()->back().env, replaced.env);
  EXPECT_EQ(plugins_.read_manifests()->back().irreversible, first.irreversible);
}

// remove answers false for an unknown name and leaves the file identical; it answers true when it
// took one out.
TEST_F(RegistryFile, RemoveAnswersWhetherOneWentAndLeavesTheFileOtherwise) {
  ASSERT_TRUE(plugins_.upsert(manifest("a")));
  ASSERT_TRUE(plugins_.upsert(manifest("b")));
  std::string before = text();
  auto none = plugins_.remove("nosuch");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(text(), before);
  auto gone = plugins_.remove("a");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(*plugins_.read_manifests(), std::vector<Manifest>{manifest("b")});
}

// Reading a file that is not JSON only fails. write() moves it aside under a plugins.unreadable-
// name and writes the new list, so exactly one such file exists.
TEST_F(RegistryFile, AFileThatIsNotJsonIsSetAsideOnlyWhenAWriteHappens) {
  put("not json at all");
  ASSERT_FALSE(plugins_.read_manifests());
  ASSERT_TRUE(plugins_.write({manifest("fresh")}));
  EXPECT_EQ(*plugins_.read_manifests(), std::vector<Manifest>{manifest("fresh")});
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(home_.path()))
    if (entry.path().filename().string().starts_with("plugins.unreadable-")) ++aside;
  EXPECT_EQ(aside, 1);
}

// With no patterns, a tool is irreversible when one of its words is an action word. Words split at
// _, ., /, -, space and at case changes, so HTMLSend gives HTML and Send. resend is one word and
// does not count, and an empty name is never irreversible.
TEST(Irreversible, PatternsAndWords) {
  struct Case {
    std::vector<std::string> patterns;
    std::string tool;
    bool irreversible;
  };
  // Patterns are trimmed and case-sensitive, with one wildcard: only the first * matches any run,
  // and a later * is literal. So *sync* matches do_sync* but not force_sync_now. get_*_issue needs
  // its prefix and suffix not to overlap, so get_issue fails. Patterns only add to the words.
  const std::vector<Case> cases = {
      {{}, "create_issue", true},
      {{}, "list_issues", false},
      {{}, "sendEmail", true},
      {{}, "resend", false},
      {{}, "HTMLParser", false},
      {{}, "HTMLSend", true},
      {{}, "git.push", true},
      {{}, "files/Upload-now", true},
      {{}, "read file", false},
      {{}, "ÜberDelete", true},
      {{}, "", false},
      {{"list_*"}, "list_issues", true},
      {{"*_issue"}, "get_issue", true},
      {{"get_*_issue"}, "get_open_issue", true},
      {{"get_*_issue"}, "get_issue", false},
      {{"*sync*"}, "force_sync_now", false},
      {{"*sync*"}, "do_sync*", true},
      {{" read_file "}, "read_file", true},
      {{"Read_file"}, "read_file", false},
      {{"*"}, "", true},
      {{"*"}, "anything", true},
      {{"list_*"}, "delete_all", true},  // patterns only add
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_irreversible(c.patterns, c.tool), c.irreversible) << c.tool;
}

// first_line takes the first non-blank line, trims it and keeps at most 110 characters. A longer
// line is cut to 110 and followed by an ellipsis, so 111 and 120 give the same result. Blank or
// empty input gives an empty string.
TEST(FirstLine, SkipsBlankLinesTrimsAndCutsAt110) {
  EXPECT_EQ(first_line("\n  \n  Read a file.  \nmore"), "Read a file.");
  EXPECT_EQ(first_line(std::string(110, 'x')), std::string(110, 'x'));
  EXPECT_EQ(first_line(std::string(111, 'x')), std::string(110, 'x') + "…");
  EXPECT_EQ(first_line(std::string(120, 'x')), std::string(110, 'x') + "…");
  EXPECT_EQ(first_line(" \n\t"), "");
  EXPECT_EQ(first_line(""), "");
}

}  // namespace
}  // namespace velmor::plugins
