// Runs a program the way a black-box test needs: no shell, separate stdout and
// stderr, stdin from /dev/null, and a time limit after which it is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kittest {

struct ProgramResult {
  int exitCode = -1;      // exit status; -1 when a signal ended the program
  bool timedOut = false;  // killed because the time limit passed
  int signal = 0;         // the signal that ended the program, 0 if it exited
  std::string out;        // everything written to stdout
  std::string err;        // everything written to stderr
};

struct RunOptions {
  std::filesystem::path workDir;             // empty: the current directory
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::chrono::milliseconds timeout{30000};  // then SIGKILL and timedOut
};

// Runs `program` (a path, not looked up in PATH) with `args` and waits for it.
// The program runs in a process group of its own; the whole group is killed at
// the time limit. Throws std::system_error if the program cannot be started.
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// Like RunProgram, but sends SIGKILL after `delay` (timedOut stays false; the
// result's signal tells whether the kill ended the program).
ProgramResult RunProgramKilledAfter(std::chrono::milliseconds delay,
                                    const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const RunOptions& options = {});

}  // namespace kittest
