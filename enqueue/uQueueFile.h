// The message file sendkite-enqueue writes into the outbox: the envelope form
// (the sender header, an X-Kite-Envelope-To: header per recipient, then the
// message as it came, every line ended by CR LF), published complete under a
// name that sorts in the order of arrival.
#pragma once

#include <string>
#include <vector>

#include "common/uKitExceptions.h"
#include "enqueue/uEnqueueOptions.h"
#include "platform/uKitFiles.h"
#include "platform/uKitSystem.h"

// A message that was not queued; ExitCode says why, in sendmail's terms.
class eEnqueue : public Exception {
 public:
  eEnqueue(int exitCode, std::string message) : Exception(std::move(message)), code_(exitCode) {}
  const char* ClassName() const noexcept override { return "eEnqueue"; }
  int ExitCode() const { return code_; }

 private:
  int code_;
};

// The envelope of a message: the sender and the recipients, each an address
// in angle brackets, the recipients without repeats.
struct tEnvelopeAddresses {
  std::string Sender;
  std::vector<std::string> Recipients;
};

// The envelope from the settings and the message's header lines (unfolded or
// not): the sender from -f, else the From: header; the recipients of the
// arguments, and with -t those of the To:, Cc: and Bcc: headers. Raises
// eEnqueue for an address that is none, no sender, or no recipient.
tEnvelopeAddresses EnvelopeOf(const tEnqueueSettings& settings,
                              const std::vector<std::string>& header);

// The name of a queued file: the UTC time to the microsecond and the process
// id, of fixed widths, so that the names sort in the order of arrival:
// "20261213-074512.123456-0000004711.MSG".
std::string QueueFileName(const kit::platform::PreciseTime& now, long processId);

// Reads the message from input and publishes its message file in the outbox
// (synced, mode 0600, the directory synced). Returns the file's name. Raises
// eEnqueue; nothing is left in the outbox then.
std::string QueueMessage(kit::platform::File& input, const tEnqueueSettings& settings);
