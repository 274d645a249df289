#include "quorvel/settings_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "common/log.h"
#include "quorvel/dotenv.h"
#include "quorvel/settings_loader.h"

namespace quorvel {
namespace {

std::recursive_timed_mutex& writeMutex() {
  static std::recursive_timed_mutex m;
  return m;
}

std::function<void()>& beforeCommitHook() {
  static std::function<void()> hook;
  return hook;
}

void beforeCommit() {
  if (beforeCommitHook()) beforeCommitHook()();
}

const char defaultContent[] =
    "QUORVEL_IDENTIFIER=\n"
    "QUORVEL_ACTIVATION_CODE=\n"
    "QUORVEL_QUORVEL_ID=0\n"
    "QUORVEL_CONNECTION_STRING=\n"
    "QUORVEL_PERIPHERALS=\n"
    "QUORVEL_TOKEN=\n";

// The refusal of a value that the reader cannot give back unchanged. The
// value stays out of the text: it may be a token or a password.
common::Error unwritable(std::string_view key) {
  return common::Error("value of " + std::string(key) + " cannot be written so that it reads back unchanged");
}

std::string doubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '$':
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      default: out += c; break;
    }
  }
  out += '"';
  return out;
}

// The line "KEY=...\n" in the first form that the reader turns back into
// exactly the value: the value as it is, so that values that need nothing
// keep their bytes; else in single quotes, which the reader takes
// literally; else in double quotes with line feed, carriage return, "$", '"'
// and "\" escaped. Each form is tried on the reader itself instead of being
// predicted, since the reader's comment rule counts the quotes of the raw
// line. A value that no form holds (a NUL byte, which the environment cannot
// carry; quotes and "#" that defeat every form; too long for a line) is
// refused.
std::pair<std::string, common::Error> settingsLine(std::string_view key, const std::string& value) {
  if (value.find('\0') == std::string::npos) {
    for (const std::string& form : {value, "'" + value + "'", doubleQuoted(value)}) {
      std::string line = std::string(key) + "=" + form + "\n";
      auto [pairs, err] = ParseEnv(line);
      if (!err && pairs.size() == 1 && pairs[0].first == key && pairs[0].second == value) return {line, {}};
    }
  }
  return {"", unwritable(key)};
}

// The six lines of the settings file. A peripheral key holding ",", or a
// list of one empty or blank key, would come back as another list, whatever
// the quoting.
std::pair<std::string, common::Error> settingsContent(const std::string& deviceIdentifier,
                                                      const std::string& activationCode,
                                                      const std::string& quorvelId,
                                                      const std::string& connectionString,
                                                      const std::vector<std::string>& peripherals,
                                                      const std::string& token) {
  std::string joined;
  for (std::size_t i = 0; i < peripherals.size(); ++i) {
    if (i > 0) joined += ',';
    joined += peripherals[i];
  }
  if (SplitList(joined) != peripherals) return {"", unwritable("QUORVEL_PERIPHERALS")};
  const struct {
    const char* key;
    const std::string& value;
  } lines[] = {
      {"QUORVEL_IDENTIFIER", deviceIdentifier}, {"QUORVEL_ACTIVATION_CODE", activationCode},
      {"QUORVEL_QUORVEL_ID", quorvelId},        {"QUORVEL_CONNECTION_STRING", connectionString},
      {"QUORVEL_PERIPHERALS", joined},          {"QUORVEL_TOKEN", token},
  };
  std::string content;
  for (const auto& [key, value] : lines) {
    auto [line, err] = settingsLine(key, value);
    if (err) return {"", err};
    content += line;
  }
  return {content, {}};
}

