// Runs the korva binary in a scratch directory and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "state/cominfo.h"
#include "testutil.h"

extern char** environ;

namespace korva {

// A system call that the program is refused: it fails with `error` and
// does nothing, for every descriptor or only for `fd` (its first argument).
// Such a program starts with no descriptor but the standard streams.
struct Refusal {
  long call;
  int error;
  int fd = -1;
};

struct RunResult {
  int status = -1;
  std::string out, err;
};

// How to start the program: its arguments, working folder, the files its
// standard streams are opened on, and the limits it runs under.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::string in = "/dev/null", out = "/dev/null", err = "/dev/null";
  std::vector<int> closed;   // standard descriptors the program starts without
  std::vector<int> ignored;  // signals the program starts with ignored
  rlim_t file_limit = 0;     // largest file it may write, in bytes (0: no limit of the test's)
  rlim_t cpu_seconds = 0;    // CPU time it may take (0: no limit of the test's)
  bool one_cpu = false;      // runs on one CPU of the test's
  std::vector<Refusal> refused;  // system calls that fail for the program
  // When set, run in a child process of the test in place of the program,
  // its return value the exit status: a run of the program's routines
  // with settings that only the test can make (the threads, the early
  // writes...). The test process must have no other thread then.
  std::function<int()> main;
  Launch(std::vector<std::string> a, std::string dir) : args(std::move(a)), cwd(std::move(dir)) {}
};

// The program's main routine on `args`, run where it is called (a child
// process of the test): the exit status.
inline int run_program(const std::vector<std::string>& args) {
  reset_cominfo();
  std::vector<std::string> argv_s = {"korva"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  return csm_korva(int(argv_s.size()), argv.data());
}

// Lowers a soft limit of the test process while it lives, so that a program
// started meanwhile inherits it. For limits that the test process cannot
// reach in that time (a file size: it writes nothing then).
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource), set_(::getrlimit(resource, &before_) == 0) {
    if (!set_) return;
    struct rlimit lower = before_;
    lower.rlim_cur = before_.rlim_max == RLIM_INFINITY ? value : std::min(value, before_.rlim_max);
    set_ = ::setrlimit(resource, &lower) == 0;
  }
  ~SoftLimit() {
    if (set_) ::setrlimit(resource_, &before_);
  }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  int resource_;
  struct rlimit before_ {};
  bool set_;
};

