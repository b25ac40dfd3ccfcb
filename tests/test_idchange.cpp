// The ID change: backup, new ID file, reboot through the fake tools, the
// newest-backup search and the folder and file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "idchange.h"
#include "seams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The expected times go through mktime as local time, so they follow the machine's time zone
// instead of being fixed epoch numbers.
time_t local_time(int year, int mon, int day, int hour, int min) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // tm counts years from 1900 and months from 0, so 2024 and 5 are stored as 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = 0;
  return mktime(&tm);
}

class IdChangeTest : public ::testing::Test {
 protected:
  // The log has to be open before a test body runs, because many tests search root.log_text() for
  // the message of the path they took.
  void SetUp() override { root.open_log(); }
  std::string id_file() const { return root.file("Deviceld.txt"); }
  TestRoot root;
};

}  // namespace

TEST(BackupNames, TimeStampOfTheTextAfterTheLastDot) {
  EXPECT_EQ(extract_timestamp("Deviceld.txt.202405011230"), local_time(2024, 5, 1, 12, 30));
  EXPECT_EQ(extract_timestamp("Deviceld.txt.202401010000"), local_time(2024, 1, 1, 0, 0));
  // These fail in different ways: letters where digits belong, no dot at all, nothing after the
  // last dot, and too few digits. Zero is the answer for a name without a time.
  for (const char *bad : {"Deviceld.txt.abcdef", "Deviceldtxt", "Deviceld.txt.", "x.20241"})
    EXPECT_EQ(extract_timestamp(bad), 0) << bad;
}

TEST_F(IdChangeTest, ChangeMovesTheOldFileWritesTheNewIdAndReboots) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  // The date text becomes the backup's suffix unchanged. ASSERT stops here on failure, since the
  // checks below depend on the move having happened.
  ASSERT_EQ(device_changename_back("202405011230", "AB0202NEWNEW02"), 0);
  EXPECT_EQ(read_file(root.file("deviceback/Deviceld.txt.202405011230")), "AB0101OLDOLD01\n");
  // The new ID is written without a line feed, while the moved file keeps the one it had.
  EXPECT_EQ(read_file(id_file()), "AB0202NEWNEW02");
  auto sudo = root.fake_calls("sudo");
  // One call under sudo and one under reboot show that the restart is asked for exactly once.
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0].argv, std::vector<std::string>({"reboot"}));
  EXPECT_EQ(root.fake_calls("reboot").size(), 1u);

  // The backup just made is what a later start falls back to.
  const char *backup = read_device_back_fail();
  ASSERT_NE(backup, nullptr);
  EXPECT_STREQ(backup, "AB0101OLDOLD01\n");
}

TEST_F(IdChangeTest, NoIdFileMeansNothingHappens) {
  // A missing ID file counts as nothing to do, so the result is 0 and not -1, and the new ID is
  // not written either.
  EXPECT_EQ(device_changename_back("202405011230", "AB0202NEWNEW02"), 0);
  EXPECT_FALSE(path_exists(id_file()));
  EXPECT_FALSE(path_exists(root.file("deviceback")));
  EXPECT_TRUE(root.fake_calls().empty());
  EXPECT_NE(root.log_text().find("[WARN] 设备文件不存在: " + id_file()), std::string::npos);
}

TEST_F(IdChangeTest, DateWithSlashIsRefusedAndTouchesNothing) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  // The date ends up in a file name, so a slash could lead the backup out of its folder. The file
  // must survive each refusal, which lets the three dates share it.
  for (const char *date : {"../../etc/x", "2024/05", "/abs"}) {
    EXPECT_EQ(device_changename_back(date, "AB0202NEWNEW02"), -1) << date;
    EXPECT_EQ(read_file(id_file()), "AB0101OLDOLD01\n");
  }
  struct stat st;
  // The backup folder is there even after a refusal. This has to be asserted first, because
  // find_latest_file also returns null for a missing folder and the next check would then prove
  // nothing.
  ASSERT_EQ(stat(root.file("deviceback").c_str(), &st), 0);
  EXPECT_EQ(find_latest_file(root.file("deviceback").c_str()), nullptr);
  EXPECT_TRUE(root.fake_calls().empty());
  EXPECT_NE(root.log_text().find("[WARN] 设备文件备份失败"), std::string::npos);
}

