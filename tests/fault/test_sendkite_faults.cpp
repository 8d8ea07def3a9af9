// sendkite against an SMTP server that breaks the dialogue at every step, in
// every way. After each run every file is either still in the outbox,
// unchanged, or was accepted by the server (the reply to its end marker went
// out) and sits complete in the sent folder (copy mode) or is gone (delete
// mode); no partial or temporary file is left; no message was accepted twice
// or cut short; the run ended in time with exit code 1 unless all went well.
// A clean run afterwards must send exactly what stayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault/FaultWalk.h"
#include "support/FaultServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faultwalk::Findings;
using kittest::Fault;

struct Message {
  std::string name;
  std::string bytes;  // the file
  std::string text;   // what travels after DATA, dot-stuffed, each line with CR LF
};

const std::vector<Message>& Outbox() {
  // Each with a Date: and a Message-ID: of its own: the sender header is the
  // one header added (as From:).
  static const std::string dated =
      "Date: Thu, 01 Jan 2026 12:00:00 +0100\r\nMessage-ID: <1@kite.test>\r\n";
  static const std::vector<Message> messages = {
      {"a.MSG",
       "From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>\r\nSubject: first\r\n" + dated +
           "\r\n.leading dot\r\n250 looks like a reply\r\nbye\r\n",
       "From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>\r\nSubject: first\r\n" + dated +
           "\r\n..leading dot\r\n250 looks like a reply\r\nbye\r\n"},
      {"b.msg",
       "from: <ann@kite.test>\nto: <bob@kite.test>,\n\t<carol@kite.test>\nBcc: <dave@kite.test>\n"
       "Subject: second\nDate: Thu, 01 Jan 2026 12:00:00 +0100\nMessage-ID: <2@kite.test>\n\n.\n"
       "QUIT\n",
       "from: <ann@kite.test>\r\nto: <bob@kite.test>,\r\n\t<carol@kite.test>\r\nSubject: second\r\n"
       "Date: Thu, 01 Jan 2026 12:00:00 +0100\r\nMessage-ID: <2@kite.test>\r\n\r\n..\r\n"
       "QUIT\r\n"},
      {"c.MSG",
       "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + dated + "\r\n" +
           std::string(3000, 'c') + "\r\nlast\r\n",
       "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + dated + "\r\n" +
           std::string(3000, 'c') + "\r\nlast\r\n"},
  };
  return messages;
}

enum class Mode { kCopy, kDelete };

struct Param {
  Mode mode;
  bool pipelined;  // -P
  Fault fault;
};

void PrintTo(const Param& param, std::ostream* out) {
  *out << (param.mode == Mode::kCopy ? "copy mode, " : "delete mode, ")
       << (param.pipelined ? "pipelined, " : "") << kittest::FaultName(param.fault);
}

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  std::string name = std::string(info.param.mode == Mode::kCopy ? "Copy_" : "Delete_") +
                     (info.param.pipelined ? "Pipelined_" : "") +
                     kittest::FaultName(info.param.fault);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

void Fill(const fs::path& dir) {
  fs::create_directory(dir / "outbox");
  fs::create_directory(dir / "sent");
  for (const Message& m : Outbox()) kittest::WriteFile(dir / "outbox" / m.name, m.bytes);
}

faultwalk::Timed Send(const fs::path& dir, const kittest::FaultServer& server, const Param& param,
                      int timeoutSeconds = faultwalk::kClientTimeoutSeconds) {
  std::vector<std::string> args = {faultwalk::TimeoutOption(timeoutSeconds)};
  if (param.pipelined) args.push_back("-P");
  if (param.mode == Mode::kDelete) args.push_back("-D");
  args.push_back(server.Target());
  args.push_back("outbox");
  if (param.mode == Mode::kCopy) args.push_back("sent");
  return faultwalk::RunTimed(SENDKITE_BIN, args, faultwalk::Options(dir));
}

// How often the server accepted each message in one run. An accepted text
// that is no message (cut short, or joined with something else) and a message
// accepted twice are findings.
std::map<std::string, int> CountAccepted(const std::vector<std::string>& accepted,
                                         const std::string& label, Findings& findings) {
  std::map<std::string, int> counts;
  for (const std::string& text : accepted) {
    bool known = false;
    for (const Message& m : Outbox()) {
      if (text == m.text) {
        ++counts[m.name];
        known = true;
      }
    }
    if (!known) findings.Add(label, "the server accepted a text that is no message: " + text);
  }
  for (const auto& [name, count] : counts) {
    if (count > 1) findings.Add(label, name + " was accepted " + std::to_string(count) + " times");
  }
  return counts;
}

