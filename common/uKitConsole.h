// Console output: every text is one line on standard output. Lines are
// gathered and written together: the connection layer calls FlushConsole
// before anything that waits (a connect, a reply), so that everything up to
// that moment shows while a run goes on, without a system call per line.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

void WriteLn(std::string_view text = {});
// Writes out the lines gathered so far.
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
