// Device identity: the model table, the ID read with its wait and backup
// fallback, the topic names, the version text and the address walk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fileopen.h"
#include "gpio_common.h"
#include "judg.h"
#include "sim_board.h"
#include "test_support.h"

using namespace testsupport;

TEST(ModelTable, BucketsAndLookups) {
  // The expected buckets are for a table of ten. "0103" and "0401" both land in bucket 7, so the
  // table has to cope with a collision.
  const std::vector<std::pair<const char *, uint32_t>> buckets = {
      {"0101", 5}, {"0102", 6}, {"0103", 7}, {"0201", 9}, {"0202", 0}, {"0301", 3}, {"0401", 7}};
  for (auto &b : buckets) EXPECT_EQ(hash(b.first, 10), b.second) << b.first;

  HashTable *table = createHashTable(10);
  hash_insert_init(table);
  // The colliding keys "0103" and "0401" must still give 3 and 7, so a lookup has to compare keys
  // and not just buckets. -1 means unknown, and "0000", the model part of the all-zero ID, is
  // unknown too.
  const std::vector<std::pair<const char *, int>> values = {
      {"0101", 1}, {"0102", 2}, {"0103", 3}, {"0201", 4}, {"0202", 5},
      {"0301", 6}, {"0401", 7}, {"0000", -1}, {"0999", -1}, {"", -1}};
  for (auto &v : values) EXPECT_EQ(find(table, v.first), v.second) << v.first;
  freeHashTable(table);
}

// The four topic names of the ID, in their buffers.
void expect_topics(const std::string &id) {
  // All four buffers must carry the same ID; TOPIC3 is the ID without a prefix.
  EXPECT_EQ(std::string(TOPIC), "app2dev/" + id);
  EXPECT_EQ(std::string(TOPIC2), "dev2app/" + id);
  EXPECT_EQ(std::string(TOPIC3), id);
  EXPECT_EQ(std::string(TOPIC4), "ser2dev/" + id);
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated board outlives a single test, so its recorded events are cleared before tests
    // that expect none.
    sim::sim_reset();
    root.open_log();
  }
  TestRoot root;
};

TEST_F(IdentityTest, IdLineSetsModelAndTopicsWithOrWithoutLineFeed) {
  for (const char *content : {"AB0202CDEFGHIJ\n", "AB0202CDEFGHIJ"}) {
    write_file(root.file("Deviceld.txt"), content);
    ASSERT_EQ(Device_File_Init(), 0);
    // The model is the four digits after the first two characters: "AB0202CDEFGHIJ" gives "0202",
    // stored as the number 202, while the log keeps the leading zero.
    EXPECT_EQ(AppExit_pin_pwm.load(), 202);
    expect_topics("AB0202CDEFGHIJ");
  }
  const std::string log = root.log_text();
  EXPECT_NE(log.find("[INFO] 使用型号0202\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] 1:app2dev/AB0202CDEFGHIJ,2:dev2app/AB0202CDEFGHIJ,3:AB0202CDEFGHIJ\n"),
            std::string::npos);
}

TEST_F(IdentityTest, UnknownModelRunsUnderTheAllZeroId) {
  write_file(root.file("Deviceld.txt"), "AB0999CDEFGHIJ\n");
  // An unknown model is not a failure: the start goes on and returns 0.
  ASSERT_EQ(Device_File_Init(), 0);
  EXPECT_EQ(AppExit_pin_pwm.load(), 0);
  // With no model known, no pin may be touched.
  EXPECT_TRUE(sim::sim_events().empty());
  // The whole ID is replaced by fourteen zeros, not just its model part.
  expect_topics("00000000000000");
  EXPECT_NE(root.log_text().find("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名\n"),
            std::string::npos);
}

