/*
 * Helpers shared by the fault walks. StepsFor picks the indices of a clean run's events at which a
 * fault kind applies, and ForEachStep hands those indices to up to six worker threads that call
 * the walk's callback with a label from Label. RunTimed times each run, and CheckEnded and
 * CheckFaulted judge it: they add broken invariants to Findings under its mutex and count runs in
 * the atomic Figures, so the workers can share both. Summary and PrintFigures report the results.
 */
#include "fault/FaultWalk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace faultwalk {

namespace {
// Runs side by side; most of their time is spent waiting on a timeout.
constexpr std::size_t kWorkers = 6;
}  // namespace

// For 1 this yields "-T1".
std::string TimeoutOption(int seconds) {
  return "-T" + std::to_string(seconds);
}

kittest::RunOptions Options(const std::filesystem::path& dir) {
  kittest::RunOptions options;
  options.workDir = dir;
  // 60 s lies far above kRunBound, so a slow run that still ends is reported by CheckEnded rather
  // than cut off.
  options.timeout = std::chrono::seconds(60);
  return options;
}

Timed RunTimed(const std::filesystem::path& program, const std::vector<std::string>& args,
               const kittest::RunOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Timed run;
  run.result = kittest::RunProgram(program, args, options);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return run;
}

std::vector<std::size_t> StepsFor(kittest::Fault fault, const std::vector<kittest::Event>& events) {
  std::vector<std::size_t> steps;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (kittest::FaultApplies(fault, events[i].kind)) steps.push_back(i);
  }
  return steps;
}

void ForEachStep(kittest::Fault fault, const std::vector<kittest::Event>& baseline,
                 const std::vector<std::size_t>& steps,
                 const std::function<void(std::size_t step, const std::string& label)>& run) {
  // Each worker claims the next index with next++, so every step runs exactly once, whatever the
  // thread order. With no steps no thread starts, and join keeps the by-reference captures alive
  // until all are done.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(kWorkers, steps.size()); ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < steps.size();) {
        run(steps[i], Label(fault, steps[i], baseline[steps[i]]));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

void Findings::Add(const std::string& run, const std::string& what) {
  std::lock_guard lock(mutex_);
  all_.push_back(run + ": " + what);
}

bool Findings::Empty() const {
  std::lock_guard lock(mutex_);
  return all_.empty();
}

// Sorting a copy makes the report independent of which thread added what first; the count covers
// every finding even when fewer lines are listed.
std::string Findings::Summary(std::size_t most) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> sorted = all_;
  std::sort(sorted.begin(), sorted.end());
  std::string text = std::to_string(sorted.size()) + " broken invariants\n";
  for (std::size_t i = 0; i < sorted.size() && i < most; ++i) text += "  " + sorted[i] + "\n";
  return text;
}

// A hang or a signal returns false at once. A run over the bound is recorded but checked further.
// An exit code other than 0 or 1 returns false. Output on stderr is recorded, yet the call still
// returns true.
bool CheckEnded(const Timed& run, const std::string& label, Findings& findings) {
  if (run.result.timedOut || run.result.signal != 0) {
    findings.Add(label, "the program hung or died (signal " + std::to_string(run.result.signal) +
                            ")\n" + run.result.out + run.result.err);
    return false;
  }
  if (run.took > kRunBound) {
    findings.Add(label, "the run took " + std::to_string(run.took.count()) + " ms");
  }
  if (run.result.exitCode != 0 && run.result.exitCode != 1) {
    findings.Add(label, "exit code " + std::to_string(run.result.exitCode));
    return false;
  }
  if (!run.result.err.empty()) findings.Add(label, "wrote to stderr: " + run.result.err);
  return true;
}

void PrintFigures(const std::string& walk, const Figures& figures) {
  std::printf("[fault walk] %s: %zu runs, %zu faults injected, %zu messages, %zu files\n",
              walk.c_str(), figures.runs.load(), figures.injected.load(), figures.messages.load(),
              figures.files.load());
  std::fflush(stdout);
}

void CheckFaulted(const kittest::FaultServer& server, const std::string& label, Findings& findings,
                  Figures& figures) {
  // runs is counted before any check, so it includes failed connections. A connection still open
  // after 15 s and a run that missed its fault are each a finding.
  ++figures.runs;
  if (!server.WaitDone(std::chrono::seconds(15))) {
    findings.Add(label, "the connection did not end");
  }
  if (server.Injected()) {
    ++figures.injected;
  } else {
    findings.Add(label, "the run did not reach the fault");
  }
}

std::string Label(kittest::Fault fault, std::size_t step, const kittest::Event& event) {
  return kittest::FaultName(fault) + " at step " + std::to_string(step) + " (" +
         kittest::EventText(event) + ")";
}

}  // namespace faultwalk
