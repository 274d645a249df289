#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

// Receipt printer jobs. A job is one run of "lpr -P <queue> <file>" through
// bash on a temporary file holding exactly the job's bytes; the spooler queue
// of a printer is "<VendorId>-<ProductId>". The operations themselves are
// members of Peripheral (peripheral.h); these are their building blocks.
//
// Threads: a printer queue's request loop prints each request body
// (Peripheral::Print); the state loop's task prints the activation-code
// receipt and, like the hot-plug task, the offline line (Println). A job
// blocks its caller until lpr has ended, with no time limit. Jobs may run at
// the same time on several threads, also for one printer: each has a print
// file of its own (createPrintFile never reuses a name) and nothing else is
// shared, so everything here is thread-safe; the spooler queues the jobs.
namespace peripheral {

// ESC/POS commands, as hexadecimal texts decoded when sent.
inline constexpr std::string_view initPrintHex = "1B40";       // ESC @
inline constexpr std::string_view feedHexPrefix = "1B640";     // ESC d n, n in decimal after it
inline constexpr std::string_view fontSizeHexPrefix = "1D21";  // GS ! n, n as two hex digits after it
inline constexpr std::string_view cutPaperHex = "0A1B69";      // LF, ESC i

// The heading of the activation-code receipt: Danish for "activation code",
// as every receipt has printed it.
inline constexpr std::string_view activationCodeHeading = "Aktiveringskode";

// Standard hexadecimal decoding: each pair of 0-9, a-f, A-F is one byte,
// high digit first. An odd length or any other character is an error.
std::pair<std::string, common::Error> decodeHex(std::string_view hex);

// Milliseconds since the Unix epoch, 64 bits also on 32-bit machines.
std::int64_t unixMillis();

// A print file, open for reading and writing.
struct PrintFile {
  int fd = -1;
  std::string name;
};

// Creates a new print file named "/tmp/%d" from `millis`, exclusively: never
// an existing file, never through a link, mode 0600. When the name is taken
// (another job in the same millisecond, or anything else there) the next
// number is tried, up to printFileAttempts names in all; the error of the
// last attempt is returned when none is free.
inline constexpr int printFileAttempts = 1000;
std::pair<PrintFile, common::Error> createPrintFile(std::int64_t millis);

}  // namespace peripheral
