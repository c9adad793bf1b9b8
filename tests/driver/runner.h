// Runs the korva binary in a scratch directory and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace korva {

struct RunResult {
  int status = -1;
  std::string out, err;
};

class KorvaRun {
 public:
  TempDir dir;

  void file(const std::string& name, const std::string& text) { write_file(dir.path(name), text); }
  std::string read(const std::string& name) const { return read_file(dir.path(name)); }
  bool exists(const std::string& name) const { return ::access(dir.path(name).c_str(), F_OK) == 0; }

  // Runs korva with the given arguments, standard input taken from `input`.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    write_file(dir.path(".stdin"), input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, dir.path(".stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir.path(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {KORVA_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Run inside the scratch directory: the program writes its files there.
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.dir);
    pid_t pid;
    RunResult r;
    if (posix_spawn(&pid, KORVA_BINARY, &fa, nullptr, argv.data(), environ) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
    r.out = read(".stdout");
    r.err = read(".stderr");
    return r;
  }
};

// The banner as the program prints it on standard output.
std::string banner_text();

}  // namespace korva
