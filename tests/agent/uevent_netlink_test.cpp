// The uevent socket, the event listener and the hot-plug task together, on
// the real netlink socket, with messages injected from a second socket. The
// program runs in a private network namespace (netns_reexec.cpp).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/quorvel/hotplug.h"
#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_listener.h"
#include "cmd/quorvel/uevent_socket.h"
#include "support/test_support.h"
#include "uevent_injector.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::UdevMessage;
using testsupport::WaitFor;

namespace agent {
namespace {

// The text the listener logs for an error, wrapped in its fixed prefix.
std::string detection(const std::string& text) { return "error in netlink.Matcher udev detection: " + text + "\n"; }

// Wires the real chain: a netlink connection joined to the udev group, a UdevMonitor that filters
// with the udev matcher and passes events and errors through hand-offs sharing one group, and a
// HotplugTask whose handler records each event. The handler blocks while holdHandler_ is set.
class UeventNetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(conn_.Connect(udevGroup).Failed());
    auto [matcher, err] = getUdevMatcher();
    ASSERT_FALSE(err.Failed());
    monitor_ = std::make_unique<UdevMonitor>(conn_, events_, errors_, matcher);
    // The handler waits on released_ while holding mutex_; the wait releases the lock, so the test
    // thread can clear holdHandler_.
    task_ = std::make_unique<HotplugTask>(events_, errors_, [this](const UEvent& e) {
      {
        std::unique_lock lock(mutex_);
        received_.push_back(e);
        released_.wait(lock, [this] { return !holdHandler_; });
      }
    });
    // Both must start. The monitor starts before the task.
    ASSERT_FALSE(monitor_->Start().Failed());
    ASSERT_FALSE(task_->Start().Failed());
  }

  // Clears the hold and wakes the handler before the task is destroyed, so a blocked handler does
  // not keep the task's thread waiting.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      holdHandler_ = false;
    }
    released_.notify_all();
    task_.reset();
    monitor_.reset();
    conn_.Close();
  }

  // Returns a copy taken under the lock, so callers can poll while the handler appends.
  std::vector<UEvent> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // The first member, so it captures log output for the fixture's whole lifetime.
  testsupport::LogCapture log_;
  UeventConn conn_;
  // One group shared by both hand-offs.
  std::shared_ptr<common::HandoffGroup> group_ = std::make_shared<common::HandoffGroup>();
  EventHandOff events_{group_};
  ErrorHandOff errors_{group_};
  std::unique_ptr<UdevMonitor> monitor_;
  std::unique_ptr<HotplugTask> task_;
  // Sends from a second netlink socket, so the messages arrive as broadcasts to the udev group.
  testsupport::UeventInjector injector_;

  std::mutex mutex_;
  std::condition_variable released_;
  bool holdHandler_ = false;
  std::vector<UEvent> received_;
};

// Of five messages only three pass the rules: add LP, add HID (its "ADD" is lowercased by the
// parser), and the kernel-form remove LP. The change LP and remove HID messages are filtered out
// without any log.
TEST_F(UeventNetlinkTest, FilteredEventsReachTheTaskInOrder) {
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "change"}, {"DEVPATH", "/d/0"}, {"DEVICETYPE", "LP"}})));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"},
                                          {"DEVPATH", "/devices/usb1/1-1/lp0"},
                                          {"DEVICETYPE", "LP"},
                                          {"VENDORID", "1a2b"},
                                          {"PRODUCTID", "3c4d"},
                                          {"MANUFACTURER", "Acme"},
                                          {"PRODUCT", "TM-80"},
                                          {"DEVNAME", "/dev/usb/lp0"}})));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "remove"}, {"DEVPATH", "/d/2"}, {"DEVICETYPE", "HID"}})));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "ADD"}, {"DEVPATH", "/d/3"}, {"DEVICETYPE", "HID"}})));
  ASSERT_TRUE(injector_.Send("remove@/d/4\0ACTION=remove\0DEVICETYPE=LP\0"s));

  ASSERT_TRUE(WaitFor([&] { return received().size() >= 3; }, 5000ms)) << received().size();
  // The extra 100 ms lets any event that should have been dropped turn up before the count is
  // checked.
  std::this_thread::sleep_for(100ms);
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Action, "add");
  EXPECT_EQ(got[0].KObj, "/devices/usb1/1-1/lp0");
  EXPECT_EQ(got[0].Get("VENDORID"), "1a2b");
  EXPECT_EQ(got[0].Get("PRODUCTID"), "3c4d");
  EXPECT_EQ(got[0].Get("MANUFACTURER"), "Acme");
  EXPECT_EQ(got[0].Get("PRODUCT"), "TM-80");
  EXPECT_EQ(got[0].Get("DEVNAME"), "/dev/usb/lp0");
  EXPECT_EQ(got[1].Action, "add");
  EXPECT_EQ(got[1].Get("DEVICETYPE"), "HID");
  EXPECT_EQ(got[2].Action, "remove");
  // A kernel-form message takes its device path from the header after '@'.
  EXPECT_EQ(got[2].KObj, "/d/4");
  EXPECT_TRUE(log_.Lines().empty());
}

