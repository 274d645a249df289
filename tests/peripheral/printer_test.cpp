// Print jobs with a recording stand-in for lpr first on PATH: the exact
// command line, the print file while lpr runs, and what is left afterwards.
// The same jobs through the real spooler are in spooler_test.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "peripheral/peripheral.h"
#include "peripheral/printer.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace peripheral {
// Reaches the module-internal operations.
struct PeripheralInternals {
  // Static forwarder so RemoveFile.FailureLogsTwoLines can call Peripheral::removeFile.
  static void removeFile(const std::string& name) { Peripheral::removeFile(name); }
};
}  // namespace peripheral

namespace {

using peripheral::Peripheral;
using peripheraltest::Bytes;
using peripheraltest::LprRecorder;
using peripheraltest::ScopedEnv;

// Print file names are /tmp/ followed by a decimal number without a leading zero, the job's
// millisecond clock.
const std::regex printFileName("/tmp/[1-9][0-9]*");

// decodeHex turns pairs of hex digits, in either case, into bytes and keeps zero bytes. An empty
// string gives no bytes. An odd length or any non-hex character, a blank or a sign included, fails
// the whole input.
TEST(DecodeHex, Table) {
  struct Case {
    std::string hex;
    bool ok;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"", true, ""},
           {"1B40", true, "\x1b\x40"},
           {"1b40", true, "\x1b\x40"},
           {"0A1B69", true, "\x0a\x1b\x69"},
           {"1B6400", true, Bytes({0x1b, 0x64, 0x00})},
           {"ff00FF", true, Bytes({0xff, 0x00, 0xff})},
           {"1B640", false, ""},
           {"1B6410", true, Bytes({0x1b, 0x64, 0x10})},
           {"1B640-1", false, ""},
           {"1G", false, ""},
           {"1 ", false, ""},
           {"0x", false, ""},
       }) {
    auto [out, err] = peripheral::decodeHex(c.hex);
    EXPECT_EQ(!err, c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.hex;
    }
  }
}

// Print writes the payload to a new print file, runs lpr -P vendor-product file, replies OK and
// then removes the file. The payload holds zero bytes and invalid UTF-8 to show the bytes pass
// through unchanged. The file's number must lie between the clock readings taken around the call.
TEST(Print, SendsThePayloadUnchangedThroughLpr) {
  LprRecorder lpr;
  testsupport::LogCapture log;
  const std::string payload = Bytes({0x00, 0x01, 0xff, 0xfe, 0xc3, 0x28, 'a', 0x00, 'b'});
  auto before = peripheral::unixMillis();
  auto [reply, err] = peripheraltest::PrinterRecord().Print(payload);
  auto after = peripheral::unixMillis();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "OK");

  auto calls = lpr.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 3u);
  EXPECT_EQ(calls[0][0], "-P");
  EXPECT_EQ(calls[0][1], "1a2b-3c4d");
  const std::string file = calls[0][2];
  EXPECT_TRUE(std::regex_match(file, printFileName)) << file;
  // The name is the 64-bit millisecond clock of the job.
  auto millis = std::stoll(file.substr(5));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  // Above 2^31, so the name is not a truncated 32-bit value.
  EXPECT_GT(millis, std::int64_t{1} << 31);

  EXPECT_EQ(lpr.Job(1), payload);
  // Readable by the agent alone while the job runs.
  EXPECT_EQ(lpr.JobStat(1), "600 " + std::to_string(::getuid()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(log.Messages().empty());
}

// An empty payload still creates a file and makes one lpr call, and the file is removed
// afterwards.
TEST(Print, EmptyPayloadStillMakesAJob) {
  LprRecorder lpr;
  auto [reply, err] = peripheraltest::PrinterRecord().Print("");
  EXPECT_EQ(reply, "OK");
  ASSERT_EQ(lpr.Calls().size(), 1u);
  EXPECT_EQ(lpr.Job(1), "");
  EXPECT_NE(lpr.JobStat(1), "missing");
  EXPECT_FALSE(std::filesystem::exists(lpr.Calls()[0][2]));
}

TEST(Print, FailingCommandGivesErrorAndRemovesTheFile) {
  LprRecorder lpr(1);
  auto [reply, err] = peripheraltest::PrinterRecord().Print("x");
  EXPECT_EQ(reply, "ERROR");
  EXPECT_EQ(err.Text(), "exit status 1");
  auto calls = lpr.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(calls[0][2]));
}

// Print files of this process that hold `content`, anywhere in /tmp.
std::vector<std::string> printFilesHolding(const std::string& content) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
    if (!std::regex_match(e.path().string(), printFileName)) continue;
    struct stat st {};
    // lstat keeps symlinks from being followed, and only regular files owned by this user are
    // read, so other users' files in /tmp are skipped.
    if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) continue;
    if (testsupport::ReadFile(e.path()) == content) found.push_back(e.path().string());
  }
  return found;
}