// A line end never reaches a topic, whatever the ID's length.
TEST_F(IdentityTest, LineEndsNeverReachATopic) {
  // In the last case thirteen characters and the carriage return make exactly fourteen bytes, the
  // length topics are cut to, so cutting alone would let the line end through.
  const struct {
    const char *content;
    const char *id;
  } cases[] = {
      {"AB0202CDEF\n", "AB0202CDEF"},
      {"AB0202CDEF\r\n", "AB0202CDEF"},
      {"AB0202CDEFGHIJ\r\n", "AB0202CDEFGHIJ"},
      {"AB0202CDEFGHI\r", "AB0202CDEFGHI"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.content)));
    write_file(root.file("Deviceld.txt"), c.content);
    ASSERT_EQ(Device_File_Init(), 0);
    EXPECT_EQ(AppExit_pin_pwm.load(), 202);
    // The last ID is one character shorter than the one before it, so a "J" left over in a buffer
    // would show here.
    expect_topics(c.id);
  }
}

// An ID file whose line cannot stand in a topic brings the board up as an
// unknown model does: no model, the all-zero ID, renamable remotely.
TEST_F(IdentityTest, IdThatCannotStandInATopicRunsUnderTheAllZeroId) {
  // Many of these begin with the known model 0202, so the ID has to be judged before its model is
  // used. A carriage return inside the line is refused, whereas one at its end is dropped.
  for (const char *content : {"AB0202+DEFGHIJ\n", "AB0202#\n", "AB0202/DEF\n", "AB02\x01\n", "AB0202CD\rEF\n",
                              "\n", "\r\n", "AB0202\xff\n", "AB0202\xc2\x85\n",
                              // Valid as a whole, but the 14 bytes the topics take end inside "é".
                              "AB0202CDEFGHI\xc3\xa9\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(content)));
    // SetUp runs once per test and not per round, so the board, the model and the flag are cleared
    // here. Otherwise the checks below could see what an earlier round left.
    sim::sim_reset();
    AppExit_pin_pwm.store(0);
    device_name_exists = false;
    write_file(root.file("Deviceld.txt"), content);
    ASSERT_EQ(Device_File_Init(), 0);
    EXPECT_EQ(AppExit_pin_pwm.load(), 0);
    EXPECT_TRUE(sim::sim_events().empty());
    expect_topics("00000000000000");
  }
  EXPECT_NE(root.log_text().find("[WARN] 设备ID不能用作MQTT主题,使用全零ID\n"), std::string::npos);
}

TEST_F(IdentityTest, LongIdIsCutAlikeInEveryTopic) {
  // Only the first fourteen bytes are used: "AB0101CDEFGHIJ". The model digits lie within them, so
  // the model is still found.
  write_file(root.file("Deviceld.txt"), "AB0101CDEFGHIJKLMNOPQRSTUVWXYZ0123\n");
  ASSERT_EQ(Device_File_Init(), 0);
  EXPECT_EQ(AppExit_pin_pwm.load(), 101);
  expect_topics("AB0101CDEFGHIJ");
}

TEST_F(IdentityTest, ShortIdDoesNotReadPastItsEnd) {
  // Three bytes hold just one of the four model digits. The ID is then treated like an unknown
  // model.
  write_file(root.file("Deviceld.txt"), "AB0");
  ASSERT_EQ(Device_File_Init(), 0);
  EXPECT_EQ(AppExit_pin_pwm.load(), 0);
  EXPECT_STREQ(TOPIC3, "00000000000000");
}

TEST_F(IdentityTest, BackupServesAtOnceWhenTheIdFileIsMissingOrEmpty) {
  mkdir(root.file("deviceback").c_str(), 0755);
  write_file(root.file("deviceback/Deviceld.txt.202401010000"), "XY0101BACKUP01\n");
  // The older backup differs in both ID and model, so a wrong choice would show in TOPIC3 and in
  // the number 202.
  write_file(root.file("deviceback/Deviceld.txt.202312312359"), "XY0202OLDER001\n");
  // The order matters: the first round runs with no ID file, the second creates an empty one.
  for (bool empty_file : {false, true}) {
    if (empty_file) write_file(root.file("Deviceld.txt"), "");
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Device_File_Init(), 0);
    // The wait for an ID file goes in steps of one second, so 900 ms leaves no room for even one
    // step.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_STREQ(TOPIC3, "XY0101BACKUP01");
    EXPECT_EQ(AppExit_pin_pwm.load(), 101);
  }
}

