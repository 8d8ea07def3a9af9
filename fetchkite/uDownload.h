// The download run: log in, count the waiting messages, store and delete each
// one, log out.
#pragma once

#include <cstdint>
#include <string>

#include "fetchkite/uFetchkiteOptions.h"
#include "pop3/uKitPop3Client.h"

// The downloader's client: a tPop3Client that prints its status texts.
class tMyPop3Client : public tPop3Client {
 public:
  using tPop3Client::tPop3Client;
  // Prints the status text as one console line.
  void ShowStatus(const std::string& text);
};

// The progress line before message i of count: "33.33%".
std::string ProgressText(std::int32_t i, std::int32_t count);

// Stores and deletes messages 1 to count, reporting each failure and going on
// with the next; true when every message was stored and deleted.
bool DownloadAll(tPop3Client& client, const std::string& destDir, std::int32_t count);

// The whole run; true when every waiting message was stored and deleted (or
// none was waiting). Raises what creating, opening, counting or closing the
// client raises.
bool RunDownload(const tFetchkiteSettings& settings);
