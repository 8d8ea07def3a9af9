// Platform layer: settings of the process itself.
#pragma once

#include <cstddef>
#include <string>

namespace kit::platform {

// Keeps the process's memory to itself while it holds a password or token:
// no core dump is written when it crashes (the core size limit is 0, and the
// process is not dumpable, which also stops a crash handler that takes dumps
// through a pipe), and other processes of the same user cannot read its
// memory. Failures are ignored: they leave the process as it was.
void KeepMemoryPrivate();

// How a command run by RunCommandOutput ended.
struct CommandOutcome {
  bool started = false;   // false: it could not be started (error says why)
  bool timedOut = false;  // it was still running at the deadline and was killed
  int exitStatus = -1;    // its exit status when it ended by itself
  int signal = 0;         // the signal that ended it, if one did
  std::string error;      // why it could not be started
};

// Runs command with /bin/sh -c, its standard input and standard error those of
// this process, and collects what it writes to standard output: the first
// capacity bytes go to buffer (size says how many), the rest is read and
// dropped so that the command never blocks on a full pipe. The whole run may
// take timeoutMs (negative: no limit); then the command is killed.
CommandOutcome RunCommandOutput(const std::string& command, int timeoutMs, char* buffer,
                                std::size_t capacity, std::size_t& size);

// Starts command with /bin/sh -c in a session of its own and does not wait
// for it: its standard input is /dev/null, its standard output and error go
// to the end of the file log (created readable by its owner only), so that
// it holds nothing of this process open. Returns why it could not be
// started, or an empty text.
std::string StartDetached(const std::string& command, const std::string& log);

}  // namespace kit::platform