// With an empty PATH the command cannot start. The error mentions bash, showing lpr is started
// through it, and no print file holding this payload is left behind.
TEST(Print, MissingShellGivesErrorAndLeavesNoFile) {
  testsupport::TempDir empty;
  // The pid makes the payload unique to this process, so printFilesHolding matches only this
  // test's file.
  const std::string payload = "missing shell " + std::to_string(::getpid());
  std::pair<std::string, common::Error> result;
  {
    ScopedEnv path("PATH", empty.Path().string());
    result = peripheraltest::PrinterRecord().Print(payload);
  }
  EXPECT_EQ(result.first, "ERROR");
  EXPECT_TRUE(result.second);
  EXPECT_NE(result.second.Text().find("bash"), std::string::npos) << result.second.Text();
  EXPECT_TRUE(printFilesHolding(payload).empty());
}

// A record without CanPrint refuses Print with a fixed error and an empty reply, whether or not it
// is a drawer. The ESC/POS helpers send nothing and log nothing.
TEST(Print, NotAPrinterDoesNothing) {
  LprRecorder lpr;
  testsupport::LogCapture log;
  for (bool drawer : {false, true}) {
    Peripheral p;
    p.VendorId = "1a2b";
    p.ProductId = "3c4d";
    p.IsCashDrawer = drawer;
    auto [reply, err] = p.Print("x");
    EXPECT_EQ(reply, "");
    EXPECT_EQ(err.Text(), "unable to print to this peripheral");
    p.Println("x");
    p.InitPrint();
    p.Feed(1);
    p.SetFontSize(2);
    p.CutPaper();
    p.PrintActivationCode("ABC");
  }
  EXPECT_TRUE(lpr.Calls().empty());
  EXPECT_TRUE(log.Messages().empty());
}

// Ids that contain shell syntax must reach lpr only inside the queue argument. Each job still
// replies OK, and the working directory stays empty, so no touch or redirection ran.
TEST(Print, HostileIdsAreOnlyEverAQueueName) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  LprRecorder lpr;
  struct Case {
    std::string vendor, product;
  };
  const std::vector<Case> cases = {
      {"1a2b;touch x", "3c4d"},
      {"1a2b", "$(touch x)"},
      {"`touch x`", "3c4d"},
      {"1a2b' ; touch x ; '", "3c4d"},
      {"1a2b", "3c4d && touch x"},
      {"1a2b|touch x", "3c4d\ntouch x"},
      {"-o x", "3c4d > x"},
  };
  for (const auto& c : cases) {
    auto [reply, err] = peripheraltest::PrinterRecord(c.vendor, c.product).Print("job");
    EXPECT_EQ(reply, "OK") << c.vendor << " " << c.product;
  }
  auto calls = lpr.Calls();
  // lpr-recorder writes each argument on a line of its own; a line feed
  // inside an id shows up as one more line, so compare the joined form.
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string joined;
    // Joins the recorded lines between -P and the file name, undoing the split that a line feed
    // inside an id causes.
    for (std::size_t a = 1; a + 1 < calls[i].size(); ++a) joined += (a > 1 ? "\n" : "") + calls[i][a];
    EXPECT_EQ(calls[i][0], "-P");
    EXPECT_EQ(joined, cases[i].vendor + "-" + cases[i].product);
    EXPECT_TRUE(std::regex_match(calls[i].back(), printFileName));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a command other than lpr ran";
}

// Each ESC/POS helper sends each of its byte sequences as a separate lpr job to the same queue, in
// the order the fixture lists them.
TEST(EscPos, EachCommandIsOneJobWithItsBytes) {
  for (const auto& c : peripheraltest::EscPosCommands()) {
    LprRecorder lpr;
    c.send(peripheraltest::PrinterRecord());
    auto calls = lpr.Calls();
    ASSERT_EQ(calls.size(), c.jobs.size()) << c.name;
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      EXPECT_EQ(lpr.Job(static_cast<int>(i + 1)), c.jobs[i]) << c.name << " job " << i + 1;
      EXPECT_EQ(calls[i][1], "1a2b-3c4d") << c.name;
    }
  }
}

// PrintActivationCode always sends ten jobs in a fixed order, for the empty code too.
TEST(EscPos, ActivationCodeIsTenJobsInOrder) {
  for (const std::string code : {"X7K2-9QPA", ""}) {
    LprRecorder lpr;
    peripheraltest::PrinterRecord().PrintActivationCode(code);
    auto expected = peripheraltest::ActivationCodeJobs(code);
    ASSERT_EQ(lpr.Calls().size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lpr.Job(i + 1), expected[static_cast<std::size_t>(i)]) << "job " << i + 1;
  }
}

// Even when every lpr call exits with status 1, all ten jobs are attempted and nothing is logged.
TEST(EscPos, FailedJobsDoNotStopTheReceipt) {
  LprRecorder lpr(1);
  testsupport::LogCapture log;
  peripheraltest::PrinterRecord().PrintActivationCode("CODE");
  EXPECT_EQ(lpr.Calls().size(), 10u);
  EXPECT_TRUE(log.Messages().empty());
}

