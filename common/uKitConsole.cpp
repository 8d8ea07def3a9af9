#include "common/uKitConsole.h"

#include <cstdio>
#include <string>

#include "common/uKitExceptions.h"

void WriteLn(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Each line shows at once, also when the output goes to a file or a pipe
  // (cron logs, a watching user): progress is visible while a run goes on.
  std::fflush(stdout);
}

void FlushConsole() {
  std::fflush(stdout);
}

std::vector<std::string> ReportLines(const std::exception& failure) {
  const auto* own = dynamic_cast<const Exception*>(&failure);
  return {std::string(),
          std::string("an exception ") + (own ? own->ClassName() : "Exception") +
              " has occured. Message:",
          own ? own->Message() : std::string(failure.what())};
}

void ReportException(const std::exception& failure) {
  for (const std::string& line : ReportLines(failure)) WriteLn(line);
}