// Keeps the calling thread on the first CPU of its affinity mask while it
// lives, so that a program started meanwhile has that one CPU only.
class OneCpu {
 public:
  OneCpu() : set_(::sched_getaffinity(0, sizeof before_, &before_) == 0) {
    if (!set_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int k = 0; k < CPU_SETSIZE; ++k)
      if (CPU_ISSET(k, &before_)) {
        CPU_SET(k, &one);
        break;
      }
    set_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (set_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t before_;
  bool set_;
};

// A started program. Interrupts other than `ignored` start at their default
// action, whatever the test process has. It writes no core file (a signal
// such as SIGQUIT would leave one in its working folder). The destructor
// kills a program still running, so that a failed test leaves none behind.
class Started {
 public:
  explicit Started(const Launch& l) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string* files[] = {&l.in, &l.out, &l.err};
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(l.closed.begin(), l.closed.end(), fd) != l.closed.end())
        posix_spawn_file_actions_addclose(&fa, fd);
      else
        posix_spawn_file_actions_addopen(&fa, fd, files[fd]->c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGXFSZ}) sigaddset(&dfl, sig);
    // An ignored signal stays ignored across exec: ignore it here while spawning.
    std::vector<struct sigaction> saved(l.ignored.size());
    for (std::size_t k = 0; k < l.ignored.size(); ++k) {
      sigdelset(&dfl, l.ignored[k]);
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(l.ignored[k], &ign, &saved[k]);
    }
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &dfl);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_s = {KORVA_BINARY};
    argv_s.insert(argv_s.end(), l.args.begin(), l.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Start inside the working folder: the program writes its files there.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(l.cwd);
    {
      const SoftLimit no_core(RLIMIT_CORE, 0);
      std::optional<SoftLimit> file_size;
      if (l.file_limit > 0) file_size.emplace(RLIMIT_FSIZE, l.file_limit);
      std::optional<OneCpu> one_cpu;
      if (l.one_cpu) one_cpu.emplace();
      if (l.main)
        pid_ = fork_running(l, files, dfl);
      else if (!l.refused.empty())
        pid_ = spawn_refusing(l, files, dfl, argv);
      else if (posix_spawn(&pid_, KORVA_BINARY, &fa, &at, argv.data(), environ) != 0)
        pid_ = -1;
    }
    std::filesystem::current_path(before);
    // The test process may have taken more CPU time than the limit already:
    // it is set on the program alone, which has taken next to none yet.
    struct rlimit cpu;
    if (pid_ > 0 && l.cpu_seconds > 0 && ::prlimit(pid_, RLIMIT_CPU, nullptr, &cpu) == 0) {
      cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? l.cpu_seconds : std::min(l.cpu_seconds, cpu.rlim_max);
      ::prlimit(pid_, RLIMIT_CPU, &cpu, nullptr);
    }
    for (std::size_t k = 0; k < l.ignored.size(); ++k) sigaction(l.ignored[k], &saved[k], nullptr);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Started() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wait_status_, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (!started() || ended_) return false;
    if (::waitpid(pid_, &wait_status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // Waits for the end, at most `seconds`, and while the program keeps under
  // `resident_mib` of memory (0: any); past either it is killed and false
  // returned.
  bool wait(double seconds, long resident_mib = 0);
  // Memory the running program holds, in MiB (0 when unknown).
  long resident_mib() const {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/statm").c_str(), "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024) / 1024;
  }
  // After the end: the exit status, or -1 when a signal ended the program.
  int exit_status() const { return ended_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1; }
  // After the end: the signal that ended the program, or 0.
  int signal_taken() const { return ended_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0; }

 private:
  // Starts the program as posix_spawn does above, the refused system calls
  // barred by a seccomp filter installed in the child before the exec.
  static pid_t spawn_refusing(const Launch& l, const std::string* const (&files)[3], const sigset_t& dfl,
                              std::vector<char*>& argv) {
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Refusal& r : l.refused) {
      const __u32 fail = SECCOMP_RET_ERRNO | (__u32(r.error) & SECCOMP_RET_DATA);
      if (r.fd < 0) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(r.call), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
      } else {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(r.call), 0, 4));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(r.fd), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      }
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(prog.size()), prog.data()};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here to the exec.
    enter_child(l, files, dfl);
    // No descriptor of the test's but the standard streams: the program's
    // files get the descriptors they would get from a shell.
    ::closefrom(3);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      ::_exit(126);
    ::execve(KORVA_BINARY, argv.data(), environ);
    ::_exit(127);
  }

  // Runs l.main in a child process of the test, set up as the program.
  static pid_t fork_running(const Launch& l, const std::string* const (&files)[3], const sigset_t& dfl) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    enter_child(l, files, dfl);
    ::_exit(l.main());
  }

  // In the child: the standard streams of `l` and the signals at their
  // default action, none blocked.
  static void enter_child(const Launch& l, const std::string* const (&files)[3], const sigset_t& dfl) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(l.closed.begin(), l.closed.end(), fd) != l.closed.end()) {
        ::close(fd);
        continue;
      }
      const int o = ::open(files[fd]->c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || ::dup2(o, fd) < 0) ::_exit(125);
      if (o != fd) ::close(o);
    }
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&dfl, sig) == 1) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }

  pid_t pid_ = -1;
  int wait_status_ = 0;
  bool ended_ = false;
};

// Calls `ready` every millisecond until it holds (true), `going` stops
// holding or `seconds` pass (false).
inline bool poll_until(const std::function<bool()>& ready, const std::function<bool()>& going,
                       double seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ready()) return true;
    if (!going() || std::chrono::steady_clock::now() > end) return ready();
    const timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
}

inline bool Started::wait(double seconds, long resident_mib) {
  auto within = [this, resident_mib] { return resident_mib == 0 || this->resident_mib() <= resident_mib; };
  if (poll_until([this] { return !running(); }, within, seconds)) return true;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &wait_status_, 0);
  ended_ = true;
  return false;
}

class KorvaRun {
 public:
  TempDir dir;

  void file(const std::string& name, const std::string& text) { write_file(dir.path(name), text); }
  std::string read(const std::string& name) const { return read_file(dir.path(name)); }
  bool exists(const std::string& name) const { return ::access(dir.path(name).c_str(), F_OK) == 0; }

  // Runs korva with the given arguments, standard input taken from `input`.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    write_file(dir.path(".stdin"), input);
    Launch l(args, dir.dir.string());
    l.in = dir.path(".stdin");
    l.out = dir.path(".stdout");
    l.err = dir.path(".stderr");
    Started p(l);
    RunResult r;
    if (p.started()) {
      p.wait(600);
      r.status = p.signal_taken() ? 128 + p.signal_taken() : p.exit_status();
    }
    r.out = read(".stdout");
    r.err = read(".stderr");
    return r;
  }
};

// The banner as the program prints it on standard output.
std::string banner_text();

}  // namespace korva