TEST_F(IdChangeTest, BackupFolderBlockedByAFileLeavesTheIdFile) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  // A plain file under the folder's name makes creating the folder impossible even for root, which
  // a permission change would not.
  write_file(root.file("deviceback"), "a file in the way");
  EXPECT_EQ(device_changename_back("202405011230", "AB0202NEWNEW02"), -1);
  EXPECT_EQ(read_file(id_file()), "AB0101OLDOLD01\n");
  EXPECT_EQ(read_file(root.file("deviceback")), "a file in the way");
  EXPECT_TRUE(root.fake_calls().empty());
  EXPECT_NE(root.log_text().find("[WARN] 设备文件备份失败"), std::string::npos);
}

TEST_F(IdChangeTest, NewestBackupIgnoresFoldersAndUnparsableNames) {
  const std::string folder = root.file("deviceback");
  mkdir(folder.c_str(), 0755);
  EXPECT_EQ(device_changename_back_fail(), nullptr);
  // With the year 2099 this name would beat every other backup if folders were counted. It stays
  // in place for the rest of the test.
  mkdir((folder + "/Deviceld.txt.209901010000").c_str(), 0755);  // a folder, never chosen
  // Twelve letters, as long as a real time stamp, so the length alone cannot rule the name out.
  write_file(folder + "/Deviceld.txt.abcdefghijkl", "letters\n");
  EXPECT_EQ(find_latest_file(folder.c_str()), nullptr);
  EXPECT_NE(root.log_text().find("[WARN] 未找到任何备份文件"), std::string::npos);

  // The two times are one minute apart across a year's end. The older one has the larger month,
  // day, hour and minute, so only a comparison that puts the year first picks 202401010000.
  write_file(folder + "/Deviceld.txt.202312312359", "older\n");
  write_file(folder + "/Deviceld.txt.202401010000", "newest\n");
  char *name = find_latest_file(folder.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Deviceld.txt.202401010000");
  // The result is heap memory owned by the caller. It is the bare file name, while
  // device_changename_back_fail below returns the full path, also to be freed.
  std::free(name);
  char *path = device_changename_back_fail();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), folder + "/Deviceld.txt.202401010000");
  std::free(path);

  write_file(folder + "/Deviceld.txt.202501010000", "");  // newest but empty
  // The empty 2025 file is still the newest, and its failed read ends the search: there is no
  // second try with the 2024 backup.
  EXPECT_EQ(read_device_back_fail(), nullptr);
  EXPECT_NE(root.log_text().find("[DEBUG] 读取备份文件失败"), std::string::npos);
  EXPECT_EQ(find_latest_file(root.file("missing").c_str()), nullptr);
}

namespace {
// Fails the way rename does between two file systems, so the copying path can be tested inside one
// folder tree.
int rename_cross_device(const char *, const char *) {
  errno = EXDEV;
  return -1;
}
// An error that copying must not be used to get around: the move has to be given up.
int rename_denied(const char *, const char *) {
  errno = EACCES;
  return -1;
}
// The hook sits in the shared seams object, so it is tied to a scope. The destructor clears it
// even when a failed ASSERT leaves the test early.
struct RenameSeam {
  explicit RenameSeam(int (*fn)(const char *, const char *)) { seams.rename = fn; }
  // This sets null rather than restoring an earlier hook, so two of these must not be nested.
  ~RenameSeam() { seams.rename = nullptr; }
};
}  // namespace

TEST_F(IdChangeTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  RenameSeam seam(rename_cross_device);
  ASSERT_EQ(device_changename_back("202405011230", "AB0202NEWNEW02"), 0);
  EXPECT_EQ(read_file(root.file("deviceback/Deviceld.txt.202405011230")), "AB0101OLDOLD01\n");
  EXPECT_EQ(read_file(id_file()), "AB0202NEWNEW02");
  EXPECT_NE(root.log_text().find("[DEBUG] 跨文件系统移动成功: " + root.file("deviceback/Deviceld.txt.202405011230")),
            std::string::npos);
}

