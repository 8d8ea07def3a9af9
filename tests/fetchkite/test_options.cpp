// The downloader's command line and progress line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetchkite/uDownload.h"
#include "fetchkite/uFetchkiteOptions.h"

namespace {

// Each row gives an argument list, whether it is accepted, and the settings expected from it.
TEST(FetchkiteCommandLine, EachArgumentListIsTakenAsExpected) {
  struct Row {
    std::vector<std::string> args;
    bool accepted;
    std::string server, user, password, dest, readLog, writeLog;
    std::size_t passwordArgument;
  } rows[] = {
      {{"host", "user", "pw"}, true, "host", "user", "pw", "", "", "", 2},
      {{"host", "user", "pw", "mail"}, true, "host", "user", "pw", "mail\\", "", "", 2},
      {{"host", "user", "pw", "mail/"}, true, "host", "user", "pw", "mail/", "", "", 2},
      // An empty directory argument is the current directory, not the root.
      {{"host", "user", "pw", ""}, true, "host", "user", "pw", "", "", "", 2},
      {{"-D", "host", "user", "pw"}, true, "host", "user", "pw", "", "", "", 3},
      // The value must follow the letter directly: -r gets an empty name and
      // the scan stops at trace.log, which becomes the server.
      {{"-r", "trace.log", "host", "user", "pw"},
       true,
       "trace.log",
       "host",
       "user",
       "pw\\",
       "",
       "",
       3},
      {{"host", "user"}, false, "", "", "", "", "", "", 0},
      {{"host", "user", "pw", "dir", "more"}, false, "", "", "", "", "", "", 0},
      {{"host", "user", "pw", "-Rtrace.log"},
       true,
       "host",
       "user",
       "pw",
       "-Rtrace.log\\",
       "",
       "",
       2},
      {{"-Rin.log", "-W out.log\t", "-Rnew.log", "h", "u", "p"},
       true,
       "h",
       "u",
       "p",
       "",
       "new.log",
       "out.log",
       5},
      {{}, false, "", "", "", "", "", "", 0},
      {{"-Rin.log"}, false, "", "", "", "", "", "", 0},
  };
  // Every row parses its own argument list, so the settings of one row never carry over to the
  // next.
  for (const Row& row : rows) {
    std::string line;
    // The arguments are joined in brackets so that empty ones and ones with spaces stay visible
    // when a check fails.
    for (const auto& a : row.args) line += "[" + a + "]";
    auto settings = ParseCommandLine(row.args);
    // A refused list must give no settings at all; for accepted rows the remaining fields are
    // compared only after this check passes.
    ASSERT_EQ(settings.has_value(), row.accepted) << line;
    if (!settings) continue;
    EXPECT_EQ(settings->Pop3Server, row.server) << line;
    EXPECT_EQ(settings->UserName, row.user) << line;
    EXPECT_EQ(settings->Password, row.password) << line;
    EXPECT_EQ(settings->DestDir, row.dest) << line;
    EXPECT_EQ(settings->ReadLogFile, row.readLog) << line;
    EXPECT_EQ(settings->WriteLogFile, row.writeLog) << line;
    // PasswordArgument is the password's index in the list: after "-D", "host", "user" it is 3.
    EXPECT_EQ(settings->PasswordArgument, row.passwordArgument) << line;
  }
}

// -M<maildir> names a Maildir as the destination, in place of <destdir>; -M
// alone makes <destdir> (or the current directory) the Maildir.
TEST(FetchkiteCommandLine, MaildirOption) {
  struct Row {
    std::vector<std::string> args;
    bool maildir;
    std::string dest, problem;
  } rows[] = {
      {{"-M/home/kite/Maildir", "h", "u", "p"}, true, "/home/kite/Maildir/", ""},
      {{"-mMail/", "h", "u", "p"}, true, "Mail/", ""},
      {{"-P", "-M Maildir ", "h", "u", "p"}, true, "Maildir/", ""},
      {{"-M", "h", "u", "p", "/home/kite/Maildir"}, true, "/home/kite/Maildir/", ""},
      {{"-M", "h", "u", "p"}, true, "", ""},
      {{"-MMaildir", "h", "u", "p", "dir"},
       true,
       "dir\\",
       "-M<maildir> names the destination: give no <destdir> with it"},
      {{"h", "u", "p", "-MMaildir"}, false, "-MMaildir\\", ""},  // options stop at the host
  };
  // Every row here is accepted; a -M<maildir> given together with a <destdir> is reported through
  // Connection.Problem rather than by a refusal.
  for (const Row& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += "[" + a + "]";
    auto settings = ParseCommandLine(row.args);
    // The parse must succeed even for the conflicting row, so that its problem text can be
    // checked.
    ASSERT_TRUE(settings.has_value()) << line;
    EXPECT_EQ(settings->Maildir, row.maildir) << line;
    EXPECT_EQ(settings->DestDir, row.dest) << line;
    EXPECT_EQ(settings->Connection.Problem, row.problem) << line;
  }
}

TEST(FetchkiteProgress, TwoDecimalsRounded) {
  std::vector<std::string> seven;
  // ProgressText rounds to two decimals: 1 of 7 is 14.2857% and shows as "14.29%", and 1 of 200
  // shows as "0.50%" with the trailing zero kept.
  for (int i = 1; i <= 7; ++i) seven.push_back(ProgressText(i, 7));
  EXPECT_EQ(seven, (std::vector<std::string>{"14.29%", "28.57%", "42.86%", "57.14%", "71.43%",
                                             "85.71%", "100.00%"}));
  EXPECT_EQ(ProgressText(1, 3), "33.33%");
  EXPECT_EQ(ProgressText(2, 3), "66.67%");
  EXPECT_EQ(ProgressText(1, 1), "100.00%");
  EXPECT_EQ(ProgressText(1, 200), "0.50%");
}

}  // namespace
