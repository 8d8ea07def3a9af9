// POSIX (Linux) implementation of the process settings.
#include "platform/uKitProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kit::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline; -1 without one.
int Left(bool bounded, Clock::time_point deadline) {
  if (!bounded) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Whether the process has a controlling terminal.
bool HasTerminal() {
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One end of a pipe, closed by its destructor.
struct PipeEnd {
  int fd = -1;
  ~PipeEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts "/bin/sh -c command" with the given actions and attributes, which
// it then destroys; 0, or the error number.
int SpawnShell(const std::string& command, posix_spawn_file_actions_t& actions,
               posix_spawnattr_t& attributes, pid_t& pid) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const int rc =
      ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

void KeepMemoryPrivate() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

CommandOutcome RunCommandOutput(const std::string& command, int timeoutMs, char* buffer,
                                std::size_t capacity, std::size_t& size) {
  CommandOutcome outcome;
  size = 0;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  PipeEnd readEnd{ends[0]};
  PipeEnd writeEnd{ends[1]};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  // Without a terminal (cron, a service) the command gets a process group of
  // its own, so that at the deadline everything it started is killed with it
  // and nothing keeps the output of the run open. With one, it stays in ours,
  // so that it may ask for a passphrase there.
  const bool group = !HasTerminal();
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  if (group) {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int rc = SpawnShell(command, actions, attributes, pid);
  if (rc != 0) {
    outcome.error = std::strerror(rc);
    return outcome;
  }
  outcome.started = true;
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  const bool bounded = timeoutMs >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
  // The output up to its end, then the command's end, both before the deadline.
  bool ended = false;
  char scratch[4096];
  for (;;) {
    pollfd entry{readEnd.fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, Left(bounded, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline
    char* into = size < capacity ? buffer + size : scratch;
    const std::size_t room = size < capacity ? capacity - size : sizeof scratch;
    const ssize_t n = ::read(readEnd.fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (into != scratch) size += static_cast<std::size_t>(n);
  }
  ::explicit_bzero(scratch, sizeof scratch);  // what was dropped may be part of a secret
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (!ended || Left(bounded, deadline) == 0) {
      ::kill(group ? -pid : pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      outcome.timedOut = true;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

std::string StartDetached(const std::string& command, const std::string& log) {
  PipeEnd output{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (output.fd < 0) return log + ": " + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output.fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output.fd, STDERR_FILENO);
  // A session of its own: the end of this process, its terminal or its
  // process group (a mail program that kills its children) do not end it.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = SpawnShell(command, actions, attributes, pid);
  if (rc != 0) return std::string("/bin/sh: ") + std::strerror(rc);
  return std::string();
}

}  // namespace kit::platform
