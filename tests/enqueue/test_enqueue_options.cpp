// The command line of sendkite-enqueue: the sendmail options mail programs
// pass, its own options and the variables that stand in for them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "enqueue/uEnqueueOptions.h"

namespace {

using tAction = tEnqueueCommand::tAction;

// Gives the parser a lookup over env instead of the process environment. A name missing from the
// map comes back as an empty string, so the parser cannot tell an unset variable from an empty
// one. The default map sets only KITE_OUTBOX to /o, which is why rows without --outbox still
// queue.
tEnqueueCommand Parse(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {{"KITE_OUTBOX", "/o"}}) {
  return ParseEnqueueCommandLine(args, [&](const char* name) {
    auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
  });
}

TEST(EnqueueOptions, WhatMailProgramsPass) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> recipients;
    bool fromHeader;
    std::optional<std::string> sender;
  };
  // After "--" even "-odd@y" is a recipient. "-N never" and "-F" "Ann Example" each consume the
  // next argument. Options after a recipient are still parsed, and -r takes an attached value as
  // the sender. "-f" "" gives an empty sender, which differs from nullopt (no -f at all). A comma
  // list in one argument stays one string here.
  const Row rows[] = {
      {"git send-email",
       {"-i", "-f", "ann@x", "bob@y", "carl@z"},
       {"bob@y", "carl@z"},
       false,
       "ann@x"},
      {"mutt",
       {"-oem", "-oi", "-B8BITMIME", "-N", "never", "--", "bob@y", "-odd@y"},
       {"bob@y", "-odd@y"},
       false,
       std::nullopt},
      {"cron and mail(1)", {"-FCronDaemon", "-odi", "-oem", "-oi", "-t"}, {}, true, std::nullopt},
      {"-t with arguments, options after recipients, attached values",
       {"-t",   "bob@y",  "-rann@x", "-F",   "Ann Example", "-R",  "hdrs", "-V",
        "id",   "-Lkite", "-bm",     "-v",   "-U",          "-m",  "-om",  "-odb",
        "-odq", "-oee",   "-oep",    "-oeq", "-oew",        "-Am", "c@z"},
       {"bob@y", "c@z"},
       true,
       "ann@x"},
      {"an empty sender", {"-f", "", "bob@y"}, {"bob@y"}, false, ""},
      {"a list in one argument", {"bob@y, Carl <c@z>"}, {"bob@y, Carl <c@z>"}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tEnqueueCommand command = Parse(row.args);
    // ASSERT returns from the whole test at the first refused row, so later rows go unchecked; the
    // streamed Problem says why that row was refused.
    ASSERT_EQ(command.Action, tAction::kQueue) << command.Problem;
    EXPECT_EQ(command.Settings.Recipients, row.recipients);
    EXPECT_EQ(command.Settings.RecipientsFromHeader, row.fromHeader);
    EXPECT_EQ(command.Settings.Sender, row.sender);
    // No row gives --outbox, so /o comes from the default environment of Parse.
    EXPECT_EQ(command.Settings.Outbox, "/o");
  }
}

TEST(EnqueueOptions, RefusedCommandLines) {
  // Combined flags such as -ti are not split, and -o and -b options outside the accepted set are
  // refused. For --queue=/q only the part before '=' is named. A trailing -f fails even after a
  // recipient, and a bare "--" still leaves no recipients.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"-x", "bob@y"}, "unknown option -x"},
      {{"-ti", "bob@y"}, "unknown option -ti"},
      {{"-oQ/var/spool", "bob@y"}, "unknown option -oQ/var/spool"},
      {{"-bs"}, "-bs: only -bm (queue a message) is supported"},
      {{"-bp", "bob@y"}, "-bp: only -bm (queue a message) is supported"},
      {{"--outbox"}, "--outbox needs a value"},
      {{"--queue=/q", "bob@y"}, "unknown option --queue"},
      {{"bob@y", "-f"}, "-f needs a value"},
      {{"-F"}, "-F needs a value"},
      {{"-i"}, "no recipients: give them as arguments, or -t to take them from the message"},
      {{"-i", "--"}, "no recipients: give them as arguments, or -t to take them from the message"},
      {{"bob@y", "-"}, "\"-\" is no recipient"},
      {{"--help=x"}, "--help takes no value"},
  };
  for (const auto& [args, problem] : rows) {
    const tEnqueueCommand command = Parse(args);
    EXPECT_EQ(command.Action, tAction::kRefuse) << args[0];
    EXPECT_EQ(command.Problem, problem) << args[0];
  }
}

TEST(EnqueueOptions, OutboxSendCommandAndLogFromOptionsOrEnvironment) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string outbox, command, log, problem;
  };
  // An option outranks its variable. The log falls back to XDG_STATE_HOME/kite, then to
  // HOME/.local/state/kite. An empty --outbox= is refused rather than falling back to KITE_OUTBOX.
  const Row rows[] = {
      {"from the environment",
       {"b@y"},
       {{"KITE_OUTBOX", "/env/out"},
        {"KITE_SEND_COMMAND", "sendkite -D s /env/out"},
        {"KITE_SEND_LOG", "/l/send.log"},
        {"HOME", "/home/u"}},
       "/env/out",
       "sendkite -D s /env/out",
       "/l/send.log",
       ""},
      {"options before the environment",
       {"--outbox=/opt/out", "--send-command", "run it", "--send-log=/opt.log", "b@y"},
       {{"KITE_OUTBOX", "/env/out"}, {"KITE_SEND_COMMAND", "x"}, {"KITE_SEND_LOG", "/l"}},
       "/opt/out",
       "run it",
       "/opt.log",
       ""},
      {"the log under XDG_STATE_HOME",
       {"--outbox", "/o", "b@y"},
       {{"XDG_STATE_HOME", "/st"}, {"HOME", "/home/u"}},
       "/o",
       "",
       "/st/kite/sendkite.log",
       ""},
      {"the log under HOME",
       {"b@y"},
       {{"KITE_OUTBOX", "/o"}, {"HOME", "/home/u"}},
       "/o",
       "",
       "/home/u/.local/state/kite/sendkite.log",
       ""},
      {"no outbox", {"b@y"}, {}, "", "", "", "no outbox: give --outbox=<dir> or set KITE_OUTBOX"},
      {"an empty outbox option",
       {"--outbox=", "b@y"},
       {{"KITE_OUTBOX", "/o"}},
       "",
       "",
       "",
       "no outbox: give --outbox=<dir> or set KITE_OUTBOX"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tEnqueueCommand command = Parse(row.args, row.env);
    EXPECT_EQ(command.Problem, row.problem);
    if (!row.problem.empty()) continue;
    EXPECT_EQ(command.Settings.Outbox, row.outbox);
    EXPECT_EQ(command.Settings.SendCommand, row.command);
    EXPECT_EQ(command.Settings.SendLog, row.log);
  }
}

TEST(EnqueueOptions, HelpAndVersionNeedNothingElse) {
  EXPECT_EQ(Parse({"--help"}, {}).Action, tAction::kHelp);
  EXPECT_EQ(Parse({"--version"}, {}).Action, tAction::kVersion);
}

}  // namespace
