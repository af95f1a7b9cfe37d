// Output files appear whole or not at all, inputs are never written over,
// and the program finds its own folder (natively and under an emulator).
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp"
#include "tool/formats/pfm.hpp"
#include "tool/output.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

class ToolOutput : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelto-output-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  // Whether this folder's file system has files without a name (O_TMPFILE);
  // where it has none the writer takes named temporaries, which a SIGKILL
  // can leave behind.
  bool unnamedFiles() const {
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    return true;
  }

  fs::path dir_;
};

// Both ways of writing: without a name until the file is whole (O_TMPFILE,
// where the file system has it) and through a named temporary file (where
// it does not).
class ToolOutputBothWays : public ToolOutput, public testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    ToolOutput::SetUp();
    OutputFile::setUnnamedTemporaries(GetParam());
  }
  void TearDown() override {
    OutputFile::setUnnamedTemporaries(true);
    ToolOutput::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Unnamed, ToolOutputBothWays, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& way) {
                           return way.param ? "Unnamed" : "Named";
                         });

TEST_P(ToolOutputBothWays, CommitWritesTheWholeFile) {
  const std::string out = path("out.pam");
  {
    OutputFile file(out);
    if (GetParam()) {
      // The partial file has no name at all.
      EXPECT_EQ(file.temporaryPath(), "");
      EXPECT_EQ(entries(), 0u);
    } else {
      EXPECT_TRUE(fs::exists(file.temporaryPath()));
      EXPECT_EQ(fs::path(file.temporaryPath()).parent_path(), dir_);
    }
    EXPECT_FALSE(fs::exists(out));
    file.write("abc", 3);
    file.write("", 0);
    file.write("def", 3);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(entries(), GetParam() ? 0u : 1u);
    file.commit();
  }
  EXPECT_EQ(contents(out), "abcdef");
  EXPECT_EQ(entries(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_P(ToolOutputBothWays, WithoutCommitNothingIsLeft) {
  const std::string out = path("out.pam");
  {
    OutputFile file(out);
    file.write("partial", 7);
  }
  EXPECT_EQ(entries(), 0u);

  put(out, "before");
  try {
    OutputFile file(out);
    file.write("half", 4);
    throw ToolError("failed half way");
  } catch (const ToolError&) {
  }
  EXPECT_EQ(contents(out), "before");
  EXPECT_EQ(entries(), 1u);
}

TEST_P(ToolOutputBothWays, CommitReplacesAnOldFileAndALinkItself) {
  const std::string out = path("out.pam");
  put(out, "old contents");
  {
    OutputFile file(out);
    file.write("new", 3);
    file.commit();
  }
  EXPECT_EQ(contents(out), "new");
  // An output that is a symbolic link: the link is replaced by the new file,
  // and the file it pointed to is left as it was.
  put(path("target.pam"), "target");
  fs::create_symlink(path("target.pam"), path("link.pam"));
  {
    OutputFile file(path("link.pam"));
    file.write("through", 7);
    file.commit();
  }
  EXPECT_FALSE(fs::is_symlink(path("link.pam")));
  EXPECT_EQ(contents(path("link.pam")), "through");
  EXPECT_EQ(contents(path("target.pam")), "target");
}

// A replaced output keeps the old file's permissions and group, whatever
// the umask; a new one (and one that replaces a link) gets the umask's.
TEST_P(ToolOutputBothWays, AReplacedFileKeepsItsPermissions) {
  const mode_t mask = ::umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } const restore{mask};
  const auto modeOf = [](const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
  };
  const auto rewrite = [](const std::string& file) {
    OutputFile out(file);
    out.write("new", 3);
    out.commit();
  };
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0755}, mode_t{0}}) {
    const std::string out = path("kept.pam");
    put(out, "old");
    ASSERT_EQ(::chmod(out.c_str(), mode), 0);
    rewrite(out);
    EXPECT_EQ(contents(out), "new");
    EXPECT_EQ(modeOf(out), mode) << std::oct << mode;
    fs::remove(out);
  }
  // The group is kept where this user may give it (any group for root, the
  // user's own groups otherwise).
  const std::string grouped = path("grouped.pam");
  put(grouped, "old");
  const gid_t other = ::getuid() == 0 ? 12345 : ::getegid();
  ASSERT_EQ(::chown(grouped.c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(::chmod(grouped.c_str(), 0640), 0);
  rewrite(grouped);
  struct stat info {};
  ASSERT_EQ(::stat(grouped.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, other);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const std::string fresh = path("fresh.pam");
  rewrite(fresh);
  EXPECT_EQ(modeOf(fresh), 0644u);
  put(path("target.pam"), "target");
  ASSERT_EQ(::chmod(path("target.pam").c_str(), 0600), 0);
  fs::create_symlink(path("target.pam"), path("link.pam"));
  rewrite(path("link.pam"));
  EXPECT_EQ(modeOf(path("link.pam")), 0644u);
  EXPECT_EQ(modeOf(path("target.pam")), 0600u);
}

TEST_P(ToolOutputBothWays, StopSignalRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      OutputFile file(path("out.pam"));
      file.write("partial", 7);
      ::raise(sig);
      ::_exit(0); // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_P(ToolOutputBothWays, WithoutReplaceAnExistingFileIsKept) {
  // --no-clobber: the check and the naming are one step at commit().
  const std::string out = path("out.pam");
  {
    OutputFile file(out, "--no-clobber");
    file.write("new", 3);
    file.commit();
  }
  EXPECT_EQ(contents(out), "new");
  {
    OutputFile file(out, "--no-clobber");
    file.write("newer", 5);
    try {
      file.commit();
      ADD_FAILURE() << "replaced";
    } catch (const ToolError& e) {
      EXPECT_EQ(std::string(e.what()),
                "will not write " + quote(out) + ": it exists, and --no-clobber keeps it.");
    }
  }
  EXPECT_EQ(contents(out), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_P(ToolOutputBothWays, AnInputsOutputsArePlacedTogetherOrNotAtAll) {
  // The second name is taken by another program after the checks: the first
  // output, placed under a name that was free, goes again (it used to stay,
  // a result without its comparison); one that replaced a file stays, the
  // old one being gone.
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "the first replaces a file" : "both new");
    const std::string first = path("result.pam"), second = path("compare.png");
    if (replacing) {
      put(first, "older");
    }
    std::atomic<size_t> finished{0};
    {
      OutputFile a(first, replacing ? nullptr : "--no-clobber"), b(second, "--no-clobber");
      a.write("new", 3);
      b.write("new", 3);
      put(second, "theirs");
      try {
        OutputFile::commitTogether({&a, &b}, &finished);
        ADD_FAILURE() << "placed";
      } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "will not write " + quote(second) + ": it exists, and --no-clobber keeps it.");
      }
    } // the temporary files gone
    EXPECT_EQ(finished.load(), 0u);
    EXPECT_EQ(contents(second), "theirs");
    EXPECT_EQ(fs::exists(first), replacing);
    EXPECT_EQ(entries(), replacing ? 2u : 1u);
    fs::remove(first);
    fs::remove(second);
  }
}

