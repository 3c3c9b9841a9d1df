/*
 * Builds a throwaway git setup for tests: a bare remote and a work clone with one pushed commit on
 * main, all inside dir_, with HOME, git's global config, author identity and PATH pointed at that
 * directory through env_. git() runs commands through the shell and reports a non-zero exit as a
 * test failure. fake_program() writes shell scripts into bin(), which leads PATH, and each call to
 * such a script logs its arguments, directory, environment and stdin under calls/<name>/<n> for
 * calls() to read back.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace velmor::testing {

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps empty parts between separators but drops the one after a trailing separator: "a\0\0" gives
// "a" and "", which preserves empty arguments, while "" gives no parts.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Single-quotes the text for the shell and writes each ' as '\'', so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

GitRepo::GitRepo() {
  env_.set("HOME", dir_.path().string());
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  env_.set("GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string());
  for (auto [name, value] : {std::pair{"GIT_AUTHOR_NAME", "Test"}, std::pair{"GIT_AUTHOR_EMAIL", "test@example.com"},
                             std::pair{"GIT_COMMITTER_NAME", "Test"},
                             std::pair{"GIT_COMMITTER_EMAIL", "test@example.com"}})
    env_.set(name, value);
  // bin() comes first, so scripts from fake_program shadow real programs of the same name.
  env_.set("PATH", bin().string() + ":/usr/bin:/bin");
  fs::create_directories(bin());
  // The global config names main as the default branch, which the push of main below relies on.
  std::ofstream(dir_ / "gitconfig") << "[init]\n\tdefaultBranch = main\n";
  git("init -q --bare " + quoted(remote().string()), root());
  git("clone -q " + quoted(remote().string()) + " work", root());
  write("README.md", "# shop\n");
  git("add README.md");
  git("commit -qm initial");
  git("push -q -u origin main");
}

std::string GitRepo::git(const std::string& args, const fs::path& in) const {
  // An empty `in` means the work clone; stderr is merged into the returned output, and trailing
  // newlines and spaces are trimmed.
  std::string command = "cd " + quoted((in.empty() ? work() : in).string()) + " && git " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (pipe && !std::feof(pipe)) {
    auto n = std::fread(buf, 1, sizeof buf, pipe);
    out.append(buf, n);
  }
  // A pipe that could not be opened counts as status -1, so it fails the expectation.
  int status = pipe ? ::pclose(pipe) : -1;
  EXPECT_EQ(status, 0) << "git " << args << ": " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void GitRepo::write(const std::string& rel, const std::string& text) const {
  fs::create_directories((work() / rel).parent_path());
  std::ofstream(work() / rel, std::ios::binary) << text;
}

std::string GitRepo::read(const std::string& rel) const { return slurp(work() / rel); }

void GitRepo::fake_program(const std::string& name, const std::string& body) const {
  fs::path log = dir_ / "calls" / name;
  fs::create_directories(log);
  fs::path script = bin() / name;
  // The script names its log directory after the number of earlier calls, so calls are numbered 0,
  // 1, 2 in order, and arguments and environment are written NUL-separated.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "n=$(ls " << quoted(log.string()) << " | wc -l)\n"
                        << "d=" << quoted(log.string()) << "/$n\n"
                        << "mkdir \"$d\"\n"
                        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                        << "pwd > \"$d/cwd\"\n"
                        << "env -0 > \"$d/env\"\n"
                        << "cat > \"$d/stdin\"\n"
                        << body << "\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<FakeCall> GitRepo::calls(const std::string& name) const {
  std::vector<FakeCall> calls;
  fs::path log = dir_ / "calls" / name;
  // Reads numbered call directories until the first missing one.
  for (int i = 0; fs::exists(log / std::to_string(i)); ++i) {
    fs::path d = log / std::to_string(i);
    FakeCall call;
    call.args = split(slurp(d / "args"), '\0');
    call.cwd = slurp(d / "cwd");
    while (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
    for (const auto& entry : split(slurp(d / "env"), '\0')) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    call.stdin_text = slurp(d / "stdin");
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace velmor::testing
