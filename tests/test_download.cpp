// ctest-labels: threads unit
// The file download against a real HTTP server: a fresh file from the body,
// the skip when the target exists, error statuses and redirects, failures
// that write nothing, and names that would lead out of the folder.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "download.h"
#include "http_server.h"
#include "idchange.h"
#include "test_support.h"

using namespace testsupport;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Each test gets its own fixture object, so server.requests() holds just the requests of the
// running test and the exact counts below hold.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from environment variables like these; one set in the developer's
    // shell could draw the requests away from the test server.
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      root.env().unset(v);
    root.open_log();
    // Two levels deep on purpose of the tests below: a plain file at media blocks the folder, and
    // ../escape or ../../escape would still land inside the root, where they can be looked for.
    folder = root.file("media/clips");
  }

  // Returns download_file's own result, which is 0 for failed transfers too, so a test that cares
  // must look at err or at the target file. gtest allows one stderr capture at a time: don't call
  // this while another is active.
  int download(const std::string &url, const std::string &name, std::string *err = nullptr) {
    CaptureStderr();
    const int rc = download_file(url.c_str(), folder.c_str(), name.c_str());
    const std::string text = GetCapturedStderr();
    if (err) *err = text;
    return rc;
  }

  HttpServer server;
  TestRoot root;
  std::string folder;
};

TEST_F(DownloadTest, FreshFileIsTheBodyByteForByte) {
  // The length is given because a plain char pointer would end at the zero after ID3. 13 is the 12
  // characters written plus the literal's closing zero, so the body has a zero byte inside and one
  // at its end.
  const std::string body("ID3\0\x01\xff\xfe tail", 13);
  HttpAnswer a = HttpAnswer::json(body);
  a.content_type = "audio/mpeg";
  server.answer("/clips/a.mp3", a);
  std::string err;
  EXPECT_EQ(download(server.url("/clips/a.mp3"), "a.mp3", &err), 0);
  EXPECT_EQ(err, "");
  const std::string target = folder + "/a.mp3";
  EXPECT_EQ(read_file(target), body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // libcurl sends no User-Agent unless told to, so download_file has to set it. Comparing the
  // whole vector also shows that it was sent once.
  EXPECT_EQ(requests[0].header("User-Agent"), std::vector<std::string>{"libcurl-agent/1.0"});
  EXPECT_NE(root.log_text().find("[DEBUG] 文件已下载到: " + target + "\n\n"), std::string::npos);
}

TEST_F(DownloadTest, AnythingAlreadyThereIsLeftAndSkipped) {
  server.answer("/a.mp3", HttpAnswer::json("new"));
  ASSERT_EQ(create_directory_if_not_exists(folder.c_str()), 0);
  // The empty content matters: a file of zero bytes counts as present and is not filled.
  for (const std::string content : {"", "old bytes"}) {
    SCOPED_TRACE(content);
    write_file(folder + "/a.mp3", content);
    EXPECT_EQ(download(server.url("/a.mp3"), "a.mp3"), 0);
    EXPECT_EQ(read_file(folder + "/a.mp3"), content);
  }
  ASSERT_EQ(mkdir((folder + "/dir.mp3").c_str(), 0755), 0);
  EXPECT_EQ(download(server.url("/a.mp3"), "dir.mp3"), 0);
  // The existence check comes before the transfer, so a skip costs no request.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(root.log_text().find("[WARN] 文件已存在: " + folder + "/a.mp3\n跳过下载.\n\n"), std::string::npos);
  EXPECT_NE(root.log_text().find("[WARN] 文件已存在: " + folder + "/dir.mp3\n跳过下载.\n\n"), std::string::npos);
}

// The HTTP status does not reach the caller: a 404 still returns 0 and leaves its page under the
// target name.
TEST_F(DownloadTest, ErrorStatusBodiesAreWrittenLikeAnyOther) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string name = "e" + std::to_string(status);
    server.answer("/" + name, HttpAnswer::json("status page " + std::to_string(status), status));
    EXPECT_EQ(download(server.url("/" + name), name), 0);
    EXPECT_EQ(read_file(folder + "/" + name), "status page " + std::to_string(status));
  }
}

