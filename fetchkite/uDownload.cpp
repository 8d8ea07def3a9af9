#include "fetchkite/uDownload.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/uKitConsole.h"
#include "fetchkite/uMessageStore.h"

namespace {

// RETR commands in flight at once when pipelining: enough to keep a link of
// a few dozen milliseconds busy with small messages.
constexpr std::int32_t kRetrieveWindow = 32;
// Retrieved messages are stored in batches of at most this many (or bytes):
// their flushes to the disk then overlap, and a batch costs about what one
// message costs alone.
constexpr std::size_t kStoreBatch = 32;
constexpr std::size_t kStoreBatchBytes = 16 * 1024 * 1024;

// The console lines of a pipelined run, held per message until every message
// before it is finished, so that the output reads as in a run one command at
// a time although the replies of several messages overlap.
class tOrderedConsole {
 public:
  explicit tOrderedConsole(tSockClient::tStatusHook show) : show_(std::move(show)) {}
  tOrderedConsole(const tOrderedConsole&) = delete;
  tOrderedConsole& operator=(const tOrderedConsole&) = delete;
  // Whatever is held is printed, also when the run ends early.
  ~tOrderedConsole() {
    for (const tBlock& block : blocks_) Print(block);
  }

  void Line(std::int32_t number, std::string text) {
    if (number < first_) {
      WriteLn(text);  // a message printed already: its lines are behind it
      return;
    }
    BlockOf(number).lines.push_back({false, std::move(text)});
  }
  void Status(std::int32_t number, const std::string& text) {
    if (number < first_) {
      if (show_) show_(text);
      return;
    }
    BlockOf(number).lines.push_back({true, text});
  }
  void Report(std::int32_t number, const std::exception& failure) {
    for (std::string& line : ReportLines(failure)) Line(number, std::move(line));
  }
  // The message's lines are complete; prints every finished block in order.
  void Finish(std::int32_t number) {
    if (number >= first_) BlockOf(number).finished = true;
    while (!blocks_.empty() && blocks_.front().finished) {
      Print(blocks_.front());
      blocks_.pop_front();
      ++first_;
    }
  }

 private:
  struct tBlock {
    std::vector<std::pair<bool, std::string>> lines;  // (a status text?, the line)
    bool finished = false;
  };

  tBlock& BlockOf(std::int32_t number) {
    while (first_ + static_cast<std::int64_t>(blocks_.size()) <= number) blocks_.emplace_back();
    return blocks_[static_cast<std::size_t>(number - first_)];
  }
  void Print(const tBlock& block) {
    for (const auto& [status, text] : block.lines) {
      if (!status)
        WriteLn(text);
      else if (show_)
        show_(text);
    }
  }

  tSockClient::tStatusHook show_;
  std::deque<tBlock> blocks_;
  std::int64_t first_ = 1;  // 64 bits: the block after the last number is counted too
};

// Routes the client's status texts elsewhere while it lives.
class tStatusRoute {
 public:
  tStatusRoute(tSockClient& client, tSockClient::tStatusHook route)
      : client_(client), saved_(std::move(client.OnStatus)) {
    client_.OnStatus = std::move(route);
  }
  ~tStatusRoute() { client_.OnStatus = std::move(saved_); }
  tStatusRoute(const tStatusRoute&) = delete;
  tStatusRoute& operator=(const tStatusRoute&) = delete;
  const tSockClient::tStatusHook& Saved() const { return saved_; }