// Sends four bad messages: wrong magic, '=' inside a value, an unknown action, and a kernel-form
// message without '@'. Each is logged in the order sent, and the good message after them still
// reaches the task.
TEST_F(UeventNetlinkTest, MalformedMessagesAreLoggedAndListeningGoesOn) {
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}}, std::string("\xFE\xED\xCA\x00", 4))));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"PRODUCT", "a=b"}})));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "plugged"}, {"DEVICETYPE", "LP"}})));
  ASSERT_TRUE(injector_.Send("garbage\0"s));
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVPATH", "/ok"}, {"DEVICETYPE", "LP"}})));

  ASSERT_TRUE(WaitFor([&] { return received().size() == 1; }, 5000ms));
  EXPECT_EQ(received()[0].KObj, "/ok");
  ASSERT_TRUE(WaitFor([&] { return log_.Messages().size() == 4; }, 5000ms));
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                detection("Unable to parse uevent, err: cannot parse libudev event: magic number mismatch"),
                detection("Unable to parse uevent, err: cannot parse libudev event: invalid env data"),
                detection("Unable to parse uevent, err: unknow kobject action (got: plugged)"),
                detection("Unable to parse uevent, err: Wrong uevent header"),
            }));
  EXPECT_FALSE(monitor_->Ended());
}

TEST_F(UeventNetlinkTest, MessagesLargerThanAPageArriveWhole) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Sizes just below, at and well past one page. Each property must arrive whole, with no error
  // logged.
  for (size_t size : {page - 200, page - 41, page, 3 * page + 17}) {
    std::string big(size, 'x');
    ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"BIG", big}})));
  }
  ASSERT_TRUE(WaitFor([&] { return received().size() == 4; }, 5000ms)) << received().size();
  auto got = received();
  EXPECT_EQ(got[0].Get("BIG").size(), page - 200);
  EXPECT_EQ(got[1].Get("BIG").size(), page - 41);
  EXPECT_EQ(got[2].Get("BIG").size(), page);
  EXPECT_EQ(got[3].Get("BIG").size(), 3 * page + 17);
  EXPECT_TRUE(log_.Lines().empty());
}

// Holding the handler stops the task, and 4000 messages of about 2 KB each then fill the socket's
// receive buffer. Once the handler is released, the listener meets the overflow, logs it once and
// ends.
TEST_F(UeventNetlinkTest, AnOverflowedSocketEndsTheListenerForGood) {
  {
    std::lock_guard lock(mutex_);
    holdHandler_ = true;
  }
  // The first event holds the task, so the listener waits on its hand-over
  // and the socket's receive buffer fills until the kernel drops messages.
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}})));
  ASSERT_TRUE(WaitFor([&] { return received().size() == 1; }, 5000ms));
  std::string filler(2000, 'f');
  for (int i = 0; i < 4000; ++i) injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"F", filler}}));
  {
    std::lock_guard lock(mutex_);
    holdHandler_ = false;
  }
  released_.notify_all();

  // Allows 20 s, since the listener first works through what was queued before the overflow.
  ASSERT_TRUE(WaitFor([&] { return monitor_->Ended(); }, 20000ms));
  ASSERT_TRUE(WaitFor([&] { return !log_.Messages().empty(); }, 5000ms));
  auto messages = log_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The kernel reports the lost messages at the next receive: the peek, or
  // the read when the flood came between the listener's peek and its read.
  EXPECT_TRUE(messages[0] == detection("Unable to check available uevent, err: No buffer space available") ||
              messages[0] == detection("Unable to read uevent, err: No buffer space available"))
      << messages[0];

  // Nothing is handled any more.
  size_t before = received().size();
  // A message sent after the end is never handled.
  ASSERT_TRUE(injector_.Send(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}})));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received().size(), before);
}

// Closing the monitor while it waits ends it without any error in the log.
TEST_F(UeventNetlinkTest, CloseStopsAWaitingListenerSilently) {
  monitor_->Close();
  ASSERT_TRUE(WaitFor([&] { return monitor_->Ended(); }, 2000ms));
  EXPECT_TRUE(log_.Lines().empty());
}

// A second Close on a closed connection still reports no failure.
TEST(UeventConn, ConnectsAndClosesTwice) {
  UeventConn conn;
  EXPECT_FALSE(conn.IsOpen());
  ASSERT_FALSE(conn.Connect(udevGroup).Failed());
  EXPECT_TRUE(conn.IsOpen());
  EXPECT_FALSE(conn.Close().Failed());
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_FALSE(conn.Close().Failed());
}

}  // namespace
}  // namespace agent