TEST_F(DownloadTest, RedirectionsAreFollowedToTheFinalBody) {
  server.answer("/final", HttpAnswer::json("final body"));
  server.answer("/hop", HttpAnswer::redirect("/final", 307));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string name = "r" + std::to_string(status);
    // 302 takes the longer way, an absolute URL to /hop and from there a 307 to /final; the others
    // go straight to /final by a relative location.
    server.answer("/" + name, HttpAnswer::redirect(status == 302 ? server.url("/hop") : "/final", status));
    EXPECT_EQ(download(server.url("/" + name), name), 0);
    EXPECT_EQ(read_file(folder + "/" + name), "final body");
  }
  std::vector<std::string> paths;
  for (auto &r : server.requests()) paths.push_back(r.path);
  // Two requests for each status and one more for the hop of 302: 5 * 2 + 1 = 11.
  EXPECT_EQ(paths, (std::vector<std::string>{"/r301", "/final", "/r302", "/hop", "/final", "/r303", "/final",
                                             "/r307", "/final", "/r308", "/final"}));
}

TEST_F(DownloadTest, FolderThatCannotBeCreatedIs1) {
  write_file(root.file("media"), "a plain file where the folder should be");
  server.answer("/a", HttpAnswer::json("x"));
  // 1 is the only non-zero result expected in these tests; it comes before any request is made.
  EXPECT_EQ(download(server.url("/a"), "a"), 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, FailedTransferWritesNothingAndALaterCallTriesAgain) {
  struct Case {
    const char *name;
    std::string url;
    CURLcode code;
  };
  server.answer("/cut", HttpAnswer::cut("only the first part"));
  const std::vector<Case> cases = {
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x", CURLE_COULDNT_CONNECT},
      {"closed before the end", server.url("/cut"), CURLE_PARTIAL_FILE},
  };
  // Both cases share the name x.bin, so a partial file left by one would turn the next download
  // into a skip.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(download(c.url, "x.bin", &err), 0);
    EXPECT_EQ(err, std::string("curl_easy_perform() 失败: ") + curl_easy_strerror(c.code) + "\n");
    EXPECT_FALSE(path_exists(folder + "/x.bin"));
  }
  server.answer("/x", HttpAnswer::json("now"));
  EXPECT_EQ(download(server.url("/x"), "x.bin"), 0);
  EXPECT_EQ(read_file(folder + "/x.bin"), "now");
}

TEST_F(DownloadTest, TargetThatCannotBeOpenedIsReported) {
  // Linux file systems commonly stop at 255 bytes, so the folder can be created but the open
  // fails.
  const std::string name(300, 'n');  // longer than a file name may be
  server.answer("/a", HttpAnswer::json("x"));
  std::string err;
  EXPECT_EQ(download(server.url("/a"), name, &err), 0);
  EXPECT_EQ(err, "无法打开文件 " + folder + "/" + name + " 进行写入\n");
}

TEST_F(DownloadTest, NamesLeadingOutOfTheFolderAreRefused) {
  server.answer("/evil", HttpAnswer::json("payload"));
  // Seen from media/clips, ../escape and sub/../../escape lead to media/escape, and ../../escape
  // to the root itself.
  for (const std::string name : {"../escape", "../../escape", "sub/../../escape", "/tmp/escape", ".", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(download(server.url("/evil"), name), 0);
  }
  // The name is checked before the transfer, so a refusal shows as a missing request and a log
  // line, not in the result.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(path_exists(root.file("media/escape")));
  EXPECT_FALSE(path_exists(root.file("escape")));
  EXPECT_NE(root.log_text().find("[WARN] 文件名无效: ../escape"), std::string::npos);
}

}  // namespace
