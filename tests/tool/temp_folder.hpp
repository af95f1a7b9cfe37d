// A test fixture with a fresh temporary folder, removed after each test.
#ifndef KELTO_TESTS_TOOL_TEMP_FOLDER_HPP
#define KELTO_TESTS_TOOL_TEMP_FOLDER_HPP

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kelto::test {

class TempFolderTest : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The names in `folder` (default: the temporary folder), sorted.
  std::vector<std::string> entries(const std::string& folder = {}) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             folder.empty() ? dir_ : std::filesystem::path(folder))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
};

} // namespace kelto::test

#endif
