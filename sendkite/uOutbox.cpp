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

// Sends one file and moves it out of the outbox; raises on any failure.
void SendFile(tSmtpClient& client, const tSendkiteSettings& settings, const std::string& name) {
  const std::string source = SourcePath(settings, name);
  {
    tFileMessage message(source);
    client.SendMessage(message);
    message.Close();
  }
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

bool SendOutbox(const tSendkiteSettings& settings) {
  tSmtpClient client(settings.SmtpServer);
  client.SetTrafficLogs(settings.ReadLogFile, settings.WriteLogFile);
  ApplyConnectOptions(settings.Connection, client);
  if (!settings.Connection.User.empty()) {
    client.SetAuth(settings.Connection.User, settings.Secret, settings.Connection.Mechanism);
  }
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
    for (const std::string& name : files::FindFiles(settings.SourceDir, kMessagePattern)) {
      try {
        SendFile(client, settings, name);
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

bool ProcessOutbox(const tSendkiteSettings& settings) {
  if (!MessagesWaiting(settings)) {
    WriteLn("No messages to send, terminating.");
    return true;
  }
  return SendOutbox(settings);
}