// Writes all of data at offset 0; returns 0 or the errno of the failure.
int writeAllAt(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename or link in the directory durable; failures are ignored, the
// new content is in place either way.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The file that a rewrite replaces: the settings file, or what it links to,
// so that a settings file kept elsewhere through a symbolic link stays so.
std::string replacedPath() {
  struct stat st {};
  if (::lstat(settingsFileName, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(settingsFileName, resolved) != nullptr) return resolved;
  }
  return settingsFileName;
}

// A new, empty temporary file in the folder of path, mode 0600; fd < 0 on
// failure (errno set).
int createTemporary(const std::string& path, std::string& tempPath) {
  const auto slash = path.rfind('/');
  tempPath = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + temporaryFileTemplate;
  int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

// Writes content to a fresh file and flushes it to storage; 0 or an errno.
int writeAndSync(int fd, std::string_view content) {
  if (int e = writeAllAt(fd, content)) return e;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// The rewrite where no temporary file can be made or put in place: in place,
// as well as it can be done there.
void rewriteInPlace(const std::string& content) {
  int fd = ::open(settingsFileName, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    common::Log(common::ErrnoError(std::string("open ") + settingsFileName, errno));
    return;
  }
  if (int e = writeAndSync(fd, content)) {
    common::Log(common::ErrnoError(std::string("write ") + settingsFileName, e));
  }
  ::close(fd);
}

// Whether name has the form of the writers' temporary files: the template
// with its X's replaced by letters or digits, as mkstemp fills them in.
bool isTemporaryFileName(std::string_view name) {
  const std::string_view form(temporaryFileTemplate);
  const std::size_t fixed = form.find_last_not_of('X') + 1;
  if (name.size() != form.size() || name.substr(0, fixed) != form.substr(0, fixed)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(fixed), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Removes the regular files of the temporary files' form in the folder.
void removeTemporaryFilesIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryFileName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

common::Error CreateConfig() {
  std::lock_guard lock(writeMutex());
  const std::string_view content(defaultContent, sizeof defaultContent - 1);
  const std::string openContext = std::string("open ") + settingsFileName;
  const std::string writeContext = std::string("write ") + settingsFileName;

  // The defaults are written beside the final name and linked into place,
  // so a crash never leaves an empty or partial settings file that would
  // fail every later start.
  std::string tempPath;
  int fd = createTemporary(settingsFileName, tempPath);
  if (fd < 0) {
    auto err = common::ErrnoError(openContext, errno);
    common::Log(err);
    return err;
  }
  if (int e = writeAndSync(fd, content)) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    std::string line = common::ErrnoError(writeContext, e).Text() + "\n";
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)n;
    return {};
  }
  ::close(fd);
  beforeCommit();
  if (::link(tempPath.c_str(), settingsFileName) == 0) {
    ::unlink(tempPath.c_str());
    syncDirectory(".");
    return {};
  }
  ::unlink(tempPath.c_str());

  // The file appeared meanwhile, or the file system has no hard links: write
  // the defaults over the beginning of whatever is there, without truncating.
  fd = ::open(settingsFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = common::ErrnoError(openContext, errno);
    common::Log(err);
    return err;
  }
  if (int e = writeAndSync(fd, content)) {
    std::string line = common::ErrnoError(writeContext, e).Text() + "\n";
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)n;
  }
  ::close(fd);
  return {};
}

common::Error WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                          const std::string& quorvelId, const std::string& connectionString,
                          const std::vector<std::string>& peripherals, const std::string& token) {
  std::lock_guard lock(writeMutex());

  // The rewrite needs an existing file that may be written; it never creates one.
  int existing = ::open(settingsFileName, O_RDWR | O_CLOEXEC);
  if (existing < 0) {
    auto err = common::ErrnoError(std::string("open ") + settingsFileName, errno);
    common::Log(err);
    return err;
  }
  ::close(existing);

  auto [content, refused] =
      settingsContent(deviceIdentifier, activationCode, quorvelId, connectionString, peripherals, token);
  if (refused) {
    common::Log(refused);
    return refused;
  }

  const std::string target = replacedPath();
  std::string tempPath;
  int fd = createTemporary(target, tempPath);
  if (fd < 0) {
    rewriteInPlace(content);
    return {};
  }
  if (int e = writeAndSync(fd, content)) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    common::Log(common::ErrnoError(std::string("write ") + settingsFileName, e));
    return {};
  }
  ::close(fd);
  beforeCommit();
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    // The file cannot be replaced, as when it is a mount point of its own:
    // rewrite it in place rather than not at all.
    ::unlink(tempPath.c_str());
    rewriteInPlace(content);
    return {};
  }
  syncDirectory(directoryOf(target));
  return {};
}

std::unique_lock<std::recursive_timed_mutex> LockSettingsFile() { return std::unique_lock(writeMutex()); }

std::unique_lock<std::recursive_timed_mutex> LockSettingsFileFor(std::chrono::milliseconds limit) {
  return std::unique_lock(writeMutex(), limit);
}

void RemoveTemporaryFiles() {
  removeTemporaryFilesIn(".");
  // A settings file kept elsewhere through a link is rewritten beside its
  // target, so a cut-short rewrite left its temporary file there.
  if (const std::string target = replacedPath(); target != settingsFileName) {
    removeTemporaryFilesIn(directoryOf(target));
  }
}

namespace testing {
void SetBeforeCommitHook(std::function<void()> hook) {
  std::lock_guard lock(writeMutex());
  beforeCommitHook() = std::move(hook);
}
}  // namespace testing

}  // namespace quorvel