// --- print files ---

std::int64_t farMillis() {
  // A time far from now and from other test processes, so that no other job
  // takes these names.
  return std::int64_t{4102444800000} + std::int64_t{::getpid()} * 10000;
}

// The unlink result is ignored, so a file already gone is fine.
void removeIfThere(const std::string& name) { ::unlink(name.c_str()); }

// createPrintFile tries /tmp/ms first and counts up while a name is taken, so two calls in one
// millisecond get ms and ms+1. Each file is regular, mode 0600 and close-on-exec, so child
// processes do not inherit the descriptor.
TEST(PrintFile, SameMillisecondGivesDistinctFiles) {
  const auto ms = farMillis();
  auto [a, errA] = peripheral::createPrintFile(ms);
  auto [b, errB] = peripheral::createPrintFile(ms);
  ASSERT_FALSE(errA) << errA.Text();
  ASSERT_FALSE(errB) << errB.Text();
  EXPECT_EQ(a.name, "/tmp/" + std::to_string(ms));
  EXPECT_EQ(b.name, "/tmp/" + std::to_string(ms + 1));
  for (const auto& f : {a, b}) {
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(::fcntl(f.fd, F_GETFD) & FD_CLOEXEC);
    ::close(f.fd);
    removeIfThere(f.name);
  }
}

// A symlink at ms and another file at ms+1 are both passed over, so the job gets ms+2. Writing the
// job leaves the link target and the other file unchanged, which shows names that already exist
// are not opened.
TEST(PrintFile, PlantedLinkOrFileIsNeverUsed) {
  testsupport::TempDir dir;
  const auto ms = farMillis() + 100;
  const std::string first = "/tmp/" + std::to_string(ms);
  const std::string second = "/tmp/" + std::to_string(ms + 1);
  auto target = dir.Path() / "target";
  testsupport::WriteFile(target, "precious");
  std::filesystem::create_symlink(target, first);
  testsupport::WriteFile(second, "someone else's");

  auto [f, err] = peripheral::createPrintFile(ms);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.name, "/tmp/" + std::to_string(ms + 2));
  EXPECT_EQ(::write(f.fd, "job", 3), 3);
  ::close(f.fd);
  EXPECT_EQ(testsupport::ReadFile(target), "precious");
  EXPECT_EQ(testsupport::ReadFile(second), "someone else's");
  removeIfThere(first);
  removeIfThere(second);
  removeIfThere(f.name);
}

// When all printFileAttempts names from ms upward are taken, createPrintFile fails with fd -1 and
// an error carrying the File exists text of an exclusive create.
TEST(PrintFile, GivesUpWhenNoNameIsFree) {
  const auto ms = farMillis() + 2000;
  std::vector<std::string> planted;
  for (int i = 0; i < peripheral::printFileAttempts; ++i) {
    planted.push_back("/tmp/" + std::to_string(ms + i));
    testsupport::WriteFile(planted.back(), "");
  }
  auto [none, fullErr] = peripheral::createPrintFile(ms);
  EXPECT_TRUE(fullErr);
  EXPECT_EQ(none.fd, -1);
  EXPECT_NE(fullErr.Text().find("File exists"), std::string::npos) << fullErr.Text();
  for (const auto& p : planted) removeIfThere(p);
}

TEST(Print, ConcurrentJobsKeepTheirOwnFiles) {
  // A stand-in lpr that keeps each file's bytes under the file's own name.
  testsupport::TempDir bin, out;
  testsupport::WriteFile(bin.Path() / "lpr", "#!/bin/sh\ncp -- \"$3\" \"$OUT/$(basename \"$3\")\"\n");
  std::filesystem::permissions(bin.Path() / "lpr", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.Path().string() + ":" + ::getenv("PATH"));
  ScopedEnv outDir("OUT", out.Path().string());

  constexpr int jobs = 16;
  std::vector<std::pair<std::string, common::Error>> results(jobs);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < jobs; ++i) {
      threads.emplace_back([&results, i] { results[static_cast<std::size_t>(i)] = peripheraltest::PrinterRecord().Print("job " + std::to_string(i)); });
    }
  }
  std::multiset<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(out.Path())) seen.insert(testsupport::ReadFile(e.path()));
  for (int i = 0; i < jobs; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].first, "OK");
    EXPECT_EQ(seen.count("job " + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(jobs));
}

// removeFile reports a failure as two log lines: a fixed message, then the remove error with the
// path and OS text. A successful removal deletes the file and logs nothing.
TEST(RemoveFile, FailureLogsTwoLines) {
  testsupport::LogCapture log;
  peripheral::PeripheralInternals::removeFile("/tmp/quorvel-no-such-dir/123");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"unable to remove tmp print file\n",
                                                      "remove /tmp/quorvel-no-such-dir/123: No such file or directory\n"}));
  log.Clear();
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "f", "x");
  peripheral::PeripheralInternals::removeFile((dir.Path() / "f").string());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "f"));
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
