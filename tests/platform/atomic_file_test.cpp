// Atomic file writes (readers and crashes see the old file or the new one,
// never a part), directory creation and whole-file reads.
#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace quorvel {
namespace {

// Keeps only the permission bits plus setuid, setgid and sticky (mask 07777), so the result
// compares directly with values such as 0644. A failed stat is recorded as a test failure naming
// the path, and the zeroed struct then yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts only the direct entries of dir, without recursing. The tests use it to show that a write
// leaves no temporary sibling beside the target.
size_t entries_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Sets the umask for one scope.
struct Umask {
  // Holds the mask that umask returned, so the destructor can put it back. Nested instances
  // restore in reverse order: in the first test, loose restores 077 and then strict restores the
  // process's original mask.
  mode_t previous;
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
};

// A umask of 077 would trim 0644 to 0600 if the mode were only passed to open. Expecting exactly
// 0644 here, and exactly 0600 under umask 0, shows the requested mode is applied whatever the
// umask.
TEST(AtomicFile, WritesExactContentWithExactlyTheModeWhateverTheUmask) {
  test::TempDir dir;
  Umask strict(077);
  ASSERT_TRUE(write_file_atomic(dir / "shared", "line\nno newline at end", 0644).ok());
  EXPECT_EQ(test::read_text_file(dir / "shared"), "line\nno newline at end");
  EXPECT_EQ(mode_of(dir / "shared"), 0644);

  Umask loose(0);
  // The length-3 constructor keeps the embedded NUL, so the check covers byte-exact content rather
  // than C-string content.
  ASSERT_TRUE(write_file_atomic(dir / "secret", std::string("a\0b", 3), 0600).ok());
  EXPECT_EQ(test::read_text_file(dir / "secret"), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(dir / "secret"), 0600);
  // Exactly two entries means no temporary file from either write is left behind.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

// The old content is longer than the new and its mode is 0666. Reading back exactly "new" proves
// no old tail survives, and the mode becomes 0600 rather than being kept.
TEST(AtomicFile, ReplacesAnExistingFileAndItsMode) {
  test::TempDir dir;
  test::write_text_file(dir / "key", "old content that is longer than the new");
  ::chmod((dir / "key").c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(dir / "key", "new", 0600).ok());
  EXPECT_EQ(test::read_text_file(dir / "key"), "new");
  EXPECT_EQ(mode_of(dir / "key"), 0600);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, FailureLeavesNoTemporaryFileAndGivesTheOsError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "taken");
  // The target is an existing directory, so the write fails with EISDIR. The parent then holds
  // only "taken" and "taken" stays empty, so no temporary file is left in either place.
  auto onto_directory = write_file_atomic(dir / "taken", "x", 0600);
  ASSERT_FALSE(onto_directory.ok());
  EXPECT_EQ(onto_directory.error().render(), "Is a directory (os error 21)");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(entries_in(dir / "taken"), 0u);

  // A missing parent directory surfaces as ENOENT rather than being created.
  auto missing_parent = write_file_atomic(dir / "absent/file", "x", 0600);
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error().render(), "No such file or directory (os error 2)");
}

// A reader racing the writer sees one whole version or the other.
TEST(AtomicFile, ConcurrentReaderNeverSeesAPartialFile) {
  test::TempDir dir;
  const std::string path = dir / "state.json";
  // The 200000-byte version makes a write done in place likely to be caught half-way. Any read
  // equal to neither version counts as torn.
  const std::string small(100, 's'), large(200000, 'L');
  ASSERT_TRUE(write_file_atomic(path, small, 0600).ok());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto content = read_file(path);
      // Reads that fail, for example while the name is being swapped, are skipped and not counted;
      // only successful reads are judged.
      if (!content.ok()) continue;
      ++reads;
      if (*content != small && *content != large) ++torn;
    }
  });
  // Even i writes large and odd i writes small. Since the file starts small, every one of the 200
  // writes changes the content.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_atomic(path, i % 2 ? small : large, 0600).ok());
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST(CreateDirectories, MakesMissingAncestorsAndAcceptsExistingOnes) {
  test::TempDir dir;
  ASSERT_TRUE(create_directories(dir / "a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  // Repeating the call on an existing tree succeeds, a trailing slash is accepted, and "" and "/"
  // both succeed without creating anything.
  EXPECT_TRUE(create_directories(dir / "a/b/c").ok());
  EXPECT_TRUE(create_directories(dir / "a/b/trailing/").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/trailing"));
  EXPECT_TRUE(create_directories("").ok());
  EXPECT_TRUE(create_directories("/").ok());

  test::write_text_file(dir / "file", "");
  // A regular file anywhere in the path gives ENOTDIR, both as an inner component ("file/sub") and
  // as the final path itself.
  auto through_file = create_directories(dir / "file/sub");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().render(), "Not a directory (os error 20)");
  auto is_file = create_directories(dir / "file");
  ASSERT_FALSE(is_file.ok());
  EXPECT_EQ(is_file.error().render(), "Not a directory (os error 20)");
}

TEST(CreateDirectories, NewDirectoriesFollowTheUmask) {
  test::TempDir dir;
  Umask mask(027);
  // Each newly made level gets 0777 minus the umask: 0777 & ~027 = 0750, checked on both x and
  // x/y.
  ASSERT_TRUE(create_directories(dir / "x/y").ok());
  EXPECT_EQ(mode_of(dir / "x"), 0750);
  EXPECT_EQ(mode_of(dir / "x/y"), 0750);
}

TEST(ReadFile, ReadsWholeFilesAndReportsTheOsError) {
  test::TempDir dir;
  // 1 << 20 = 1,048,576 bytes. Comparing the size confirms that the whole file is returned.
  std::string big(1 << 20, 'b');
  test::write_text_file(dir / "big", big);
  auto content = read_file(dir / "big");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->size(), big.size());

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
  // A directory gives EISDIR rather than empty content.
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().render(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace quorvel
