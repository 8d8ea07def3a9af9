// What both fault walks share: the programs' shortened timeout, the runs of a
// walk (one per step of a clean run at which a fault kind applies), running
// them side by side, and collecting the invariants they break.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/FaultServer.h"
#include "support/RunProgram.h"

namespace faultwalk {

// The programs wait this long for the server in the faulted runs (-T, in
// seconds); a stalled server stays silent for kSilence, well past it. The
// clean run after a faulted one waits longer: a busy machine must not fail it.
inline constexpr int kClientTimeoutSeconds = 1;
inline constexpr int kCleanRunTimeoutSeconds = 10;
inline constexpr std::chrono::milliseconds kSilence{2500};
// A faulted run ends within this bound: it waits out at most one timeout.
inline constexpr std::chrono::milliseconds kRunBound{10000};

// The option that sets a program's timeout.
std::string TimeoutOption(int seconds);

// The options of one program run in dir; the time limit only catches a hang,
// the bound is checked apart.
kittest::RunOptions Options(const std::filesystem::path& dir);

// A program run with how long it took.
struct Timed {
  kittest::ProgramResult result;
  std::chrono::milliseconds took{0};
};
Timed RunTimed(const std::filesystem::path& program, const std::vector<std::string>& args,
               const kittest::RunOptions& options);

// The steps of a clean run's events at which `fault` applies.
std::vector<std::size_t> StepsFor(kittest::Fault fault, const std::vector<kittest::Event>& events);

// Runs run(step, label) for each of the steps on a few threads (the runs
// mostly wait); label names the fault and the step of the clean run.
void ForEachStep(kittest::Fault fault, const std::vector<kittest::Event>& baseline,
                 const std::vector<std::size_t>& steps,
                 const std::function<void(std::size_t step, const std::string& label)>& run);

// The broken invariants of a walk, each with the run it was seen in.
class Findings {
 public:
  void Add(const std::string& run, const std::string& what);
  bool Empty() const;
  // The first `most` findings, one per line, and how many there were.
  std::string Summary(std::size_t most = 25) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> all_;
};

// The common checks of a faulted run: it ended by itself, within the bound,
// with exit code 0 or 1. False (and a finding) otherwise.
bool CheckEnded(const Timed& run, const std::string& label, Findings& findings);

// Figures of a walk, added up by the runs and printed at the end.
struct Figures {
  std::atomic<std::size_t> runs{0};
  std::atomic<std::size_t> injected{0};
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> files{0};
};
void PrintFigures(const std::string& walk, const Figures& figures);

// The common checks of a faulted connection, counted in figures: it ended,
// and the run reached the planned fault.
void CheckFaulted(const kittest::FaultServer& server, const std::string& label, Findings& findings,
                  Figures& figures);

// "<fault> at step <k> (<event>)"
std::string Label(kittest::Fault fault, std::size_t step, const kittest::Event& event);

}  // namespace faultwalk
