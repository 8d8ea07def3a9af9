/*
 * Starts a program with posix_spawn in a process group of its own, with stdin from /dev/null,
 * stdout and stderr through pipes, and the test's environment plus options.env. One loop polls
 * both pipes, reaps the child without blocking, and kills the whole group at the kill time, which
 * is the timeout or an earlier requested delay. After a kill it reads for at most kDrainAfterKill.
 * The result holds both outputs, the exit code or signal, and timedOut only when the timeout
 * caused the kill. RunProgram and RunProgramKilledAfter differ only in the delay they pass.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include "support/UniqueFd.h"

namespace kittest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the kill, how long to keep reading output before giving up on a pipe
// that something outside the process group still holds open.
constexpr milliseconds kDrainAfterKill{5000};
// How often to look for the exit of a program that closed its output early.
constexpr milliseconds kExitPoll{10};

[[noreturn]] void ThrowError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

struct SpawnAttr {
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t attr;
};

// Makes a pipe whose ends are not inherited by other programs; the read end
// does not block.
void MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except where dup2 places them; a stray write end in
  // the child would keep the pipe from ever reaching EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowError(errno, "pipe2");
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

// The inherited environment with `extra` added or replacing same-named entries.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // The name is the text before the first '='. With LANG=de_DE inherited and extra {LANG: C},
    // the old entry is dropped and LANG=C added.
    if (!extra.contains(text.substr(0, text.find('=')))) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers point into strings, which must stay alive and unchanged until posix_spawn returns;
// the trailing nullptr ends argv or envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int PollTimeout(Clock::time_point until) {
  auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

ProgramResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const RunOptions& options, std::optional<milliseconds> killAfter) {
  UniqueFd outRead, outWrite, errRead, errWrite;
  MakePipe(outRead, outWrite);
  MakePipe(errRead, errWrite);

  FileActions files;
  // A program that reads input gets EOF at once instead of waiting forever.
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, errWrite.Get(), STDERR_FILENO);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&files.actions, options.workDir.c_str());
  }

  // Own process group, so the kill reaches the program's children too; plain
  // signal dispositions and mask whatever the test process has set.
  SpawnAttr attr;
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setsigmask(&attr.attr, &none);

  std::vector<std::string> argStrings{program.string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = BuildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
  if (rc != 0) ThrowError(rc, "cannot start " + program.string());
  // The parent's write ends must close, or the pipes never report EOF after the child exits.
  outWrite.Reset();
  errWrite.Reset();

  const Clock::time_point start = Clock::now();
  // A delay at or past the timeout acts as the timeout. With timeout 20 s and delay 2 s, the kill
  // comes at 2 s and timedOut stays false; with delay 25 s, the kill comes at 20 s and timedOut is
  // true.
  const bool killIsTimeout = !killAfter || *killAfter >= options.timeout;
  const Clock::time_point killAt = start + (killIsTimeout ? options.timeout : *killAfter);

  ProgramResult result;
  UniqueFd* pipes[2] = {&outRead, &errRead};
  std::string* sinks[2] = {&result.out, &result.err};
  bool killed = false;
  bool reaped = false;
  int status = 0;
  Clock::time_point giveUpAt = Clock::time_point::max();

  for (;;) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    bool outputOpen = outRead.Valid() || errRead.Valid();
    // Ends only when the child is reaped and both pipes reached EOF, so output written just before
    // the exit is kept.
    if (reaped && !outputOpen) break;

    Clock::time_point now = Clock::now();
    if (!killed && now >= killAt) {
      ::kill(-pid, SIGKILL);
      killed = true;
      result.timedOut = killIsTimeout;
      giveUpAt = now + kDrainAfterKill;
    }
    if (killed && now >= giveUpAt) break;

    Clock::time_point wakeAt = killed ? giveUpAt : killAt;
    // With both pipes closed poll has nothing to watch, so it wakes every 10 ms to look for the
    // exit.
    if (!outputOpen) wakeAt = std::min(wakeAt, now + kExitPoll);
    pollfd fds[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
    // A failed poll just goes round again; the kill and give-up times still bound the loop.
    int n = ::poll(fds, 2, PollTimeout(wakeAt));
    for (int i = 0; n > 0 && i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(pipes[i]->Get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipes[i]->Reset();
      }
    }
  }

  if (!reaped) {
    // Only reached after the kill, so this wait is short.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
  return Run(program, args, options, std::nullopt);
}

ProgramResult RunProgramKilledAfter(milliseconds delay, const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const RunOptions& options) {
  return Run(program, args, options, delay);
}

}  // namespace kittest
