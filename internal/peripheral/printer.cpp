#include "peripheral/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/hex.h"
#include "common/log.h"
#include "common/process.h"
#include "peripheral/peripheral.h"

namespace peripheral {
namespace {

common::Error writeAll(int fd, const std::string& name, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError("write " + name, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return common::Error();
}

// Sends one ESC/POS command held as hexadecimal text; a text that does not
// decode sends nothing. The job's outcome is dropped.
void sendHex(const Peripheral& p, std::string_view hex) {
  auto [bytes, err] = decodeHex(hex);
  if (err) return;
  (void)p.Print(bytes);
}

}  // namespace

std::pair<std::string, common::Error> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return {"", common::Error("encoding/hex: odd length hex string")};
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = common::HexDigitValue(hex[i]);
    int lo = common::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return {out, common::Error("encoding/hex: invalid byte: " + common::Quote(std::string(1, bad)))};
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return {out, common::Error()};
}

std::int64_t unixMillis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::pair<PrintFile, common::Error> createPrintFile(std::int64_t millis) {
  common::Error err;
  for (int attempt = 0; attempt < printFileAttempts; ++attempt) {
    std::string name = "/tmp/" + std::to_string(millis + attempt);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {PrintFile{fd, name}, common::Error()};
    int e = errno;
    err = common::ErrnoError("open " + name, e);
    if (e != EEXIST) break;
  }
  return {PrintFile{}, err};
}

std::pair<std::string, common::Error> Peripheral::Print(const std::string& payload) const {
  if (!CanPrint) return {"", common::Error("unable to print to this peripheral")};

  const std::string printerName = VendorId + "-" + ProductId;
  auto [file, createErr] = createPrintFile(unixMillis());
  if (createErr) return {"ERROR", createErr};

  // Whatever the outcome, the file is closed and then deleted before Print
  // returns; neither step changes the reply.
  struct Cleanup {
    const PrintFile& file;
    ~Cleanup() {
      ::close(file.fd);
      Peripheral::removeFile(file.name);
    }
  } cleanup{file};

  if (auto err = writeAll(file.fd, file.name, payload)) return {"ERROR", err};

  // The ids come from outside (hot-plug events, the settings): each word is
  // quoted so that it can only ever be the queue name or the file name.
  const std::string cmdf = "lpr -P " + common::ShellQuote(printerName) + " " + common::ShellQuote(file.name);
  auto [result, runErr] = common::RunProcess({"bash", "-c", cmdf}, false);
  if (runErr) return {"ERROR", runErr};
  if (!result.Succeeded()) return {"ERROR", common::Error(common::DescribeExit(result))};
  return {"OK", common::Error()};
}

void Peripheral::removeFile(const std::string& fileName) {
  if (::unlink(fileName.c_str()) != 0) {
    auto err = common::ErrnoError("remove " + fileName, errno);
    common::Log("unable to remove tmp print file");
    common::Log(err);
  }
}

void Peripheral::InitPrint() const { sendHex(*this, initPrintHex); }

void Peripheral::Feed(int n) const {
  // ESC d takes one byte; the agent feeds 1, 5 or 8 lines. Counts that do not
  // fit the one decimal digit of the command are not sent.
  if (n < 0 || n > 9) return;
  sendHex(*this, std::string(feedHexPrefix) + std::to_string(n));
}

void Peripheral::SetFontSize(int size) const {
  const char* sizeHex = size == 2 ? "20" : size == 3 ? "30" : "10";
  sendHex(*this, std::string(fontSizeHexPrefix) + sizeHex);
}

void Peripheral::CutPaper() const { sendHex(*this, cutPaperHex); }

void Peripheral::Println(const std::string& payload) const {
  (void)Print(payload);
  Feed(1);
}

void Peripheral::PrintActivationCode(const std::string& code) const {
  InitPrint();
  Feed(5);
  SetFontSize(1);
  Println(std::string(activationCodeHeading));
  SetFontSize(3);
  Println(code);
  Feed(8);
  CutPaper();
}

}  // namespace peripheral
