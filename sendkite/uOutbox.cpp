#include "sendkite/uOutbox.h"

#include <memory>
#include <string>
#include <vector>

#include "common/uKitConsole.h"
#include "platform/uKitFiles.h"
#include "sendkite/uFileMessage.h"
#include "smtp/uKitSmtpClient.h"

namespace files = kit::platform;

namespace {

constexpr const char* kMessagePattern = "*.MSG";
// Copies are written without a name, or where the file system cannot do that
// under this prefix, which "*.MSG" never matches.
constexpr const char* kTempPrefix = ".sendkite-";

// Copies source into destDir as the file `name`, only if that name is free:
// the copy appears complete (on the disk, with its name) or not at all.
bool CopyNoReplace(const files::SystemPath& source, const std::string& destDir,
                   const std::string& name) {
  files::File in;
  if (!files::File::OpenRead(source, in).Ok()) return false;
  files::NewFile out;
  if (!out.Create(destDir, kTempPrefix).Ok()) return false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::size_t count = 0;
    if (!in.Read(buffer.data(), buffer.size(), count).Ok()) return false;
    if (count == 0) break;
    if (!out.Write(buffer.data(), count).Ok()) return false;
  }
  return out.Sync().Ok() && out.Publish(name, /*syncDirectory=*/true).Ok();
}

// A name found in the outbox, in the outbox: the name is used as it is.
files::SystemPath SourcePath(const tSendkiteSettings& settings, const std::string& name) {
  return files::EntryPath(settings.SourceDir, name);
}

// What the moves of a run changed, to be made durable once at its end.
struct tMoves {
  bool renamed = false;  // into the destination, by rename
  bool removed = false;  // a file left the outbox
};

// Sends one file and moves it out of the outbox; raises on any failure.
void SendFile(tSmtpClient& client, const tSendkiteSettings& settings, const std::string& name,
              tMoves& moves) {
  const files::SystemPath source = SourcePath(settings, name);
  {
    tFileMessage message(source);
    client.SendMessage(message);
    message.Close();
  }
  if (!settings.DeleteMode) {
    const files::SystemPath target = files::EntryPath(settings.DestDir, name);
    // A no-replace rename copies and deletes in one step that a crash cannot
    // split: the file is either still in the outbox (and is sent again) or in
    // the destination, complete. A read-only file is not to be deleted, so it
    // is copied. When the rename fails for another reason than a taken name
    // (another file system, an outbox that may be read but not changed), the
    // copy and the delete are done one by one, and the console tells which
    // of them failed.
    if (!files::IsReadOnlyFile(source)) {
      files::FileStatus moved = files::RenameNoReplace(source, target);
      if (moved.Ok()) {
        moves.renamed = moves.removed = true;
        WriteLn("File copied.");
        WriteLn("File deleted");
        return;
      }
      if (moved.code == files::kFileExists) {
        throw Exception("error copying " + name + " to " + settings.DestDir);
      }
    }
    if (!CopyNoReplace(source, settings.DestDir, name)) {
      throw Exception("error copying " + name + " to " + settings.DestDir);
    }
    WriteLn("File copied.");
  }
  if (!files::DeleteFile(source).Ok()) throw Exception("error deleting file " + name);
  moves.removed = true;
  WriteLn("File deleted");
}

// Makes the moves of the run durable: a crash must not bring a moved file
// back into the outbox. False, after a line that says so, when it fails.
bool SyncMoves(const tSendkiteSettings& settings, const tMoves& moves) {
  bool synced = true;
  auto sync = [&](const std::string& dir) {
    files::FileStatus status = files::SyncDirectory(dir);
    if (!status.Ok()) {
      WriteLn("error flushing directory " + dir + ": " + status.text);
      synced = false;
    }
  };
  if (moves.renamed) sync(settings.DestDir);
  if (moves.removed) sync(settings.SourceDir);
  return synced;
}

// The directories of the run, checked before the connection is made: an
// outbox that cannot be read, or a destination that cannot take the sent
// files (which would then be sent again by every run), ends the run.
void CheckDirectories(const tSendkiteSettings& settings) {
  files::FileStatus outbox = files::CheckDirectory(settings.SourceDir, false);
  if (!outbox.Ok()) {
    throw Exception("cannot read the outbox " + settings.SourceDir + ": " + outbox.text);
  }
  if (settings.DeleteMode) return;
  files::FileStatus dest = files::CheckDirectory(settings.DestDir, true);
  if (!dest.Ok()) {
    throw Exception("cannot write to the destination directory " + settings.DestDir + ": " +
                    dest.text);
  }
}

std::string MessageOf(const std::exception& failure) {
  if (const auto* own = dynamic_cast<const Exception*>(&failure)) return own->Message();
  return failure.what();
}

}  // namespace

bool MessagesWaiting(const tSendkiteSettings& settings) {
  return !files::FindFiles(settings.SourceDir, kMessagePattern).empty();
}

bool SendOutbox(tSendkiteSettings& settings) {
  tSmtpClient client(settings.SmtpServer);
  // The dialogue shows on the console; the connection's progress does not.
  client.OnEcho = [](const std::string& line) { WriteLn(line); };
  ApplySharedSettings(settings, client);
  if (!settings.Connection.User.empty()) {
    client.SetAuth(settings.Connection.User, settings.Secret.View(), settings.Connection.Mechanism);
  }
  settings.Secret.Wipe();  // the client's copy is the only one
  client.SetPipelining(settings.Pipelining);
  tSession session(client);
  bool allSent = true;
  tMoves moves;
  for (const std::string& name : files::FindFiles(settings.SourceDir, kMessagePattern)) {
    try {
      SendFile(client, settings, name, moves);
    } catch (const std::exception& failure) {
      WriteLn(MessageOf(failure));
      allSent = false;
    }
  }
  if (!SyncMoves(settings, moves)) allSent = false;
  session.Close();
  return allSent;
}

bool ProcessOutbox(tSendkiteSettings& settings) {
  CheckDirectories(settings);
  // One run at a time per outbox: two would send the same files. The lock is
  // the outbox directory's own, so an outbox that may only be read is locked
  // too; a file system without locks leaves the run unlocked, as before.
  files::RunLock lock;
  if (files::RunLock::LockDirectory(settings.SourceDir, lock).code == files::kLockTaken) {
    WriteLn("Another sendkite run is using the outbox " +
            (settings.SourceDir.empty() ? std::string(".") : settings.SourceDir) +
            "; nothing was sent.");
    return false;
  }
  if (!MessagesWaiting(settings)) {
    WriteLn("No messages to send, terminating.");
    return true;
  }
  return SendOutbox(settings);
}
