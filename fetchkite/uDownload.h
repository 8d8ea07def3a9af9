// The download run: log in, count the waiting messages, store and delete each
// one, log out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fetchkite/uFetchkiteOptions.h"
#include "fetchkite/uMessageStore.h"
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

class tUidRecord;

// What the download knows of the messages' unique ids (UIDL), when the server
// gave them. A message whose id the record holds was stored before: it is
// only deleted (or, kept, left alone). Any other is stored, its id added to
// the record once its file is durable, and then deleted (or, kept, left on
// the server).
struct tUidPlan {
  const std::vector<std::string>* ids = nullptr;  // by number, from message 1
  tUidRecord* record = nullptr;
  bool keep = false;
  // Filled by the download: the ids of the messages whose DELE the server
  // accepted. They leave the record once QUIT is answered.
  std::vector<std::string> deleted;
};

// Stores and deletes messages 1 to count, reporting each failure and going on
// with the next; true when every message was stored and deleted. Without
// pipelining one command at a time; with it, several RETR commands are in
// flight and each DELE leaves as soon as its message is stored, while the
// console shows the same lines in the same order. When the connection is
// gone, the cause is reported with the message being worked on, and the rest
// is not asked for: one line says how many messages that are, which stay on
// the server. When stored is given, it is increased by the number of files
// stored. In a Maildir the names of each batch of stored messages are made
// durable before their DELE commands leave.
bool DownloadAll(tPop3Client& client, const tDestination& dest, std::int32_t count, bool pipelined,
                 std::int32_t* stored = nullptr, tUidPlan* plan = nullptr);

// The whole run; true when every waiting message was stored and deleted (or
// none was waiting). Raises what creating, opening, counting or closing the
// client raises. The names of the stored files are made durable before QUIT;
// when that fails, the session ends without QUIT, so that the server keeps
// every message. The password goes to the client and is wiped in settings.
bool RunDownload(tFetchkiteSettings& settings);
