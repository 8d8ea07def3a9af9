// fetchkite against a POP3 server that breaks the dialogue at every step, in
// every way. After each run every message is either still on the server or
// stored complete, byte for byte, in exactly one FKIT file; "DELE" came only
// for a message whose file was complete on disk (checked when the server reads
// it); no empty, partial or temporary file is left; the run ended in time with
// exit code 1 unless all went well. (An oversized line of a message is text:
// the message is then stored with that line as it came.) A clean run
// afterwards fetches the rest. The server gives unique ids (UIDL): when the
// faulted run had them, every message ends up stored exactly once; when the
// fault took them away (a refused or broken listing), a message is stored
// twice only if its deletion was never committed.
// Into a Maildir (-M) the same holds for the files of its new/, with LF line
// ends, under Maildir names; tmp/ and cur/ stay empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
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
using kittest::Pop3Responder;

// Lines that look like replies or end markers are message text like any other;
// a client out of step with the server would take them for replies.
const std::vector<std::vector<std::string>>& Messages() {
  static const std::vector<std::vector<std::string>> messages = {
      {"+OK this line is text", "Subject: one", "", ".", "..", ". x", "end"},
      {"From: <bob@kite.test>", "Subject: two", "", "-ERR also text", std::string(3000, 'b'), ""},
      {"Subject: three", "", "", "+OK", "last"},
  };
  return messages;
}

std::string Bytes(std::size_t index) {
  return Pop3Responder::FileBytes(Messages()[index]);
}

// An oversized line of a message is text like any other: the message is then
// stored with that line grown by the oversize. Whether bytes are message
// `index` with one of its lines so grown.
bool IsGrown(const std::string& bytes, std::size_t index) {
  const std::string plain = Bytes(index);
  if (bytes.size() != plain.size() + kittest::kOversizeBytes) return false;
  std::size_t end = 0;  // where a line's CR LF begins
  for (const std::string& line : Messages()[index]) {
    end += line.size();
    if (bytes.compare(0, end, plain, 0, end) == 0 &&
        bytes.find_first_not_of('x', end) == end + kittest::kOversizeBytes &&
        bytes.compare(end + kittest::kOversizeBytes, std::string::npos, plain, end) == 0) {
      return true;
    }
    end += 2;
  }
  return false;
}

// Whether bytes are message `index` as a run with `fault` may store it.
bool Holds(const std::string& bytes, std::size_t index, Fault fault) {
  return bytes == Bytes(index) || (fault == Fault::kOversized && IsGrown(bytes, index));
}

// Whether a file of this size may hold message `index` (a cheap test first:
// the server checks at every DELE, and a grown message is large). A Maildir
// file has one byte less per line (LF, not CR LF).
bool MayHold(std::uintmax_t size, std::size_t index, Fault fault, bool maildir) {
  const std::size_t plain = Bytes(index).size() - (maildir ? Messages()[index].size() : 0);
  return size == plain || (fault == Fault::kOversized && size == plain + kittest::kOversizeBytes);
}

struct Param {
  bool pipelined;  // -P
  Fault fault;
  bool maildir = false;  // -M
};

void PrintTo(const Param& param, std::ostream* out) {
  *out << (param.pipelined ? "pipelined, " : "") << (param.maildir ? "Maildir, " : "")
       << kittest::FaultName(param.fault);
}

// Where the stored messages are: the folder, or a Maildir's new/.
fs::path StoredIn(const fs::path& in, bool maildir) {
  return maildir ? in / "new" : in;
}

// A stored file's bytes as a numbered file holds them: a Maildir file's lines
// end in LF (the messages' lines hold no CR or LF of their own).
std::string ReadStored(const fs::path& file, bool maildir) {
  std::string bytes = kittest::ReadFile(file);
  if (!maildir) return bytes;
  std::string crlf;
  crlf.reserve(bytes.size() + bytes.size() / 16);
  std::size_t from = 0;
  for (std::size_t lf; (lf = bytes.find('\n', from)) != std::string::npos; from = lf + 1) {
    crlf.append(bytes, from, lf - from).append("\r\n");
  }
  return crlf.append(bytes, from);
}

faultwalk::Timed Fetch(const fs::path& dir, const kittest::FaultServer& server, const Param& param,
                       int timeoutSeconds = faultwalk::kClientTimeoutSeconds) {
  std::vector<std::string> args = {faultwalk::TimeoutOption(timeoutSeconds)};
  if (param.pipelined) args.push_back("-P");
  if (param.maildir) {
    args.insert(args.end(), {"-Min", server.Target(), "kite", "secret"});
  } else {
    args.insert(args.end(), {server.Target(), "kite", "secret", "in"});
  }
  return faultwalk::RunTimed(FETCHKITE_BIN, args, faultwalk::Options(dir));
}

