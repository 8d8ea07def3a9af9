// Shared pieces of the SMTP client tests: a client bound to a scripted server,
// the HELO line this machine sends, and a message source made of text lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uKitNet.h"
#include "smtp/uKitSmtpClient.h"
#include "support/Raised.h"
#include "support/ScriptServer.h"

namespace smtptest {

// The HELO command of a client connected over 127.0.0.1.
inline std::string Helo() {
  const kit::platform::Ipv4Address local{127, 0, 0, 1};
  return "HELO " + HeloName(kit::platform::LookupAddress(local), local);
}

// The Date: and Message-ID: lines TestClient adds to a message that lacks them.
inline const std::string kDateLine = "Date: Thu, 01 Jan 2026 12:00:00 +0100";
inline const std::string kMessageIdLine = "Message-ID: <20260101110000.0123456789abcdef@kite.test>";

// A client with short waits, so that a missing reply fails the test quickly,
// and fixed added headers, so that transcripts can be compared byte for byte.
// The dialogue it echoes is kept in console, one line each, as sendkite
// prints it.
class TestClient : public tSmtpClient {
 public:
  explicit TestClient(const kittest::ScriptServer& server) : tSmtpClient(server.Target()) {
    Socket().SetTimeout(2000);
    OnStatus = [this](const std::string& text) { statuses.push_back(text); };
    OnEcho = [this](const std::string& line) { console += line + "\n"; };
  }
  std::vector<std::string> statuses;
  std::string console;

 protected:
  std::string DateHeader() override { return kDateLine; }
  std::string MessageIdHeader() override { return kMessageIdLine; }
};

// A message source over lines given as one text with "\n" between them. With
// failAt, ReadLine raises once it is asked for that line after a Reset (the
// source breaking while the text is being sent).
class LinesMessage : public tSmtpMessage {
 public:
  explicit LinesMessage(const std::string& text, int failAt = -1) : failAt_(failAt) {
    std::size_t start = 0;
    for (;;) {
      auto end = text.find('\n', start);
      lines_.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  void Reset() override {
    next_ = 0;
    ++resets_;
  }
  bool Eof() override { return next_ >= lines_.size(); }
  std::string ReadLine() override {
    if (Eof()) throw Exception("end of message");
    if (resets_ > 0 && static_cast<int>(next_) == failAt_) throw Exception("source broke");
    return lines_[next_++];
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  int resets_ = 0;
  int failAt_;
};

// What the console shows for a dialogue: each command and each line of its
// reply. The lines of a message text are not shown; its end marker is.
inline std::string Console(const std::vector<kittest::Exchange>& exchanges) {
  std::string out;
  for (const kittest::Exchange& e : exchanges) {
    if (!e.command.empty()) {
      bool isText = e.command.find("\r\n") != std::string::npos;
      out += "> " + (isText ? std::string(".") : e.command) + "\n";
    }
    std::size_t start = 0;
    while (!e.reply.empty()) {
      auto end = e.reply.find("\r\n", start);
      out += "< " + e.reply.substr(start, end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  return out;
}

using kittest::Raised;

}  // namespace smtptest
