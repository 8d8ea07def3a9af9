#include "fetchkite/uDownload.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/uKitConsole.h"
#include "fetchkite/uMessageStore.h"
#include "fetchkite/uUidRecord.h"
#include "platform/uKitFiles.h"

namespace {

// RETR commands in flight at once when pipelining: enough to keep a link of
// a few dozen milliseconds busy with small messages.
constexpr std::int32_t kRetrieveWindow = 32;
// Retrieved messages are stored in batches of at most this many (or bytes):
// their flushes to the disk then overlap, and a batch costs about what one
// message costs alone.
constexpr std::size_t kStoreBatch = 32;
constexpr std::size_t kStoreBatchBytes = 16 * 1024 * 1024;

// The console lines of a download, per message: those of the oldest message
// not yet finished show at once, those of the messages after it are held
// until every message before them is finished. So the output reads as in a
// run one command at a time although the replies of several messages
// overlap. While it lives it takes the client's status texts, each for the
// message that current names.
class tOrderedConsole {
 public:
  tOrderedConsole(tSockClient& client, const std::int32_t& current)
      : client_(client), show_(std::move(client.OnStatus)) {
    client_.OnStatus = [this, &current](const std::string& text) { Line(current, text, true); };
  }
  tOrderedConsole(const tOrderedConsole&) = delete;
  tOrderedConsole& operator=(const tOrderedConsole&) = delete;
  ~tOrderedConsole() {
    Flush();
    client_.OnStatus = std::move(show_);
  }

  // A line of message number: a console line, or a status text of the client.
  void Line(std::int32_t number, std::string text, bool status = false) {
    if (number <= first_) {
      Show({status, std::move(text)});
    } else {
      BlockOf(number).lines.push_back({status, std::move(text)});
    }
  }
  void Report(std::int32_t number, const std::exception& failure) {
    for (std::string& line : ReportLines(failure)) Line(number, std::move(line));
  }
  // The message's lines are complete. When it is the one that shows at once,
  // the next one does from now on, with what it holds, and so on past every
  // one that is finished already.
  void Finish(std::int32_t number) {
    if (number > first_) {
      BlockOf(number).finished = true;
      return;
    }
    for (bool finished = number == first_; finished;) {
      ++first_;
      finished = false;
      if (blocks_.empty()) break;
      tBlock block = std::move(blocks_.front());
      blocks_.pop_front();
      for (tLine& line : block.lines) Show(std::move(line));
      finished = block.finished;
    }
  }
  // Shows whatever is held (the download ends).
  void Flush() {
    for (tBlock& block : blocks_) {
      for (tLine& line : block.lines) Show(std::move(line));
    }
    blocks_.clear();
  }

 private:
  struct tLine {
    bool status;
    std::string text;
  };
  struct tBlock {
    std::vector<tLine> lines;
    bool finished = false;
  };

  tBlock& BlockOf(std::int32_t number) {
    while (first_ + static_cast<std::int64_t>(blocks_.size()) < number) blocks_.emplace_back();
    return blocks_[static_cast<std::size_t>(number - first_ - 1)];
  }
  void Show(tLine line) {
    if (!line.status) {
      WriteLn(line.text);
    } else if (show_) {
      show_(line.text);
    }
  }

  tSockClient& client_;
  tSockClient::tStatusHook show_;  // the client's own
  std::deque<tBlock> blocks_;      // of the messages after first_, in order
  std::int64_t first_ = 1;         // the message whose lines show at once
};

// The download of messages 1 to count, in steps: ask for more messages while
// the window has room, read the reply to the oldest command in flight, store
// the retrieved messages and ask for their deletion. With pipelining up to
// kRetrieveWindow RETR commands are in flight (and each DELE as soon as its
// message is stored); without it, one command at a time.
class tDownload {
 public:
  tDownload(tPop3Client& client, const tDestination& dest, std::int32_t count, bool pipelined,
            std::int32_t* stored, tUidPlan* plan)
      : client_(client),
        dest_(dest),
        count_(count),
        pipelined_(pipelined),
        stored_(stored),
        plan_(plan != nullptr && plan->ids != nullptr ? plan : nullptr),
        console_(client, current_) {}

  bool Run();

 private:
  struct tInFlight {
    bool retrieve;  // RETR, else DELE
    std::int32_t number;
    std::unique_ptr<tFileMessage> file;  // RETR: the file it goes into
  };

