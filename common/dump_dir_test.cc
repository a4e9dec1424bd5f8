// The transaction dump directory: files appear owner-only with safe names, nothing is
// overwritten, and paths that are not plain directories are refused.
#include "common/dump_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace common {
namespace {

namespace fs = std::filesystem;

class DumpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dump-dir-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DumpDirTest, WritesOwnerOnlyFilesWithSafeNames) {
  auto dir = DumpDir::Open((root_ / "new").string());  // made when missing
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::all, fs::perms::owner_all);

  // An ID with a slash, dots and a NUL names the file by its hex only.
  const std::string id("../\0x/", 6);
  auto first = (*dir)->Write(id, "posted", "abc");
  auto second = (*dir)->Write(id, "posted", "def");
  auto none = (*dir)->Write("", "refused", "");
  ASSERT_TRUE(first && second && none);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("^[0-9]+-0-2e2e2f00782f-posted\\.pb$")))
      << *first;
  EXPECT_TRUE(std::regex_match(*none, std::regex("^[0-9]+-2-noid-refused\\.pb$"))) << *none;
  struct stat st{};
  ASSERT_EQ(stat((root_ / "new" / *first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ostringstream text;
  text << std::ifstream(root_ / "new" / *second).rdbuf();
  EXPECT_EQ(text.str(), "def");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "new"), fs::directory_iterator()), 3);

  // A long ID is cut to 32 bytes; an outcome is one lower-case word.
  auto long_id = (*dir)->Write(std::string(40, '\x01'), "posted", "x");
  ASSERT_TRUE(long_id.has_value());
  std::string hex32;
  for (int i = 0; i < 32; ++i) hex32 += "01";
  EXPECT_NE(long_id->find("-" + hex32 + "-posted.pb"), std::string::npos) << *long_id;
  for (const char* bad : {"", "Posted", "a/b", "../x"}) {
    EXPECT_FALSE((*dir)->Write("id", bad, "x").has_value()) << bad;
  }
}

TEST_F(DumpDirTest, RefusesWhatIsNotAPlainDirectory) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  for (const fs::path& p : {root_ / "file", root_ / "link", root_ / "missing" / "deeper"}) {
    auto dir = DumpDir::Open(p.string());
    ASSERT_FALSE(dir.has_value()) << p;
    EXPECT_NE(dir.error().text().find(p.string()), std::string::npos);
  }
  EXPECT_FALSE(DumpDir::Open("").has_value());
}

}  // namespace
}  // namespace common
