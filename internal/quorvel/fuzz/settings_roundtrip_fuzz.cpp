// The settings file's round trip: values written by the real writer and read
// back by the real reader and record loader. The writer may refuse a value
// (an error, the file left as it was); a value it accepts must read back
// exactly, and nothing written may change QUORVEL_CORE_API_URL, which comes
// from ".env" alone.
//
// The input holds the identifier, activation code, id (its leading decimal
// text; none stands for 0), connection string, peripheral keys and token,
// separated by the byte 0x1E; the keys are separated by 0x1F.
//
// The target works in a directory of its own under TMPDIR, so give it the
// corpus folders as absolute paths. Every run writes and syncs a file: set
// TMPDIR to a RAM file system (scripts/fuzz.sh uses /dev/shm) or the disk sets
// the pace.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/check.h"
#include "common/log.h"
#include "fuzz_env.h"
#include "quorvel/dotenv.h"
#include "quorvel/settings_file.h"
#include "quorvel/settings_loader.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view apiUrl = "https://api.example/";

fs::path workDir;
fuzzenv::Variables environment;
const std::vector<std::string>& variables = fuzzenv::settingsVariables;

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string fileContent() {
  std::ifstream in(quorvel::settingsFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loading's two steps on the file alone: its pairs go into the
// environment as LoadEnvFiles puts them, then the record is filled.
quorvel::Config readBack() {
  auto [pairs, err] = quorvel::ReadEnvFile(quorvel::settingsFileName);
  fuzzcheck::Expect(!err, "the written file does not read", err.Text(), fileContent());
  for (const auto& name : variables) environment.Unset(name);
  environment.Set("QUORVEL_CORE_API_URL", apiUrl);
  for (const auto& [key, value] : pairs) {
    for (const auto& name : variables) {
      if (key == name) environment.Set(key, value);
    }
  }
  quorvel::Config config;
  common::Error fillErr = quorvel::FillConfig("quorvel", config);
  fuzzcheck::Expect(!fillErr, "the written file does not load", fillErr.Text(), fileContent());
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (fs::temp_directory_path() / "quorvel-roundtrip-XXXXXX").string();
  fuzzcheck::Expect(::mkdtemp(dir.data()) != nullptr, "no working directory", dir);
  workDir = dir;
  fs::current_path(workDir);
  std::atexit([] { fs::remove_all(workDir); });
  // A refused or failed write is logged; the log is not what is checked here.
  common::SetLogWriter([](std::string_view) {});
  fuzzcheck::Expect(!quorvel::CreateConfig(), "the settings file cannot be created");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto fields = split(std::string_view(reinterpret_cast<const char*>(bytes), size), '\x1e');
  fields.resize(6);
  const std::string& identifier = fields[0];
  const std::string& activationCode = fields[1];
  std::int32_t id = 0;
  std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), id);
  const std::string& connectionString = fields[3];
  const std::vector<std::string> peripherals =
      fields[4].empty() ? std::vector<std::string>{} : split(fields[4], '\x1f');
  const std::string& token = fields[5];

  const std::string before = fileContent();
  if (quorvel::WriteConfig(identifier, activationCode, std::to_string(id), connectionString, peripherals, token)) {
    fuzzcheck::Expect(fileContent() == before, "a refused write changed the file", fileContent(), before);
    return 0;
  }
  const quorvel::Config got = readBack();
  const std::string file = fileContent();
  auto expect = [&](bool same, const char* field, std::string_view read, std::string_view written) {
    if (!same) fuzzcheck::Fail(std::string(field) + " reads back otherwise from the file " + common::Quote(file),
                               read, written);
  };
  expect(got.Identifier == identifier, "Identifier", got.Identifier, identifier);
  expect(got.ActivationCode == activationCode, "ActivationCode", got.ActivationCode, activationCode);
  expect(got.QuorvelId == id, "QuorvelId", std::to_string(got.QuorvelId), std::to_string(id));
  expect(got.ConnectionString == connectionString, "ConnectionString", got.ConnectionString, connectionString);
  expect(got.Peripherals == peripherals, "Peripherals (0x1F between keys)", fuzzenv::Join(got.Peripherals, "\x1f"),
         fuzzenv::Join(peripherals, "\x1f"));
  expect(got.Token == token, "Token", got.Token, token);
  expect(got.CoreApiUrl == apiUrl, "CoreApiUrl", got.CoreApiUrl, apiUrl);
  return 0;
}