TEST_F(ToolOutput, AKilledWriteLeavesNoFile) {
  // SIGKILL cannot be caught: only a file that never had a name is sure to
  // go with the program.
  if (!unnamedFiles()) {
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files (O_TMPFILE)";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFile file(path("out.pam"));
    file.write("partial", 7);
    ::raise(SIGKILL);
    ::_exit(0); // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(entries(), 0u);
}

TEST_F(ToolOutput, WithoutProcAFileIsWrittenTheNamedWay) {
  // An unnamed file is linked into its folder through /proc; where /proc is
  // not mounted the writer must not find that out only at the end. A child
  // in a mount namespace of its own (root only) unmounts /proc there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      ::_exit(77);
    }
    try {
      OutputFile file(path("out.pam"));
      file.write("whole", 5);
      file.commit();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace of its own here (it needs root)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(path("out.pam")), "whole");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ToolOutput, ANewOutputHasNoOtherNameOnTheWay) {
  // The names that appear in the folder while a file is committed: a new
  // output only its own, so a SIGKILL at any moment leaves it whole or
  // absent; one that replaces a file, a temporary name renamed over it.
  if (!unnamedFiles()) {
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files (O_TMPFILE)";
  }
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto named = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  };
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacing" : "new");
    OutputFile file(path("out.pam"));
    file.write("whole", 5);
    file.commit();
    const std::vector<std::string> names = named();
    if (!exists) {
      EXPECT_EQ(names, std::vector<std::string>{"out.pam"});
    } else {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0].rfind(".kelto-", 0), 0u) << names[0];
      EXPECT_EQ(names[1], "out.pam");
    }
    EXPECT_EQ(contents(path("out.pam")), "whole");
    EXPECT_EQ(entries(), 1u);
  }
  ::close(watch);
}