// The invariants of the folders after a run, given the messages the server
// has accepted so far; returns the names still in the outbox.
std::set<std::string> CheckFolders(const fs::path& dir, Mode mode,
                                   const std::set<std::string>& accepted, const std::string& label,
                                   Findings& findings, faultwalk::Figures& figures) {
  std::set<std::string> names;
  for (const Message& m : Outbox()) names.insert(m.name);
  for (const char* folder : {"outbox", "sent"}) {
    for (const std::string& entry : kittest::ListDir(dir / folder)) {
      ++figures.files;
      if (!names.contains(entry))
        findings.Add(label, "a stray file " + std::string(folder) + "/" + entry);
    }
  }
  std::set<std::string> left;
  for (const Message& m : Outbox()) {
    const fs::path source = dir / "outbox" / m.name;
    const fs::path copy = dir / "sent" / m.name;
    if (fs::exists(source)) {
      left.insert(m.name);
      if (kittest::ReadFile(source) != m.bytes)
        findings.Add(label, m.name + " changed in the outbox");
      if (fs::exists(copy)) findings.Add(label, m.name + " is both in the outbox and in sent");
      continue;
    }
    if (!accepted.contains(m.name)) {
      findings.Add(label, m.name + " left the outbox but was never accepted");
    }
    if (mode == Mode::kCopy) {
      if (!fs::exists(copy)) {
        findings.Add(label, m.name + " left the outbox but is not in sent");
      } else if (kittest::ReadFile(copy) != m.bytes) {
        findings.Add(label, "sent/" + m.name + " differs from the message");
      }
    } else if (fs::exists(copy)) {
      findings.Add(label, m.name + " was copied in delete mode");
    }
  }
  return left;
}

class SendkiteFaultWalk : public testing::TestWithParam<Param> {};

TEST_P(SendkiteFaultWalk, EveryStepKeepsEveryMessage) {
  const Mode mode = GetParam().mode;
  const Fault fault = GetParam().fault;

  // A clean run gives the steps of the dialogue.
  std::vector<kittest::Event> baseline;
  {
    kittest::TempDir dir;
    Fill(dir.Path());
    kittest::SmtpResponder smtp;
    kittest::FaultServer server(smtp, {});
    auto run = Send(dir.Path(), server, GetParam(), faultwalk::kCleanRunTimeoutSeconds);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(smtp.Accepted().size(), Outbox().size());
    baseline = server.Events();
  }
  const std::vector<std::size_t> steps = faultwalk::StepsFor(fault, baseline);
  ASSERT_FALSE(steps.empty());

  Findings findings;
  faultwalk::Figures figures;
  faultwalk::ForEachStep(fault, baseline, steps, [&](std::size_t step, const std::string& label) {
    kittest::TempDir dir;
    Fill(dir.Path());
    std::set<std::string> left;
    std::set<std::string> everAccepted;
    {
      kittest::SmtpResponder smtp;
      kittest::FaultServer server(smtp, {fault, step, faultwalk::kSilence});
      auto run = Send(dir.Path(), server, GetParam());
      figures.messages += Outbox().size();
      faultwalk::CheckFaulted(server, label, findings, figures);
      if (!faultwalk::CheckEnded(run, label, findings)) return;
      for (const auto& [name, count] : CountAccepted(smtp.Accepted(), label, findings)) {
        everAccepted.insert(name);
      }
      left = CheckFolders(dir.Path(), mode, everAccepted, label, findings, figures);
      if (run.result.exitCode == 0 && !left.empty()) {
        findings.Add(label, "exit code 0 with files left in the outbox");
      }
    }

    // The next run sends exactly the files that stayed, each once.
    kittest::SmtpResponder smtp;
    kittest::FaultServer server(smtp, {});
    auto run = Send(dir.Path(), server, GetParam(), faultwalk::kCleanRunTimeoutSeconds);
    ++figures.runs;
    figures.messages += left.size();
    if (!left.empty()) server.WaitDone(15s);  // with nothing to send it never connects
    const std::string next = label + ", the next run";
    if (!faultwalk::CheckEnded(run, next, findings)) return;
    if (!left.empty() && run.result.exitCode != 0) {
      findings.Add(next, "failed:\n" + run.result.out);
    }
    auto accepted = CountAccepted(smtp.Accepted(), next, findings);
    for (const Message& m : Outbox()) {
      const int want = left.contains(m.name) ? 1 : 0;
      const int got = accepted.contains(m.name) ? accepted.at(m.name) : 0;
      if (got != want) {
        findings.Add(next, m.name + " accepted " + std::to_string(got) + " times, expected " +
                               std::to_string(want));
      }
      if (got > 0) everAccepted.insert(m.name);
    }
    CheckFolders(dir.Path(), mode, everAccepted, next, findings, figures);
    if (!kittest::ListDir(dir / "outbox").empty()) findings.Add(next, "the outbox is not empty");
  });

  faultwalk::PrintFigures("sendkite " + ParamName({GetParam(), 0}), figures);
  EXPECT_TRUE(findings.Empty()) << findings.Summary();
}

std::vector<Param> AllParams() {
  std::vector<Param> params;
  for (Mode mode : {Mode::kCopy, Mode::kDelete}) {
    for (bool pipelined : {false, true}) {
      for (Fault fault : kittest::kAllFaults) params.push_back({mode, pipelined, fault});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Faults, SendkiteFaultWalk, testing::ValuesIn(AllParams()), ParamName);

}  // namespace