// How many files of the folder hold each message; any file that holds none
// (empty, partial, temporary, or not a numbered name) is a finding, but for
// the record of the ids when it may stay (after a run that did not end well).
// In a Maildir: the files of new/, under Maildir names, and nothing else.
std::vector<int> CountStored(const fs::path& in, bool maildir, const std::string& label,
                             Fault fault, Findings& findings, faultwalk::Figures& figures,
                             bool recordMayStay = false) {
  static const std::regex numbered("FKIT[0-9]{4,}\\.MSG");
  static const std::regex maildirName(
      "[0-9]+\\.M[0-9]+P[0-9]+R[0-9a-f]{16}\\.[^/:,]+,S=[0-9]+,W=[0-9]+");
  if (maildir) {
    std::vector<std::string> top = kittest::ListDir(in);
    if (recordMayStay) {
      std::erase_if(top,
                    [](const std::string& name) { return name.rfind(".fetchkite-uidl.", 0) == 0; });
    }
    if (top != std::vector<std::string>{"cur", "new", "tmp"}) {
      findings.Add(label, "the Maildir is not cur, new, tmp");
    }
    for (const char* part : {"cur", "tmp"}) {
      if (fs::exists(in / part) && !kittest::ListDir(in / part).empty())
        findings.Add(label, std::string("a stray file in ") + part + "/");
    }
  }
  const fs::path folder = StoredIn(in, maildir);
  std::vector<int> counts(Messages().size(), 0);
  if (!fs::exists(folder)) return counts;
  for (const std::string& name : kittest::ListDir(folder)) {
    if (recordMayStay && name.rfind(".fetchkite-uidl.", 0) == 0) continue;
    ++figures.files;
    if (!std::regex_match(name, maildir ? maildirName : numbered)) {
      findings.Add(label, "a stray file " + name);
      continue;
    }
    const std::string bytes = ReadStored(folder / name, maildir);
    bool known = false;
    for (std::size_t i = 0; i < Messages().size(); ++i) {
      if (Holds(bytes, i, fault)) {
        ++counts[i];
        known = true;
      }
    }
    if (!known)
      findings.Add(label, name + " holds no message (" + std::to_string(bytes.size()) + " bytes)");
  }
  return counts;
}

// A mailbox whose server checks, when DELE arrives, that the message is stored.
struct Checked {
  Checked(kittest::Mailbox& mailbox, const fs::path& in, bool maildir, const std::string& label,
          Fault fault, Findings& findings)
      : pop3(mailbox,
             [&findings, folder = StoredIn(in, maildir), maildir, label, fault](std::size_t index) {
               try {
                 for (const std::string& name : kittest::ListDir(folder)) {
                   if (!MayHold(fs::file_size(folder / name), index, fault, maildir)) continue;
                   if (Holds(ReadStored(folder / name, maildir), index, fault)) return;
                 }
               } catch (const std::exception&) {
                 // a temporary file that went away while it was looked at
               }
               findings.Add(label, "DELE for message " + std::to_string(index + 1) +
                                       " before it was stored");
             }) {}
  Pop3Responder pop3;
};

class FetchkiteFaultWalk : public testing::TestWithParam<Param> {};