TEST_P(ToolOutputBothWays, RelativePathUsesTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  {
    OutputFile file("plain.pam");
    if (!GetParam()) {
      EXPECT_EQ(file.temporaryPath().rfind("./.kelto-", 0), 0u);
    }
    file.write("x", 1);
    file.commit();
  }
  fs::current_path(previous);
  EXPECT_EQ(contents(path("plain.pam")), "x");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ToolOutput, FolderThatCannotTakeTheFile) {
  for (const std::string& out : {path("missing/out.pam"), path("") + "/", std::string()}) {
    SCOPED_TRACE(out);
    try {
      OutputFile file(out);
      ADD_FAILURE() << "created " << file.temporaryPath();
    } catch (const ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(quote(out)), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(ToolOutput, RefusesToWriteOverAnInput) {
  const std::string in = path("in.pam"), map = path("map.pfm"), other = path("other.pam");
  put(in, "image");
  put(map, "map");
  put(other, "other");
  ASSERT_EQ(::link(in.c_str(), path("hard.pam").c_str()), 0);
  ASSERT_EQ(::symlink(map.c_str(), path("soft.pfm").c_str()), 0);
  fs::create_directory(path("folder"));

  EXPECT_NO_THROW(refuseOverwrite(path("new.pam"), {in, map}));
  EXPECT_NO_THROW(refuseOverwrite(other, {in, map}));
  EXPECT_NO_THROW(refuseOverwrite(other, {path("gone.pam")}));
  struct Bad {
    std::string out;
    std::string says;
  };
  const Bad cases[] = {
      {in, "is the same file as the input " + quote(in)},
      {path("./in.pam"), "is the same file as the input " + quote(in)},
      {path("hard.pam"), "is the same file as the input " + quote(in)},
      {path("soft.pfm"), "is the same file as the input " + quote(map)},
      {path("folder"), "it is a folder, not a file"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.out);
    try {
      refuseOverwrite(c.out, {in, map});
      ADD_FAILURE() << "allowed";
    } catch (const ToolError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
  EXPECT_EQ(contents(in), "image");
  EXPECT_EQ(contents(map), "map");
}

TEST_F(ToolOutput, ImageAndMapFilesRoundTrip) {
  RgbaImage image;
  image.width = 3;
  image.height = 2;
  image.rgba = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  writePamFile(path("image.pam"), image);
  EXPECT_EQ(contents(path("image.pam")), encodePam(image));
  EXPECT_EQ(readPamFile(path("image.pam")).rgba, image.rgba);

  FloatMap map;
  map.width = 2;
  map.height = 2;
  map.bits = {0x7FA00001, 0x00000001, 0x437F0000, 0xFFFFFFFF};
  for (Endian endian : {Endian::Little, Endian::Big}) {
    writePfmFile(path("map.pfm"), map, endian);
    EXPECT_EQ(contents(path("map.pfm")), encodePfm(map, endian));
    EXPECT_EQ(readPfmFile(path("map.pfm")).bits, map.bits);
  }
  EXPECT_EQ(entries(), 2u);
}

} // namespace
} // namespace kelto
