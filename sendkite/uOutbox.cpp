#include "sendkite/uOutbox.h"

#include <memory>
#include <string>
#include <vector>

#include "common/uKitCommandLine.h"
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

// Writes a copy of source into destDir under a temporary name, flushes it to
// the disk and gives it its final name only if that name is free: the copy
// appears complete or not at all. False (and nothing left behind) on failure.
bool CopyNoReplace(const std::string& source, const std::string& destDir, const std::string& name) {
  files::File in;
  if (!files::File::OpenRead(source, in).Ok()) return false;
  files::File out;
  std::string temp;
  if (!files::File::CreateTemp(destDir, kTempPrefix, temp, out).Ok()) return false;

  bool copied = true;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::size_t count = 0;
    if (!in.Read(buffer.data(), buffer.size(), count).Ok()) {
      copied = false;
      break;
    }
    if (count == 0) break;
    if (!out.Write(buffer.data(), count).Ok()) {
      copied = false;
      break;
    }
  }
  copied = copied && out.Sync().Ok();
  // A nameless copy (nothing is left of it if the run dies) is linked while open.
  const bool nameless = out.Nameless();
  const std::string target = destDir + name;
  bool published = copied && files::LinkNoReplace(nameless ? out.LinkSource() : temp, target).Ok();
  if (!out.Close().Ok() && published) {
    files::DeleteFile(target);
    published = false;
  }
  if (!nameless) files::DeleteFile(temp);
  if (published && !files::SyncDirectory(destDir).Ok()) {
    files::DeleteFile(target);
    published = false;
  }
  return published;
}

std::string SourcePath(const tSendkiteSettings& settings, const std::string& name) {
  return WithSeparator(settings.SourceDir) + name;
}

// Sends one file and moves it out of the outbox; raises on any failure. The
// file is open already when message holds it; next is the open file to be
// sent after it, if known (its envelope may go out with this one's end).
void SendFile(tSmtpClient& client, const tSendkiteSettings& settings, const std::string& name,
              std::unique_ptr<tFileMessage> message, tFileMessage* next) {
  const std::string source = SourcePath(settings, name);
  if (!message) message = std::make_unique<tFileMessage>(source);
  client.SendMessage(*message, next);
  message->Close();
  message.reset();
  if (!settings.DeleteMode) {
    const std::string destDir = WithSeparator(settings.DestDir);
    // A no-replace rename copies and deletes in one step that a crash cannot
    // split: the file is either still in the outbox (and is sent again) or in
    // the destination, complete. A read-only file is not to be deleted, and
    // another file system cannot take a rename: both are copied instead.
    if (!files::IsReadOnlyFile(source)) {
      files::FileStatus moved = files::RenameNoReplace(source, destDir + name);
      if (moved.Ok()) {
        WriteLn("File copied.");
        WriteLn("File deleted");
        return;
      }
      if (!files::CannotRenameHere(moved)) {
        throw Exception("error copying " + name + " to " + settings.DestDir);
      }
    }
    if (!CopyNoReplace(source, destDir, name)) {
      throw Exception("error copying " + name + " to " + settings.DestDir);
    }
    WriteLn("File copied.");
  }
  if (!files::DeleteFile(source).Ok()) throw Exception("error deleting file " + name);
  WriteLn("File deleted");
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
  client.SetTrafficLogs(settings.ReadLogFile, settings.WriteLogFile);
  ApplyConnectOptions(settings.Connection, client);
  if (!settings.Connection.User.empty()) {
    client.SetAuth(settings.Connection.User, settings.Secret.View(), settings.Connection.Mechanism);
  }
  settings.Secret.Wipe();  // the client's copy is the only one
  client.SetPipelining(settings.Pipelining);
  client.Open();
  // A protected connection that could not be set up (TLS, certificate, AUTH)
  // ends the run with its own reason, before any message is sent.
  if (!client.GetActive() && client.LoginFailure() &&
      settings.Connection.Security != tSecurity::kNone) {
    std::rethrow_exception(client.LoginFailure());
  }
  bool allSent = true;
  try {
    const std::vector<std::string> names = files::FindFiles(settings.SourceDir, kMessagePattern);
    // When pipelining, the next file is opened before the current one is
    // sent, so that its envelope can go out with the current end marker.
    std::unique_ptr<tFileMessage> next;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::unique_ptr<tFileMessage> current = std::move(next);
      if (client.Pipelining() && i + 1 < names.size()) {
        try {
          next = std::make_unique<tFileMessage>(SourcePath(settings, names[i + 1]));
        } catch (const std::exception&) {
          // Reported in its turn, when the file is opened again.
        }
      }
      try {
        SendFile(client, settings, names[i], std::move(current), next.get());
      } catch (const std::exception& failure) {
        WriteLn(MessageOf(failure));
        allSent = false;
      }
    }
  } catch (...) {
    try {
      client.Close();
    } catch (const std::exception&) {
      // The first failure is the one reported.
    }
    throw;
  }
  client.Close();
  return allSent;
}

bool ProcessOutbox(tSendkiteSettings& settings) {
  if (!MessagesWaiting(settings)) {
    WriteLn("No messages to send, terminating.");
    return true;
  }
  return SendOutbox(settings);
}