TEST_P(FetchkiteFaultWalk, EveryStepKeepsEveryMessage) {
  const Fault fault = GetParam().fault;

  std::vector<kittest::Event> baseline;
  {
    kittest::TempDir dir;
    fs::create_directory(dir / "in");
    kittest::Mailbox mailbox(Messages());
    Findings findings;
    Checked checked(mailbox, dir / "in", GetParam().maildir, "clean run", Fault::kNone, findings);
    kittest::FaultServer server(checked.pop3, {});
    auto run = Fetch(dir.Path(), server, GetParam(), faultwalk::kCleanRunTimeoutSeconds);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(mailbox.Left(), 0u);
    ASSERT_TRUE(findings.Empty()) << findings.Summary();
    baseline = server.Events();
  }
  std::vector<std::size_t> steps = faultwalk::StepsFor(fault, baseline);
  // An end marker "." with more behind it is a line of text by the protocol:
  // a server that sends it in place of the end cannot be told from one that
  // sends text, so it is no fault a client can survive.
  if (fault == Fault::kOversized) {
    std::erase_if(steps, [&](std::size_t step) {
      return baseline[step].kind == kittest::Event::Kind::kContent && baseline[step].line == ".";
    });
  }
  ASSERT_FALSE(steps.empty());

  Findings findings;
  faultwalk::Figures figures;
  faultwalk::ForEachStep(fault, baseline, steps, [&](std::size_t step, const std::string& label) {
    kittest::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directory(in);
    kittest::Mailbox mailbox(Messages());
    std::vector<int> stored;
    bool withIds = false;  // the run had the messages' ids
    std::string target;    // of the faulted run's server
    {
      Checked checked(mailbox, in, GetParam().maildir, label, fault, findings);
      kittest::FaultServer server(checked.pop3, {fault, step, faultwalk::kSilence});
      target = server.Target();
      auto run = Fetch(dir.Path(), server, GetParam());
      figures.messages += Messages().size();
      faultwalk::CheckFaulted(server, label, findings, figures);
      if (!faultwalk::CheckEnded(run, label, findings)) return;
      withIds = run.result.out.find("> UIDL\n") != std::string::npos &&
                run.result.out.find("UIDL listing cannot be used") == std::string::npos;
      stored = CountStored(in, GetParam().maildir, label, fault, findings, figures, true);
      for (std::size_t m = 0; m < Messages().size(); ++m) {
        if (stored[m] > 1)
          findings.Add(label, "message " + std::to_string(m + 1) + " stored twice");
        if (mailbox.removed[m] && stored[m] != 1) {
          findings.Add(label, "message " + std::to_string(m + 1) + " left the server unstored");
        }
      }
      if (run.result.exitCode == 0 && mailbox.Left() != 0) {
        findings.Add(label, "exit code 0 with messages left on the server");
      }
    }

    // The next run fetches what stayed; a message already stored is stored
    // again only when the faulted run had no ids and its deletion was not
    // committed.
    const std::vector<bool> removed = mailbox.removed;
    const std::string next = label + ", the next run";
    Checked checked(mailbox, in, GetParam().maildir, next, fault, findings);
    kittest::FaultServer server(checked.pop3, {});
    // The record of the ids is per server as given: the same server, to
    // fetchkite, is the one on the same port.
    const fs::path record = in / (".fetchkite-uidl.kite@" + target);
    if (fs::exists(record)) fs::rename(record, in / (".fetchkite-uidl.kite@" + server.Target()));
    auto run = Fetch(dir.Path(), server, GetParam(), faultwalk::kCleanRunTimeoutSeconds);
    ++figures.runs;
    figures.messages += static_cast<std::size_t>(std::count(removed.begin(), removed.end(), false));
    server.WaitDone(15s);
    if (!faultwalk::CheckEnded(run, next, findings)) return;
    if (run.result.exitCode != 0) findings.Add(next, "failed:\n" + run.result.out);
    if (mailbox.Left() != 0) findings.Add(next, "messages are left on the server");
    const std::vector<int> after =
        CountStored(in, GetParam().maildir, next, fault, findings, figures);
    for (std::size_t m = 0; m < Messages().size(); ++m) {
      const int want = withIds ? 1 : stored[m] + (removed[m] ? 0 : 1);
      if (after[m] != want) {
        findings.Add(next, "message " + std::to_string(m + 1) + " is in " +
                               std::to_string(after[m]) + " files, expected " +
                               std::to_string(want));
      }
    }
  });

  faultwalk::PrintFigures(std::string("fetchkite ") + (GetParam().pipelined ? "-P " : "") +
                              (GetParam().maildir ? "-M " : "") + kittest::FaultName(fault),
                          figures);
  EXPECT_TRUE(findings.Empty()) << findings.Summary();
}

std::vector<Param> AllParams() {
  std::vector<Param> params;
  for (bool pipelined : {false, true}) {
    for (Fault fault : kittest::kAllFaults) params.push_back({pipelined, fault});
  }
  // Into a Maildir: the faults that cut a message or its DELE short (a stall
  // only waits longer for the same).
  for (bool pipelined : {false, true}) {
    for (Fault fault : kittest::kAllFaults) {
      if (fault != Fault::kStall) params.push_back({pipelined, fault, true});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Faults, FetchkiteFaultWalk, testing::ValuesIn(AllParams()),
                         [](const testing::TestParamInfo<Param>& row) {
                           std::string name = std::string(row.param.pipelined ? "Pipelined_" : "") +
                                              (row.param.maildir ? "Maildir_" : "") +
                                              kittest::FaultName(row.param.fault);
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
