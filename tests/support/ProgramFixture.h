// A folder in which the black-box tests run both programs as users run them:
// an outbox holding one message file A.MSG, a sent folder and an inbox, with
// the test certificates for scripted servers that speak TLS.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TlsFixture.h"

namespace kittest {

class ProgramFixture : public TlsFixture {
 protected:
  explicit ProgramFixture(const std::string& message) {
    std::filesystem::create_directory(dir_ / "outbox");
    std::filesystem::create_directory(dir_ / "sent");
    std::filesystem::create_directory(dir_ / "inbox");
    WriteFile(dir_ / "outbox" / "A.MSG", message);
  }

  // Runs program inside the folder; a run that hangs is killed after 20 s.
  ProgramResult Run(const char* program, const std::vector<std::string>& args) {
    RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = std::chrono::seconds(20);
    return RunProgram(program, args, options);
  }
};

}  // namespace kittest
