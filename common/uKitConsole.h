// Console output: every text is one line on standard output, written out at
// once so that progress shows while a run goes on.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

// Writes text as one line. Control characters other than TAB (C0, DEL, and the
// C1 controls, raw or UTF-8 encoded) are written as visible escapes, so that
// text from a server or a file name cannot drive the terminal.
void WriteLn(std::string_view text = {});
// text with every control character but TAB written as "\xHH" (each byte of
// a UTF-8 encoded C1 control so); other bytes, UTF-8 text included, unchanged.
std::string VisibleText(std::string_view text);
// Writes out anything still buffered.
void FlushConsole();

// The failure report: an empty line, "an exception <class> has occured. Message:",
// and the message text.
void ReportException(const std::exception& failure);
// The lines that ReportException writes.
std::vector<std::string> ReportLines(const std::exception& failure);

// Process exit codes of both programs.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
