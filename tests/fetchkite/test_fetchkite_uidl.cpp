// fetchkite and the messages' unique ids (UIDL), black-box: the record of the
// ids stored whose deletion is not yet committed, the keep mode (-L), and one
// run at a time per directory and account. Scripted servers; the exact
// console, what the server heard, the files on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fetchkite/uUidRecord.h"
#include "support/ProgramTexts.h"
#include "support/Raised.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Exchange;
using kittest::FetchkiteLogin;
using kittest::ScriptServer;
using Names = std::vector<std::string>;

const std::string& kBanner = kittest::kFetchkiteBanner;

std::vector<Exchange> Session(std::vector<Exchange> rest) {
  std::vector<Exchange> all = {
      {"", "+OK POP3 ready"}, {"USER kite", "+OK"}, {"PASS secret", "+OK"}};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

kittest::ProgramResult Fetch(std::vector<std::string> options, const ScriptServer& server,
                             const kittest::TempDir& dir) {
  options.insert(options.end(), {server.Target(), "kite", "secret", dir.Path().string()});
  kittest::RunOptions run;
  run.timeout = 20s;
  return kittest::RunProgram(FETCHKITE_BIN, options, run);
}

// The record of user kite on the scripted server, as the man page names it.
fs::path RecordOf(const kittest::TempDir& dir, const ScriptServer& server) {
  return dir / (".fetchkite-uidl.kite@" + server.Target());
}

std::string Stored(const std::string& progress, int n) {
  const std::string i = std::to_string(n);
  return progress + "\n> RETR " + i + "\n< +OK\n< .\n> DELE " + i + "\n< +OK\n";
}

// A refused QUIT leaves the deletions uncommitted: the ids stay in the
// record, and the next run only deletes those messages (the one another
// client removed meanwhile leaves the record), stores the new one, and
// leaves nothing behind once QUIT is answered.
TEST(FetchkiteUidl, AnUncommittedDeletionIsNotStoredAgain) {
  kittest::TempDir dir;
  {
    const auto dialogue = Session({{"STAT", "+OK 3 30"},
                                   {"UIDL", "+OK\r\n1 a\r\n2 b\r\n3 c\r\n."},
                                   {"RETR 1", "+OK\r\none\r\n."},
                                   {"DELE 1", "+OK"},
                                   {"RETR 2", "+OK\r\ntwo\r\n."},
                                   {"DELE 2", "+OK"},
                                   {"RETR 3", "+OK\r\nthree\r\n."},
                                   {"DELE 3", "+OK"},
                                   {"QUIT", "-ERR cannot commit"}});
    ScriptServer server(kittest::Dialogue(dialogue));
    auto result = Fetch({}, server, dir);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                              "> STAT\n< +OK 3 30\n> UIDL\n< +OK\n< .\n" + Stored("33.33%", 1) +
                              Stored("66.67%", 2) + Stored("100.00%", 3) +
                              "> QUIT\n< -ERR cannot commit\n" +
                              kittest::Report("ePop3",
                                              "the server refused QUIT: the messages stay on the "
                                              "server and will be fetched again"));
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(kittest::ReadFile(RecordOf(dir, server)).substr(0, 17), "fetchkite uidl 1\n");
  }
  // The same server again (its port is another): message a is gone, b and c
  // wait, d is new.
  const auto dialogue = Session({{"STAT", "+OK 3 30"},
                                 {"UIDL", "+OK\r\n1 b\r\n2 c\r\n3 d\r\n."},
                                 {"DELE 1", "+OK"},
                                 {"DELE 2", "+OK"},
                                 {"RETR 3", "+OK\r\nfour\r\n."},
                                 {"DELE 3", "+OK"},
                                 {"QUIT", "+OK bye"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  // The record is per server as given: the first run's is taken over.
  fs::rename(dir / kittest::ListDir(dir.Path()).front(), RecordOf(dir, server));
  auto result = Fetch({}, server, dir);
  EXPECT_EQ(result.exitCode, 0);
  const std::string again = "This message was stored by an earlier run; it is only deleted now.\n";
  EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                            "> STAT\n< +OK 3 30\n> UIDL\n< +OK\n< .\n"
                            "33.33%\n" +
                            again + "> DELE 1\n< +OK\n66.67%\n" + again + "> DELE 2\n< +OK\n" +
                            Stored("100.00%", 3) + "> QUIT\n< +OK bye\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(kittest::ListDir(dir.Path()),
            (Names{"FKIT0000.MSG", "FKIT0001.MSG", "FKIT0002.MSG", "FKIT0003.MSG"}));
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0003.MSG"), "four\r\n");
}

// A listing that cannot be trusted is not used: the run goes on as with a
// server without UIDL, after one line that says why.
TEST(FetchkiteUidl, AListingThatCannotBeUsedIsLeftAside) {
  const std::string tooLong(71, 'x');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1 a\r\n1 b", "message 1 is listed twice"},
      {"1 a\r\n3 b", "message 3 is not in the mailbox"},
      {"2 b", "message 1 is not listed"},
      {"1 a\r\n2 " + tooLong, "message 2 has no valid id"},
      {"1 a\r\n2 b c", "message 2 has no valid id"},
      {"1 a\r\nx b", "a line without a message number: x b"},
  };
  for (const auto& [listing, why] : rows) {
    SCOPED_TRACE(listing);
    const auto dialogue = Session({{"STAT", "+OK 2 20"},
                                   {"UIDL", "+OK\r\n" + listing + "\r\n."},
                                   {"RETR 1", "+OK\r\none\r\n."},
                                   {"DELE 1", "+OK"},
                                   {"RETR 2", "+OK\r\ntwo\r\n."},
                                   {"DELE 2", "+OK"},
                                   {"QUIT", "+OK"}});
    ScriptServer server(kittest::Dialogue(dialogue));
    kittest::TempDir dir;
    auto result = Fetch({}, server, dir);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                              "> STAT\n< +OK 2 20\n> UIDL\n< +OK\n< .\n"
                              "the server's UIDL listing cannot be used: " +
                              why + "; the messages are fetched without it.\n" +
                              Stored("50.00%", 1) + Stored("100.00%", 2) + "> QUIT\n< +OK\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"FKIT0000.MSG", "FKIT0001.MSG"}));
  }
}

// A destination that cannot take the record (here it is missing) is reported
// once; the run goes on as without ids, and each message's own failure to be
// stored there is reported as always. Nothing is deleted.
TEST(FetchkiteUidl, ADirectoryThatCannotTakeTheRecord) {
  const auto dialogue =
      Session({{"STAT", "+OK 1 10"}, {"UIDL", "+OK\r\n1 a\r\n."}, {"QUIT", "+OK"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  const std::string missing = (dir / "missing").string();
  kittest::RunOptions run;
  run.timeout = 20s;
  auto result =
      kittest::RunProgram(FETCHKITE_BIN, {server.Target(), "kite", "secret", missing}, run);
  EXPECT_EQ(result.exitCode, 1);
  const std::string start =
      kBanner + FetchkiteLogin(server) + "> STAT\n< +OK 1 10\n> UIDL\n< +OK\n< .\n" +
      kittest::Report("Exception", "Error writing file " + missing + "\\.fetchkite-uidl.kite@" +
                                       server.Target() + ": No such file or directory") +
      "100.00%\n";
  EXPECT_EQ(result.out.substr(0, start.size()), start);
  EXPECT_TRUE(result.out.ends_with("> QUIT\n< +OK\n")) << result.out;
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
}

// -L: the messages stay on the server, and each run stores only those it has
// not stored before; the record keeps the ids still on the server. With -P
// too, RETR pipelined and no DELE.
TEST(FetchkiteKeep, OnlyNewMessagesAreStoredAndNoneDeleted) {
  kittest::TempDir dir;
  std::string record;
  {
    const auto dialogue = Session({{"STAT", "+OK 2 20"},
                                   {"UIDL", "+OK\r\n1 a\r\n2 b\r\n."},
                                   {"RETR 1", "+OK\r\none\r\n."},
                                   {"RETR 2", "+OK\r\ntwo\r\n."},
                                   {"QUIT", "+OK"}});
    ScriptServer server(kittest::Dialogue(dialogue));
    auto result = Fetch({"-L"}, server, dir);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                              "> STAT\n< +OK 2 20\n> UIDL\n< +OK\n< .\n"
                              "50.00%\n> RETR 1\n< +OK\n< .\n"
                              "100.00%\n> RETR 2\n< +OK\n< .\n"
                              "> QUIT\n< +OK\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    record = RecordOf(dir, server).filename().string();
  }
  // Message a was deleted elsewhere; b stays, c and d are new.
  const auto dialogue = Session({{"CAPA", "+OK\r\nPIPELINING\r\nUIDL\r\n."},
                                 {"STAT", "+OK 3 30"},
                                 {"UIDL", "+OK\r\n1 b\r\n2 c\r\n3 d\r\n."},
                                 {"RETR 2\r\nRETR 3", "+OK\r\nthree\r\n.\r\n+OK\r\nfour\r\n."},
                                 {"QUIT", "+OK"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  fs::rename(dir / record, RecordOf(dir, server));
  auto result = Fetch({"-L", "-P"}, server, dir);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                            "> CAPA\n< +OK\n< PIPELINING\n< UIDL\n< .\n"
                            "> STAT\n< +OK 3 30\n> UIDL\n< +OK\n< .\n"
                            "1 message was fetched before and stays on the server.\n"
                            "66.67%\n> RETR 2\n< +OK\n< .\n"
                            "100.00%\n> RETR 3\n< +OK\n< .\n"
                            "> QUIT\n< +OK\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(kittest::ListDir(dir.Path()),
            (Names{RecordOf(dir, server).filename().string(), "FKIT0000.MSG", "FKIT0001.MSG",
                   "FKIT0002.MSG", "FKIT0003.MSG"}));
  // The record: b, c, d, not a (a line "id<TAB>name" went before each id
  // stored in this run).
  const std::string text = kittest::ReadFile(RecordOf(dir, server));
  ASSERT_EQ(text.substr(0, 17), "fetchkite uidl 1\n");
  std::set<std::string> ids;
  std::istringstream lines(text.substr(17));
  for (std::string line; std::getline(lines, line);) {
    if (line.find('\t') == std::string::npos) ids.insert(line);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"b", "c", "d"})) << text;
}

// -L needs the ids: a server without them stores nothing and fails the run,
// whether it refuses UIDL or leaves it out of its CAPA list.
TEST(FetchkiteKeep, WithoutUidlNothingIsStored) {
  const std::string refusal =
      "The server gives no unique ids (UIDL): without them -L cannot tell the messages fetched "
      "before from new ones; nothing was fetched.\n";
  struct Row {
    std::vector<std::string> options;
    std::vector<Exchange> rest;
    std::string console;
  } rows[] = {
      {{"-L"},
       {{"STAT", "+OK 1 10"}, {"UIDL", "-ERR unknown command"}, {"QUIT", "+OK"}},
       "> STAT\n< +OK 1 10\n"},
      {{"-L", "-P"},
       {{"CAPA", "+OK\r\nPIPELINING\r\n."}, {"STAT", "+OK 1 10"}, {"QUIT", "+OK"}},
       "> CAPA\n< +OK\n< PIPELINING\n< .\n> STAT\n< +OK 1 10\n"},
  };
  for (const Row& row : rows) {
    const auto dialogue = Session(row.rest);
    ScriptServer server(kittest::Dialogue(dialogue));
    kittest::TempDir dir;
    auto result = Fetch(row.options, server, dir);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              kBanner + FetchkiteLogin(server) + row.console + refusal + "> QUIT\n< +OK\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
  }
}

// Two runs for one account and directory started together against a slow
// server: one fetches, the other makes no connection and says why. A run
// killed with SIGKILL holds nothing: the next one fetches.
TEST(FetchkiteLock, OneRunAtATimeAndAKilledRunBlocksNothing) {
  kittest::TempDir dir;
  {
    const auto dialogue = Session({{"STAT", "+OK 1 10"},
                                   {"UIDL", "+OK\r\n1 a\r\n."},
                                   {"RETR 1", "+OK\r\none\r\n."},
                                   {"DELE 1", "+OK"},
                                   {"QUIT", "+OK"}});
    kittest::Script script = kittest::Dialogue(dialogue);
    script.insert(script.begin(), kittest::Pause(1500ms));  // slow to greet
    ScriptServer server(script);
    auto first = std::async(std::launch::async, [&] { return Fetch({}, server, dir); });
    auto second = std::async(std::launch::async, [&] { return Fetch({}, server, dir); });
    const auto results = std::vector<kittest::ProgramResult>{first.get(), second.get()};
    const std::string busy = kBanner + "Another fetchkite run for kite on " + server.Target() +
                             " is using the directory " + dir.Path().string() +
                             "; nothing was fetched.\n";
    const std::size_t winner = results[0].exitCode == 0 ? 0 : 1;
    EXPECT_EQ(results[winner].exitCode, 0);
    EXPECT_EQ(results[1 - winner].exitCode, 1);
    EXPECT_EQ(results[1 - winner].out, busy);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"FKIT0000.MSG"}));
  }
  {
    ScriptServer server({kittest::Say("+OK POP3 ready\r\n"), kittest::Stall()});
    kittest::RunOptions run;
    auto killed = kittest::RunProgramKilledAfter(
        1s, FETCHKITE_BIN, {server.Target(), "kite", "secret", dir.Path().string()}, run);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  const auto dialogue = Session({{"STAT", "+OK 0 0"}, {"QUIT", "+OK"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  // The killed run's lock file is for its own server: the next run of that
  // account finds it left behind and takes it over.
  for (const std::string& name : kittest::ListDir(dir.Path())) {
    if (name.rfind(".fetchkite-lock.", 0) == 0) {
      fs::rename(dir / name, dir / (".fetchkite-lock.kite@" + server.Target()));
    }
  }
  auto result = Fetch({}, server, dir);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"FKIT0000.MSG"}));
}

// The record on disk: a last line cut short by a crash is not taken, an
// addition is durable when it returns, pruning and removal write it anew, an
// empty record leaves no file, and a file that is no record stops the run.
TEST(UidRecord, WhatTheFileHolds) {
  kittest::TempDir dir;
  const std::string path = dir.Path().string() + "/";
  const fs::path file = dir / ".fetchkite-uidl.kite@pop.test:110";
  EXPECT_EQ(UidRecordName("POP.test:110", "kite"), file.filename().string());
  EXPECT_EQ(LockFileName("pop.test", "a b/c"), ".fetchkite-lock.a%20b%2Fc@pop.test");
  auto ids = [&] {
    std::string text = kittest::ReadFile(file);
    EXPECT_EQ(text.substr(0, 17), "fetchkite uidl 1\n");
    std::vector<std::string> out;
    for (std::size_t at = 17, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at, end - at));
    std::sort(out.begin(), out.end());
    return out;
  };
  kittest::WriteFile(file, "fetchkite uidl 1\na\nb");
  kittest::WriteFile(dir / (file.filename().string() + ".tmp-x1y2z3"), "left by a kill");
  {
    tUidRecord record(path, "pop.test:110", "kite");
    EXPECT_TRUE(record.Holds("a"));
    EXPECT_FALSE(record.Holds("b"));
    record.Add({"c"});
    EXPECT_EQ(ids(), (Names{"a", "c"}));
    record.Add({"d", "e"});
    EXPECT_EQ(ids(), (Names{"a", "c", "d", "e"}));
    record.KeepOnly({"c", "d", "e", "f"});
    record.Remove({"e"});
    record.Save();
    EXPECT_EQ(ids(), (Names{"c", "d"}));
    record.Add({"f"});
    EXPECT_EQ(ids(), (Names{"c", "d", "f"}));
  }
  EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{file.filename().string()}));
  {
    tUidRecord record(path, "pop.test:110", "kite");
    EXPECT_EQ(record.Size(), 3u);
    record.KeepOnly({});
    record.Save();
  }
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
  kittest::WriteFile(file, "FKIT0000.MSG\n");
  EXPECT_EQ(kittest::Raised([&] { tUidRecord record(path, "pop.test:110", "kite"); }),
            "Exception: The file " + path + file.filename().string() +
                " is not a fetchkite id record; move it away and run again.");
}

