// The download loop on a logged-in client, with and without pipelining: the
// commands on the wire, and the dialogue as it shows while the run goes on.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fetchkite/uDownload.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

using kittest::Hear;
using kittest::Say;
using Lines = std::vector<std::string>;

// Two messages. The server looks at what the client has shown when DELE 1
// arrives: the dialogue of message 1 is there already, in a pipelined run as
// well, while the reply to RETR 2 (asked for together with RETR 1) is still
// to come.
TEST(Download, TheMessageBeingFetchedShowsAtOnce) {
  const Lines dialogue1 = {"> RETR 1", "< +OK", "< .", "> DELE 1"};
  const Lines all = {"> RETR 1", "< +OK", "< .", "> DELE 1", "< +OK",
                     "> RETR 2", "< +OK", "< .", "> DELE 2", "< +OK"};
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one command at a time");
    std::mutex mutex;
    Lines shown;
    Lines shownAtDele1;
    auto atDele1 = [&](const std::string& reply) {
      return kittest::Answer([&, reply](const std::string&) {
        std::lock_guard lock(mutex);
        shownAtDele1 = shown;
        return reply;
      });
    };
    kittest::Script script = {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n")};
    if (pipelined) {
      script.insert(script.end(), {Hear(), Hear(), Say("+OK\r\none\r\n.\r\n"),
                                   atDele1("+OK\r\ntwo\r\n.\r\n+OK\r\n"), Hear(), Say("+OK\r\n")});
    } else {
      script.insert(script.end(), {Hear(), Say("+OK\r\none\r\n.\r\n"), atDele1("+OK\r\n"), Hear(),
                                   Say("+OK\r\ntwo\r\n.\r\n"), Hear(), Say("+OK\r\n")});
    }
    kittest::ScriptServer server(script);
    tPop3Client client("127.0.0.1:" + std::to_string(server.Port()), "kite", "secret");
    client.Socket().SetTimeout(2000);
    client.Open();
    ASSERT_TRUE(client.GetActive());
    client.OnStatus = [&](const std::string& text) {
      std::lock_guard lock(mutex);
      shown.push_back(text);
    };
    kittest::TempDir dir;
    std::int32_t stored = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(DownloadAll(client, dir.Path().string(), 2, pipelined, &stored));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "50.00%\n100.00%\n");
    EXPECT_EQ(stored, 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(shownAtDele1, dialogue1);
    EXPECT_EQ(shown, all);
    client.DropConnection();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(),
              pipelined ? "USER kite\r\nPASS secret\r\nRETR 1\r\nRETR 2\r\nDELE 1\r\nDELE 2\r\n"
                        : "USER kite\r\nPASS secret\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\n");
  }
}

}  // namespace