TEST_F(IdChangeTest, OtherRenameFailureKeepsTheIdFileAndDoesNotReboot) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  RenameSeam seam(rename_denied);
  EXPECT_EQ(device_changename_back("202405011230", "AB0202NEWNEW02"), -1);
  EXPECT_EQ(read_file(id_file()), "AB0101OLDOLD01\n");
  EXPECT_TRUE(root.fake_calls().empty());
  const std::string log = root.log_text();
  // "Permission denied" is the system's text for EACCES, which shows that the errno set by the
  // hook reaches the log.
  EXPECT_NE(log.find("[WARN] 移动文件失败: Permission denied"), std::string::npos);
  EXPECT_NE(log.find("[WARN] 设备文件备份失败"), std::string::npos);
}

TEST_F(IdChangeTest, CopyFileKeepsEveryByte) {
  std::string data;
  // Since 7 is odd, i * 7 runs through all 256 byte values in each stretch of 256 bytes, with a
  // NUL at 0, 256, 512 and so on.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7));  // crosses block bounds, holds NULs
  write_file(root.file("src.bin"), data);
  EXPECT_EQ(copy_file(root.file("src.bin").c_str(), root.file("dst.bin").c_str()), 0);
  EXPECT_EQ(read_file(root.file("dst.bin")), data);
  EXPECT_EQ(copy_file(root.file("none").c_str(), root.file("dst2.bin").c_str()), -1);
  // The target's parent folders do not exist, and copy_file is expected to fail rather than create
  // them.
  EXPECT_EQ(copy_file(root.file("src.bin").c_str(), root.file("no/such/dir/x").c_str()), -1);
}

TEST_F(IdChangeTest, CreateDirectoryPathAcceptsExistingAndRefusesTooLong) {
  const std::string nested = root.file("x/y/z");
  EXPECT_EQ(create_directory_if_not_exists(nested.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The same path again, now existing and with a slash at its end, still counts as success.
  EXPECT_EQ(create_directory_if_not_exists((nested + "/").c_str()), 0);
  EXPECT_EQ(create_directory_if_not_exists(std::string(1023, 'a').c_str()), -1);
  // file_exists answers 1 for a folder as well as for a file.
  EXPECT_EQ(file_exists(nested.c_str()), 1);
  EXPECT_EQ(file_exists(root.file("nothing").c_str()), 0);
}

// An ID the board could neither subscribe nor publish under is refused:
// a warning, the ID file as it was, no backup, no reboot.
TEST_F(IdChangeTest, IdThatCannotStandInATopicIsRefusedAndTouchesNothing) {
  write_file(id_file(), "AB0101OLDOLD01\n");
  // In MQTT, + and # are wildcards and / separates topic levels. The others are an empty ID and
  // control characters, including a line feed at the end, which an ID file may have but a new ID
  // may not.
  for (const char *id : {"", "AB0101+LDOLD01", "AB0101#", "AB01/1OLDOLD01", "AB0101OLDOLD01\n", "AB0101\rOLD",
                         "AB0101\tOLDOLD", "AB0101\x7fOLD", "\x01",
                         // Not UTF-8 (a stray byte, a cut character, a surrogate) or a C1
                         // control: the broker client refuses such a topic.
                         "AB0101\xffOLD", "AB0101OLD\xc3", "AB0101\xed\xa0\x80", "AB0101\xc2\x85OLD"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(id)));
    EXPECT_EQ(device_changename_back("202405011230", id), -1);
    EXPECT_EQ(read_file(id_file()), "AB0101OLDOLD01\n");
  }
  // Unlike a refused date, a refused ID leaves no backup folder behind, so the ID has to be
  // checked before the folder is made.
  EXPECT_FALSE(path_exists(root.file("deviceback")));
  EXPECT_TRUE(root.fake_calls().empty());
  EXPECT_NE(root.log_text().find("[WARN] 新设备ID不能用作MQTT主题,未更改"), std::string::npos);
  // An ordinary ID, spaces and all, still goes through.
  EXPECT_EQ(device_changename_back("202405011230", "AB0202 NEW-ID"), 0);
  EXPECT_EQ(read_file(id_file()), "AB0202 NEW-ID");
  // So does one with characters beyond ASCII.
  EXPECT_EQ(device_changename_back("202405011231", "AB0202车库-é"), 0);
  // The date above is one minute later, 1231 after 1230, so this change's backup does not take the
  // name of the previous one.
  EXPECT_EQ(read_file(id_file()), "AB0202车库-é");
}
