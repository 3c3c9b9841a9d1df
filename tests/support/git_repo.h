// Real git repositories for coding tests, all inside one temporary folder:
// a bare repository standing in for the remote and a clone with one commit
// on "main", plus a folder of fake programs (coding agents, gh) put first
// on PATH. git reads no configuration of the machine or of the person.
//
//   GitRepo repo;                         // clone at repo.work(), remote at repo.remote()
//   repo.fake_program("claude", "echo hi >> README.md\necho done");
//   ... run the coder ...
//   repo.calls("claude")[0].args          // what the fake was given
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmor::testing {

// One start of a fake program as it recorded itself.
struct FakeCall {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string stdin_text;
};

class GitRepo {
 public:
  GitRepo();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path remote() const { return dir_ / "remote.git"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // Runs git in the clone (or in `in`); its standard output, trimmed. A
  // failing git fails the current test.
  std::string git(const std::string& args, const std::filesystem::path& in = {}) const;
  // Writes a file of the clone.
  void write(const std::string& rel, const std::string& text) const;
  std::string read(const std::string& rel) const;

  // An executable `name` in bin() that records each start (arguments,
  // folder, environment, standard input) and then runs `body` as sh.
  void fake_program(const std::string& name, const std::string& body) const;
  // Every recorded start of `name`, in order.
  std::vector<FakeCall> calls(const std::string& name) const;

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace velmor::testing
