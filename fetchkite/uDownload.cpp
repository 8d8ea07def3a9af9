#include "fetchkite/uDownload.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "common/uKitConsole.h"
#include "fetchkite/uMessageStore.h"

void tMyPop3Client::ShowStatus(const std::string& text) {
  WriteLn(text);
}

std::string ProgressText(std::int32_t i, std::int32_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%2.2f%%", static_cast<double>(i) / count * 100);
  return text;
}

bool DownloadAll(tPop3Client& client, const std::string& destDir, std::int32_t count) {
  bool allStored = true;
  for (std::int32_t i = 1; i <= count; ++i) {
    WriteLn(ProgressText(i, count));
    try {
      StoreMessage(client, destDir, i);
      // Only a message that is safely on the disk is deleted.
      client.DeleteMessage(i);
    } catch (const std::exception& failure) {
      ReportException(failure);
      allStored = false;
    }
  }
  return allStored;
}

bool RunDownload(const tFetchkiteSettings& settings) {
  auto client =
      std::make_unique<tMyPop3Client>(settings.Pop3Server, settings.UserName, settings.Password);
  tMyPop3Client& pop3 = *client;
  pop3.OnStatus = [&pop3](const std::string& text) { pop3.ShowStatus(text); };
  pop3.SetTrafficLogs(settings.ReadLogFile, settings.WriteLogFile);
  ApplyConnectOptions(settings.Connection, pop3);
  if (!settings.Connection.Mechanism.empty()) pop3.SetAuthMechanism(settings.Connection.Mechanism);
  pop3.Open();
  // A protected connection that could not be set up (TLS, certificate, login)
  // ends the run with its own reason.
  if (!pop3.GetActive() && pop3.LoginFailure() &&
      settings.Connection.Security != tSecurity::kNone) {
    std::rethrow_exception(pop3.LoginFailure());
  }
  bool allStored = false;
  try {
    allStored = DownloadAll(pop3, settings.DestDir, pop3.GetMessageCount());
  } catch (...) {
    // The first failure is the one to report; closing is still attempted.
    try {
      pop3.Close();
    } catch (const std::exception&) {
    }
    throw;
  }
  pop3.Close();
  return allStored;
}