 private:
  tSockClient& client_;
  tSockClient::tStatusHook saved_;
};

// The last line of a run whose connection is gone: how many messages were
// not asked for (or given up unreported) and stay on the server.
void ReportNotFetched(std::int64_t left) {
  if (left <= 0) return;
  WriteLn("The connection is gone: " + std::to_string(left) +
          (left == 1 ? " more message was not fetched; it stays"
                     : " more messages were not fetched; they stay") +
          " on the server for the next run.");
}

// Messages first to count, one command at a time. Once the connection is
// gone, the rest is not asked for: one line says how many that are.
bool DownloadRange(tPop3Client& client, const std::string& destDir, std::int64_t first,
                   std::int32_t count, std::int32_t* stored, std::int32_t& firstFree) {
  bool allStored = true;
  // 64 bits, so that the loop ends after the number 2147483647 too.
  for (std::int64_t i = first; i <= count; ++i) {
    if (!client.GetActive()) {
      ReportNotFetched(count - i + 1);
      return false;
    }
    const auto number = static_cast<std::int32_t>(i);
    WriteLn(ProgressText(number, count));
    try {
      StoreMessage(client, destDir, number, &firstFree);
      if (stored != nullptr) ++*stored;
      // Only a message that is safely on the disk is deleted.
      client.DeleteMessage(number);
    } catch (const std::exception& failure) {
      ReportException(failure);
      allStored = false;
    }
  }
  return allStored;
}

}  // namespace

void tMyPop3Client::ShowStatus(const std::string& text) {
  WriteLn(text);
}

std::string ProgressText(std::int32_t i, std::int32_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%2.2f%%", static_cast<double>(i) / count * 100);
  return text;
}

bool DownloadAll(tPop3Client& client, const std::string& destDir, std::int32_t count,
                 std::int32_t* stored) {
  std::int32_t firstFree = 0;
  return DownloadRange(client, destDir, 1, count, stored, firstFree);
}

bool DownloadAllPipelined(tPop3Client& client, const std::string& destDir, std::int32_t count,
                          std::int32_t window, std::int32_t* stored) {
  struct tInFlight {
    bool retrieve;  // RETR, else DELE
    std::int32_t number;
    std::unique_ptr<tFileMessage> file;  // RETR: the file it goes into
  };
  bool allStored = true;
  std::int64_t next = 1;  // the first message not yet asked for (64 bits: it passes count)
  std::int32_t firstFree = 0;
  std::int64_t notFetched = 0;  // messages given up without a report of their own
  {
    std::int32_t current = 0;  // the message whose lines come now
    std::optional<tOrderedConsole> console;
    tStatusRoute route(client, [&](const std::string& text) { console->Status(current, text); });
    console.emplace(route.Saved());
    std::deque<tInFlight> flight;
    std::int32_t retrievals = 0;
    auto fail = [&](std::int32_t number, const std::exception& failure) {
      console->Report(number, failure);
      console->Finish(number);
      allStored = false;
    };
    // Asks for further messages up to the window and sends what is queued.
    auto fill = [&] {
      while (next <= count && retrievals < window) {
        const auto number = static_cast<std::int32_t>(next++);
        current = number;
        console->Line(number, ProgressText(number, count));
        std::unique_ptr<tFileMessage> file;
        try {
          file = std::make_unique<tFileMessage>(destDir);
        } catch (const std::exception& failure) {
          fail(number, failure);
          continue;
        }
        client.QueueRetrieve(number);
        flight.push_back({true, number, std::move(file)});
        ++retrievals;
      }
      client.Socket().Flush();
    };

    // Retrieved and written, waiting for the rest of their batch to be stored.
    std::vector<tInFlight> written;
    std::size_t writtenBytes = 0;
    // Each file's data reaches the disk before it gets its name, and only then
    // is its DELE sent.
    auto storeWritten = [&] {
      for (tInFlight& item : written) {
        current = item.number;
        try {
          item.file->Store(&firstFree);
          item.file.reset();
          if (stored != nullptr) ++*stored;
          client.QueueDelete(item.number);
          flight.push_back({false, item.number, nullptr});
        } catch (const eSocketErr&) {
          throw;  // the connection is lost; the files not yet stored are given up
        } catch (const std::exception& failure) {
          item.file.reset();
          fail(item.number, failure);
        }
      }
      written.clear();
      writtenBytes = 0;
    };

    std::optional<tInFlight> active;
    try {
      fill();
      while (client.GetActive() && (!flight.empty() || !written.empty())) {
        // The batch is stored when it is full, or when the next reply is not
        // here yet (the wait would be idle anyway).
        if (!written.empty() &&
            (flight.empty() || written.size() >= kStoreBatch || writtenBytes >= kStoreBatchBytes ||
             !client.Socket().DataReady())) {
          storeWritten();
          fill();
          continue;
        }
        active.emplace(std::move(flight.front()));
        flight.pop_front();
        tInFlight& item = *active;
        current = item.number;
        if (item.retrieve) {
          --retrievals;
          try {
            client.AwaitRetrieve(*item.file);
            item.file->StartWriteBack();
            writtenBytes += item.file->Size();
            written.push_back(std::move(item));
          } catch (const ePop3& failure) {
            // A refusal, or a reply that made the client drop the connection
            // (then the loop ends below).
            item.file.reset();
            fail(item.number, failure);
          } catch (const eSocketErr&) {
            throw;  // the connection is lost
          } catch (const std::exception& failure) {
            item.file.reset();
            fail(item.number, failure);
          }
        } else {
          try {
            client.AwaitDelete();
            console->Finish(item.number);
          } catch (const ePop3& failure) {
            fail(item.number, failure);
          }
        }
        active.reset();
        if (client.GetActive()) fill();
      }
    } catch (const eSocketErr& lost) {
      // The cause goes with the message being worked on when it came.
      console->Report(current, lost);
      allStored = false;
      try {
        client.Disconnect();  // whatever failed, the dialogue is out of step
      } catch (const std::exception&) {
      }
    }
    if (!client.GetActive()) {
      // No reply will come for any command in flight. A message retrieved but
      // not yet stored is dropped too: without QUIT the server keeps it, and
      // the next run fetches it again. (A stored file stays; so does its
      // message.) Each is counted once, apart from the one reported.
      auto giveUp = [&](tInFlight& item) {
        if (item.file) {
          item.file.reset();
          if (item.number != current) ++notFetched;
        }
        console->Finish(item.number);
      };
      if (active) giveUp(*active);
      for (tInFlight& item : written) giveUp(item);
      for (tInFlight& item : flight) giveUp(item);
      allStored = false;
    }
  }
  if (!client.GetActive()) ReportNotFetched(notFetched + (count - next + 1));
  return allStored;
}