// A line "id<TAB>name" is a message a run was about to store when it ended:
// stored when the file is there (in a Maildir also as read by a mail reader,
// in cur/), else not; the next writing of the record keeps only plain ids.
TEST(UidRecord, ANamedIdCountsOnlyWhenItsFileIsThere) {
  kittest::TempDir dir;
  const std::string path = dir.Path().string() + "/";
  const fs::path file = dir / UidRecordName("pop.test", "kite");
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directory(dir / sub);
  kittest::WriteFile(dir / "FKIT0007.MSG", "x");
  kittest::WriteFile(dir / "new" / "1.M1P1R1.h,S=1,W=2", "x");
  kittest::WriteFile(dir / "cur" / "2.M2P2R2.h,S=1,W=2:2,S", "x");
  kittest::WriteFile(dir / "outside", "x");
  kittest::WriteFile(file,
                     "fetchkite uidl 1\n"
                     "plain\n"
                     "there\tFKIT0007.MSG\n"
                     "gone\tFKIT0008.MSG\n"
                     "retried\tFKIT0008.MSG\nretried\tFKIT0007.MSG\n"
                     "added\tFKIT0009.MSG\nadded\n"
                     "in-new\tnew/1.M1P1R1.h,S=1,W=2\n"
                     "in-cur\tnew/2.M2P2R2.h,S=1,W=2\n"
                     "not-in-maildir\tnew/3.M3P3R3.h,S=1,W=2\n"
                     "a-path\t../" +
                         dir.Path().filename().string() +
                         "/outside\n"
                         "hidden\t.fetchkite-uidl.kite@pop.test\n");
  tUidRecord record(path, "pop.test", "kite");
  for (const char* id : {"plain", "there", "retried", "added", "in-new", "in-cur"}) {
    EXPECT_TRUE(record.Holds(id)) << id;
  }
  for (const char* id : {"gone", "not-in-maildir", "a-path", "hidden"}) {
    EXPECT_FALSE(record.Holds(id)) << id;
  }
  EXPECT_EQ(record.Size(), 6u);
  // A name taken back leaves no id; one still being named is written with
  // its name when the record is written anew, the others as plain ids.
  record.Name("dropped", "FKIT0010.MSG");
  record.Forget("dropped");
  EXPECT_FALSE(record.Holds("dropped"));
  record.Name("pending", "FKIT0011.MSG");
  record.KeepOnly({"plain", "in-cur", "pending"});
  record.Save();
  std::istringstream text(kittest::ReadFile(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Names{"fetchkite uidl 1", "in-cur", "pending\tFKIT0011.MSG", "plain"}));
}

}  // namespace
