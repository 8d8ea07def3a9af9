// tFileMessage: the sender's message source over one message file.
//
// A line ends at CR LF, at a CR alone or at an LF alone; lines are returned
// whole, however long. The file ends at its physical end, at a Ctrl-Z at the
// start of a line (whatever follows it), or at a Ctrl-Z followed by nothing
// but Ctrl-Z bytes up to the physical end; any other Ctrl-Z is an ordinary
// byte of its line. A line end right at the end gives no further empty line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/uKitExceptions.h"
#include "platform/uKitFiles.h"
#include "smtp/uKitSmtpClient.h"

// The base of the message file reader's own exceptions.
KIT_DECLARE_EXCEPTION(eFileMessageErr, Exception);
// ReadLine past the last line: "Tried to read beyond end of file.".
KIT_DECLARE_EXCEPTION(eReadError, eFileMessageErr);

class tFileMessage : public tSmtpMessage {
 public:
  // Opens the file; raises EInOutError (named by the file system's error code)
  // when it cannot be opened.
  explicit tFileMessage(const std::string& path);
  // The same for a path taken as it stands (a file found in a directory).
  explicit tFileMessage(kit::platform::SystemPath path);
  // Closes the file unless closed already; a failing close is not reported here.
  ~tFileMessage() override;

  // Closes the file and opens it again.
  void Reset() override;
  bool Eof() override;
  std::string ReadLine() override;
  void ReadLineInto(std::string& line) override;
  // Scans every byte of the file through a handle
  // of its own; the reading position stays where it is.
  bool HasEightBitBytes() override;
  // Closes the file, raising EInOutError when that fails.
  void Close();

 private:
  void Open();
  // Reads the next block; false at the physical end of the file.
  bool Fill();
  // Skips the Ctrl-Z bytes at the reading position, counting them in run;
  // true when they reach the physical end of the file.
  bool OnlyCtrlZToTheEnd(std::size_t& run);

  kit::platform::SystemPath path_;
  kit::platform::File file_;
  std::vector<char> buffer_;
  std::size_t next_ = 0;  // buffer_[next_, end_) is read but not yet returned
  std::size_t end_ = 0;
  bool ended_ = false;  // physical end or Ctrl-Z reached
};