  // Without pipelining the next RETR waits until the message before it is
  // stored and its DELE answered.
  bool Room() const {
    return pipelined_ ? retrievals_ < kRetrieveWindow : flight_.empty() && written_.empty();
  }
  void AskForMore();
  void TakeReply();
  bool StoreNow();
  void StoreWritten();
  void Fail(tInFlight& item, const std::exception& failure);
  void GiveUp();
  // The message's unique id; empty without one.
  const std::string& IdOf(std::int32_t number) const;
  bool StoredBefore(std::int32_t number) const;
  // Adds the id of the message just stored to the record; false, after
  // reporting the failure, when that cannot be done.
  bool Remember(tInFlight& item);
  // Makes the batch's new names and their ids durable; false, after
  // reporting the failure, when that cannot be done.
  bool MakeDurable(const std::vector<tInFlight*>& stored);

  tPop3Client& client_;
  const tDestination& dest_;
  const std::int32_t count_;
  const bool pipelined_;
  std::int32_t* stored_;
  tUidPlan* plan_;               // null without ids
  std::int32_t current_ = 0;     // the message whose lines come now
  std::int64_t next_ = 1;        // the first message not yet asked for (64 bits: it passes count)
  std::int32_t retrievals_ = 0;  // RETR commands in flight
  std::int32_t firstFree_ = 0;
  std::deque<tInFlight> flight_;
  std::optional<tInFlight> active_;  // taken from flight_: its reply is being read
  // Retrieved and written, waiting for the rest of their batch to be stored.
  std::vector<tInFlight> written_;
  std::size_t writtenBytes_ = 0;
  std::int64_t notFetched_ = 0;  // messages given up without a report of their own
  bool allStored_ = true;
  tOrderedConsole console_;
};

bool tDownload::Run() {
  try {
    AskForMore();
    while (client_.GetActive() && (!flight_.empty() || !written_.empty())) {
      if (StoreNow()) {
        StoreWritten();
        AskForMore();
      } else {
        TakeReply();
        if (client_.GetActive()) AskForMore();
      }
    }
  } catch (const eSocketErr& lost) {
    // The cause goes with the message being worked on when it came.
    console_.Report(current_, lost);
    allStored_ = false;
    client_.DropConnection();
  }
  if (!client_.GetActive()) GiveUp();
  return allStored_;
}

// Asks for further messages while the window has room, and sends what is
// queued.
void tDownload::AskForMore() {
  while (next_ <= count_ && Room()) {
    const auto number = static_cast<std::int32_t>(next_++);
    current_ = number;
    const bool storedBefore = StoredBefore(number);
    if (storedBefore && plan_->keep) {
      console_.Finish(number);  // it stays on the server, as it is
      continue;
    }
    console_.Line(number, ProgressText(number, count_));
    if (storedBefore) {
      // An earlier run stored it, and its deletion was not committed.
      console_.Line(number, "This message was stored by an earlier run; it is only deleted now.");
      client_.QueueDelete(number);
      flight_.push_back({false, number, nullptr});
      continue;
    }
    tInFlight item{true, number, nullptr};
    try {
      item.file = std::make_unique<tFileMessage>(dest_);
    } catch (const std::exception& failure) {
      Fail(item, failure);
      continue;
    }
    client_.QueueRetrieve(number);
    flight_.push_back(std::move(item));
    ++retrievals_;
  }
  client_.SendQueued();
}

// The reply to the oldest command in flight: a retrieved message waits for
// its batch to be stored; a DELE finishes its message.
void tDownload::TakeReply() {
  active_.emplace(std::move(flight_.front()));
  flight_.pop_front();
  tInFlight& item = *active_;
  current_ = item.number;
  if (!item.retrieve) {
    try {
      client_.AwaitDelete();
      if (plan_ != nullptr) plan_->deleted.push_back(IdOf(item.number));
      console_.Finish(item.number);
    } catch (const ePop3& refused) {
      Fail(item, refused);
    }
  } else {
    --retrievals_;
    try {
      client_.AwaitRetrieve(*item.file);
      // Without pipelining the message is stored at once, with nothing to overlap.
      if (pipelined_) item.file->StartWriteBack();
      writtenBytes_ += item.file->Size();
      written_.push_back(std::move(item));
    } catch (const ePop3& refused) {
      Fail(item, refused);  // also a reply that made the client drop the connection
    } catch (const eSocketErr&) {
      throw;  // the connection is lost
    } catch (const std::exception& failure) {
      Fail(item, failure);  // the message's file
    }
  }
  active_.reset();
}

// The batch is stored when it is full, or when the next reply is not here yet
// (the wait would be idle anyway).
bool tDownload::StoreNow() {
  if (written_.empty()) return false;
  if (flight_.empty() || written_.size() >= kStoreBatch || writtenBytes_ >= kStoreBatchBytes) {
    return true;
  }
  current_ = flight_.front().number;  // a failure met here is that reply's
  return !client_.Socket().DataReady();
}

// Each file's data reaches the disk before it gets its name, and only then is
// its DELE sent. In a Maildir, whose readers take a message at once, the
// names of the batch reach the disk before its DELE commands leave.
void tDownload::StoreWritten() {
  std::vector<tInFlight*> stored;
  for (tInFlight& item : written_) {
    current_ = item.number;
    try {
      if (plan_ == nullptr) {
        item.file->Store(&firstFree_);
      } else {
        const std::string& id = IdOf(item.number);
        item.file->Store(&firstFree_,
                         [&](const std::string& name) { plan_->record->Name(id, name); });
      }
      item.file.reset();
      if (stored_ != nullptr) ++*stored_;
    } catch (const std::exception& failure) {
      if (plan_ != nullptr) plan_->record->Forget(IdOf(item.number));
      Fail(item, failure);
      continue;
    }
    if (plan_ == nullptr || Remember(item)) stored.push_back(&item);
  }
  // With ids, or in a Maildir (whose readers take a message at once), the
  // batch's names (and ids) reach the disk before its DELE commands leave.
  if ((plan_ != nullptr || dest_.Maildir) && !stored.empty() && !MakeDurable(stored)) {
    stored.clear();
  }
  for (tInFlight* item : stored) {
    current_ = item->number;
    if (plan_ != nullptr && plan_->keep) {
      console_.Finish(item->number);
    } else {
      client_.QueueDelete(item->number);
      flight_.push_back({false, item->number, nullptr});
    }
  }
  written_.clear();
  writtenBytes_ = 0;
}

// A message's id goes into the record twice: with the name its file is about
// to get (just before the link), and alone once it has it. A run that ends in
// between leaves the first line, and the next run looks for the file. The
// lines are flushed after the directory (MakeDurable), before any DELE: a run
// that ends at any moment leaves no message deleted but unstored, and none
// stored whose id is not known. When the record cannot take the id, the
// message stays on the server (the next run finds its file by the name).
bool tDownload::Remember(tInFlight& item) {
  try {
    plan_->record->Append(IdOf(item.number));
    return true;
  } catch (const std::exception& failure) {
    console_.Report(item.number, failure);
    console_.Finish(item.number);
    allStored_ = false;
    return false;
  }
}

bool tDownload::MakeDurable(const std::vector<tInFlight*>& stored) {
  try {
    SyncStoredNames(dest_);
    if (plan_ != nullptr) plan_->record->Flush();
  } catch (const std::exception& failure) {
    console_.Report(stored.front()->number, failure);
    for (tInFlight* item : stored) console_.Finish(item->number);
    allStored_ = false;
    return false;
  }
  return true;
}

const std::string& tDownload::IdOf(std::int32_t number) const {
  return (*plan_->ids)[static_cast<std::size_t>(number - 1)];
}

bool tDownload::StoredBefore(std::int32_t number) const {
  return plan_ != nullptr && plan_->record->Holds(IdOf(number));
}

void tDownload::Fail(tInFlight& item, const std::exception& failure) {
  item.file.reset();
  console_.Report(item.number, failure);
  console_.Finish(item.number);
  allStored_ = false;
}

// The connection is gone: no reply will come for any command in flight. A
// message retrieved but not yet stored is dropped too: without QUIT the
// server keeps it, and the next run fetches it again. (A stored file stays;
// so does its message.) One line says how many messages stay on the server:
// those not asked for and those given up, each counted once, apart from the
// one whose failure was reported.
void tDownload::GiveUp() {
  auto giveUp = [&](tInFlight& item) {
    if (item.file) {
      item.file.reset();
      if (item.number != current_) ++notFetched_;
    }
    console_.Finish(item.number);
  };
  if (active_) giveUp(*active_);
  for (tInFlight& item : written_) giveUp(item);
  for (tInFlight& item : flight_) giveUp(item);
  allStored_ = false;
  console_.Flush();
  const std::int64_t left = notFetched_ + (count_ - next_ + 1);
  if (left <= 0) return;
  WriteLn("The connection is gone: " + std::to_string(left) +
          (left == 1 ? " more message was not fetched; it stays"
                     : " more messages were not fetched; they stay") +
          " on the server for the next run.");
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

bool DownloadAll(tPop3Client& client, const tDestination& dest, std::int32_t count, bool pipelined,
                 std::int32_t* stored, tUidPlan* plan) {
  return tDownload(client, dest, count, pipelined, stored, plan).Run();
}

namespace {

// Whether to ask for UIDL: always, unless the capabilities the server listed
// (CAPA asked for -P or for STLS) leave it out.
bool MayHaveUidl(const tPop3Client& client) {
  return client.Capabilities().empty() || client.HasCapability("UIDL");
}

// The messages' unique ids, when the server gives them; a listing that cannot
// be used counts as none, with a line that says so.
std::optional<std::vector<std::string>> AskUniqueIds(tPop3Client& client, std::int32_t count) {
  if (!MayHaveUidl(client)) return std::nullopt;
  try {
    return client.UniqueIds(count);
  } catch (const eUidl& unusable) {
    WriteLn(unusable.Message() + "; the messages are fetched without it.");
    return std::nullopt;
  }
}

// The directory as the user gave it: without the separator added to it.
std::string ShownDir(const std::string& dir) {
  if (dir.empty()) return ".";
  if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
    return dir.substr(0, dir.size() - 1);
  return dir;
}

}  // namespace

bool RunDownload(tFetchkiteSettings& settings) {
  const tDestination dest(settings.DestDir, settings.Maildir);
  // A Maildir that cannot be used ends the run before the server is asked.
  if (dest.Maildir) PrepareMaildir(dest.Dir);
  // One run at a time per directory and account: two would store the same
  // messages. A directory where the lock cannot be made cannot take the
  // messages either; each one's failure is reported as always.
  kit::platform::RunLock lock;
  if (kit::platform::RunLock::LockFile(settings.DestDir,
                                       LockFileName(settings.Pop3Server, settings.UserName), lock)
          .code == kit::platform::kLockTaken) {
    WriteLn("Another fetchkite run for " + settings.UserName + " on " + settings.Pop3Server +
            " is using the directory " + ShownDir(settings.DestDir) + "; nothing was fetched.");
    return false;
  }
  tUidRecord record(settings.DestDir, settings.Pop3Server, settings.UserName);
  auto client = std::make_unique<tMyPop3Client>(settings.Pop3Server, settings.UserName,
                                                settings.Password.View());
  settings.Password.Wipe();  // the client's copy is the only one
  tMyPop3Client& pop3 = *client;
  pop3.OnStatus = [&pop3](const std::string& text) { pop3.ShowStatus(text); };
  ApplySharedSettings(settings, pop3);
  if (!settings.Connection.Mechanism.empty()) pop3.SetAuthMechanism(settings.Connection.Mechanism);
  tSession session(pop3);
  if (settings.Pipelining && pop3.GetActive()) pop3.Capa();
  const std::int32_t count = pop3.GetMessageCount();
  // Asked only when messages wait: an empty mailbox holds none of the ids.
  std::optional<std::vector<std::string>> ids;
  if (count > 0) ids = AskUniqueIds(pop3, count);
  if (settings.Keep && count > 0 && !ids) {
    WriteLn(
        "The server gives no unique ids (UIDL): without them -L cannot tell the messages "
        "fetched before from new ones; nothing was fetched.");
    session.Close();
    return false;
  }
  try {
    if (count == 0 || ids) {
      record.KeepOnly(ids ? std::unordered_set<std::string>(ids->begin(), ids->end())
                          : std::unordered_set<std::string>());
      record.Save();
    }
    // Ready before the first message is stored: each id is then one write.
    if (ids) record.Prepare();
  } catch (const std::exception& failure) {
    // A directory that cannot take the record: the messages are fetched as
    // without ids (each one's failure to be stored there is reported too).
    ReportException(failure);
    if (settings.Keep) {
      session.Close();
      return false;
    }
    ids.reset();
  }
  tUidPlan plan{ids ? &*ids : nullptr, &record, settings.Keep, {}};
  if (settings.Keep && ids) {
    std::int32_t kept = 0;
    for (const std::string& id : *ids) kept += record.Holds(id) ? 1 : 0;
    if (kept > 0) {
      WriteLn(std::to_string(kept) + (kept == 1 ? " message was" : " messages were") +
              " fetched before and stay" + (kept == 1 ? "s" : "") + " on the server.");
    }
  }
  std::int32_t stored = 0;
  const bool allStored = DownloadAll(
      pop3, dest, count, settings.Pipelining && pop3.HasCapability("PIPELINING"), &stored, &plan);
  if (stored > 0) {
    // The server removes the messages marked for deletion at QUIT: their
    // files' names must be on the disk first. Without that, no QUIT.
    try {
      SyncStoredNames(dest);
    } catch (const std::exception& failure) {
      ReportException(failure);
      pop3.DropConnection();
      return false;
    }
  }
  // Only a QUIT that the server answered with +OK removes the messages.
  const bool quit = pop3.GetActive();
  session.Close();
  if (quit && !plan.deleted.empty()) {
    record.Remove(plan.deleted);
    record.Save();
  }
  return allStored;
}