bool RunDownload(tFetchkiteSettings& settings) {
  auto client = std::make_unique<tMyPop3Client>(settings.Pop3Server, settings.UserName,
                                                settings.Password.View());
  settings.Password.Wipe();  // the client's copy is the only one
  tMyPop3Client& pop3 = *client;
  pop3.OnStatus = [&pop3](const std::string& text) { pop3.ShowStatus(text); };
  pop3.SetTrafficLogs(settings.ReadLogFile, settings.WriteLogFile);
  ApplyConnectOptions(settings.Connection, pop3);
  if (!settings.Connection.Mechanism.empty()) pop3.SetAuthMechanism(settings.Connection.Mechanism);
  tSession session(pop3);
  if (settings.Pipelining && pop3.GetActive()) pop3.Capa();
  const std::int32_t count = pop3.GetMessageCount();
  std::int32_t stored = 0;
  bool allStored = false;
  if (settings.Pipelining && pop3.HasCapability("PIPELINING")) {
    allStored = DownloadAllPipelined(pop3, settings.DestDir, count, kRetrieveWindow, &stored);
  } else {
    allStored = DownloadAll(pop3, settings.DestDir, count, &stored);
  }
  if (stored > 0) {
    // The server removes the messages marked for deletion at QUIT: their
    // files' names must be on the disk first. Without that, no QUIT.
    try {
      SyncStoredNames(settings.DestDir);
    } catch (const std::exception& failure) {
      ReportException(failure);
      pop3.DropConnection();
      return false;
    }
  }
  session.Close();
  return allStored;
}