TEST_F(IdentityTest, WaitsForTheIdFileAndLogsEverySecond) {
  // The writer thread sets this and the test reads it only after join(), which orders the two
  // accesses without a lock.
  std::chrono::steady_clock::time_point written;
  std::thread writer([this, &written] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    write_file(root.file("Deviceld.txt"), "AB0103CDEFGHIJ\n");
    written = std::chrono::steady_clock::now();
  });
  auto started = std::chrono::steady_clock::now();
  // There is no backup in this test, so the call blocks until the writer has made the file. The
  // line comes back with its line feed.
  const char *line = device_inspect();
  // Taken before the join, so that time spent waiting for the thread is not counted.
  const auto found = std::chrono::steady_clock::now();
  writer.join();
  EXPECT_STREQ(line, "AB0103CDEFGHIJ\n");
  EXPECT_GE(found - started, std::chrono::milliseconds(2000));
  // Looked for once a second: found within a second of its writing (and
  // some room for a loaded machine).
  EXPECT_LT(found - written, std::chrono::milliseconds(1500));
  const std::string log = root.log_text();
  const std::string waiting = "[DEBUG] 文件 " + root.file("Deviceld.txt") + " 打开失败，等待中...\n";
  size_t count = 0;
  // Starting again at at + 1 steps past the current hit; without it the loop would find the same
  // one forever.
  for (size_t at = log.find(waiting); at != std::string::npos; at = log.find(waiting, at + 1)) count++;
  // The looks at about 0 and 1 second must fail. The one at about 2 seconds can fall just before
  // or just after the write, hence two or three messages.
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 3u);
}

TEST_F(IdentityTest, VersionFileIsReadAnewWithItsLineFeed) {
  EXPECT_EQ(program_version(), nullptr);
  write_file(root.file("version.conf"), "");
  // A missing and an empty file both give null and differ only in the log line.
  EXPECT_EQ(program_version(), nullptr);
  write_file(root.file("version.conf"), "1.0.3\nsecond line\n");
  ASSERT_NE(program_version(), nullptr);
  // Just the first line is returned, and the new content is seen although earlier calls found
  // nothing.
  EXPECT_STREQ(program_version(), "1.0.3\n");
  const std::string log = root.log_text();
  EXPECT_NE(log.find("[DEBUG] 版本文件无\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] 文件为空，等待中...\n"), std::string::npos);
}

namespace {

// One node of a list like the one getifaddrs returns. entry points into the object's own addr, so
// a copy would still refer to the original; the nodes are linked in place and must outlive the
// scan.
struct FakeInterface {
  ifaddrs entry{};
  sockaddr_in addr{};
  explicit FakeInterface(const char *dotted, int family = AF_INET) {
    addr.sin_family = static_cast<sa_family_t>(family);
    inet_pton(AF_INET, dotted, &addr.sin_addr);
    entry.ifa_addr = reinterpret_cast<sockaddr *>(&addr);
  }
};

}  // namespace

TEST(IpAddress, LastIpv4EntryWinsWhateverTheInterface) {
  FakeInterface lo("127.0.0.1"), wlan("192.168.1.20"), v6("10.0.0.9", AF_INET6);
  FakeInterface no_addr("0.0.0.0");
  // getifaddrs can list an interface without an address, so the scan has to check for null before
  // it reads the family.
  no_addr.entry.ifa_addr = nullptr;

  // The order is loopback, wlan, v6, no address. The last IPv4 entry is wlan, although two more
  // nodes follow it.
  lo.entry.ifa_next = &wlan.entry;
  wlan.entry.ifa_next = &v6.entry;
  v6.entry.ifa_next = &no_addr.entry;
  ipaddr_scan(&lo.entry);
  EXPECT_STREQ(ip_address, "192.168.1.20");

  wlan.entry.ifa_next = &lo.entry;
  // Now wlan comes before loopback. The old link from lo to wlan has to be cut, or the list would
  // be a ring and the scan would never end.
  lo.entry.ifa_next = nullptr;
  ipaddr_scan(&wlan.entry);
  EXPECT_STREQ(ip_address, "127.0.0.1");

  v6.entry.ifa_next = nullptr;
  ipaddr_scan(&v6.entry);  // no IPv4 at all: the old text stays
  EXPECT_STREQ(ip_address, "127.0.0.1");

  EXPECT_EQ(ipaddr(), 0);  // this machine has at least loopback
  EXPECT_GT(std::strlen(ip_address), 0u);
}
