// The state file: what reads as which record, the exact bytes written, and
// that a save either replaces the file whole or leaves the old one alone.
#include "state/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

// Names sorted, so a test can compare them against a fixed list and notice a temporary file left
// beside state.json.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
// the result compares directly with 0600. After a failed stat it yields 0 from the zeroed struct.
mode_t permissions_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StateStore : public testing::Test {
 protected:
  TempDir dir;
  std::string state_file() const { return dir / "state.json"; }
};

TEST_F(StateStore, LoadReadsEachAcceptedFormOfTheFile) {
  struct Case {
    const char* content;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
  };
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"token":"t"})", "t", std::nullopt},
      {R"({"token":null,"device_id":"d"})", std::nullopt, "d"},
      {R"({"device_id":"d","token":""})", "", "d"},
      {R"({"token":"t","device_id":"d","extra":{"deep":[1,2,{"x":null}]}})", "t", "d"},
      {R"(["t","d"])", "t", "d"},
      {"\n{\n  \"token\" : \"t\\u00e9\",\r\n  \"device_id\" : null\n}\n", "t\xC3\xA9", std::nullopt},
  };
  // Each case overwrites the same file, so every load sees only that case's content.
  for (const auto& c : cases) {
    write_text_file(state_file(), c.content);
    const ClientState state = load(dir.path());
    EXPECT_EQ(state.token, c.token) << c.content;
    EXPECT_EQ(state.device_id, c.device_id) << c.content;
  }
}

TEST_F(StateStore, LoadReadsAnythingElseAsNotLoggedInAndNotRegistered) {
  // Duplicate keys, a wrong value type, trailing data, a wrong array length, a bare null, a
  // truncated object and bytes that are not UTF-8 each load as the default record rather than as
  // an error.
  const char* contents[] = {
      "",
      R"({"token":"a","token":"b"})",
      R"({"token":5,"device_id":"d"})",
      R"({"token":"t"} x)",
      R"({"token":"t"}{})",
      R"(["t"])",
      R"(["t","d","x"])",
      "null",
      R"({"token":"t")",
      // Not UTF-8, even where the reader would skip it.
      "{\"token\":\"t\",\"x\":\"\xFF\"}",
  };
  for (const char* content : contents) {
    write_text_file(state_file(), content);
    const ClientState state = load(dir.path());
    EXPECT_FALSE(state.token.has_value()) << content;
    EXPECT_FALSE(state.device_id.has_value()) << content;
  }
}

TEST_F(StateStore, LoadWithoutAFileOrDirectoryReadsTheDefault) {
  // Neither the directory nor the file exists, and load still gives the default.
  const ClientState state = load(dir / "missing");
  EXPECT_FALSE(state.token.has_value());
  EXPECT_FALSE(state.device_id.has_value());
}

TEST_F(StateStore, SaveOfTheDefaultWritesThe31ByteRecord) {
  ASSERT_TRUE(save(dir.path(), ClientState{}).ok());
  const std::string written = read_text_file(state_file());
  EXPECT_EQ(written, R"({"token":null,"device_id":null})");
  // The size pins the exact bytes: both fields written as null, no blank space and no trailing
  // newline.
  EXPECT_EQ(written.size(), 31u);
}

TEST_F(StateStore, SaveWritesFieldsInOrderAndLoadReadsThemBack) {
  const ClientState state{"to\"k\\en\n\x01\xC3\xA9", "dev/ice"};
  ASSERT_TRUE(save(dir.path(), state).ok());
  EXPECT_EQ(read_text_file(state_file()), "{\"token\":\"to\\\"k\\\\en\\n\\u0001\xC3\xA9\",\"device_id\":\"dev/ice\"}");
  const ClientState loaded = load(dir.path());
  EXPECT_EQ(loaded.token, state.token);
  EXPECT_EQ(loaded.device_id, state.device_id);
}

TEST_F(StateStore, SaveDropsKeysItDoesNotKnow) {
  write_text_file(state_file(), R"({"extra":1,"device_id":"d"})");
  // load keeps only the two known fields, so "extra" is gone after the next save while device_id
  // survives.
  ClientState state = load(dir.path());
  state.token = "t";
  ASSERT_TRUE(save(dir.path(), state).ok());
  EXPECT_EQ(read_text_file(state_file()), R"({"token":"t","device_id":"d"})");
}

TEST_F(StateStore, SaveCreatesTheMissingDirectories) {
  const std::string nested = dir / "a/b/c";
  ASSERT_TRUE(save(nested, ClientState{"t", std::nullopt}).ok());
  EXPECT_EQ(load(nested).token, "t");
  // A trailing slash joins to a doubled one, which the system accepts.
  ASSERT_TRUE(save(nested + "/", ClientState{"u", std::nullopt}).ok());
  EXPECT_EQ(load(nested).token, "u");
}

TEST_F(StateStore, SaveLeavesOnlyTheOwnerAbleToReadTheFile) {
  write_text_file(state_file(), "{}");
  // A readable 0644 file and a zero umask ensure that neither the old mode nor the umask can
  // account for the expected 0600. The umask is restored before any assertion can return early.
  ASSERT_EQ(::chmod(state_file().c_str(), 0644), 0);
  const mode_t old_umask = ::umask(0);
  const Result<void> saved = save(dir.path(), ClientState{"secret", std::nullopt});
  ::umask(old_umask);
  ASSERT_TRUE(saved.ok()) << saved.error().render();
  EXPECT_EQ(permissions_of(state_file()), 0600u);
}

TEST_F(StateStore, SaveOverADirectoryFailsWithTheSystemsMessageAndLeavesItAlone) {
  // With state.json a directory, save fails with the system's EISDIR text. The directory and its
  // content stay, and no temporary file is left next to it.
  fs::create_directory(state_file());
  write_text_file(state_file() + "/inside", "kept");
  const Result<void> saved = save(dir.path(), ClientState{"t", "d"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().render(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(state_file()));
  EXPECT_EQ(read_text_file(state_file() + "/inside"), "kept");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"state.json"});
}

TEST_F(StateStore, SaveUnderARegularFileFailsWithTheSystemsMessage) {
  write_text_file(dir / "file", "");
  // A path component is a regular file, so the directories cannot be created and the system's
  // ENOTDIR text comes back.
  const Result<void> saved = save(dir / "file/state-dir", ClientState{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().render(), "Not a directory (os error 20)");
}

// Writes fail with EFBIG beyond a size limit (SIGXFSZ ignored so the write
// returns the error); both are restored afterwards.
class FileSizeLimit {
 public:
  // Only the soft limit changes and the hard one stays, so the destructor can raise it back. With
  // SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_limit_{};
  void (*saved_handler_)(int) = nullptr;
};

// A full disk (here: a file-size limit) in the middle of a save: the error
// is the system's, and the previous file is still there, whole.
TEST_F(StateStore, AFailedSaveLeavesThePreviousFileIntact) {
  ASSERT_TRUE(save(dir.path(), ClientState{"old-token", "old-device"}).ok());
  const std::string before = read_text_file(state_file());

  // Result<void> needs an initial value. The inner scope ends the size limit before any check
  // runs.
  Result<void> saved = ok();
  {
    FileSizeLimit limit(16);
    // The new record is far longer than 16 bytes, so the write fails partway through.
    saved = save(dir.path(), ClientState{"a-new-token-much-longer-than-sixteen-bytes", "new-device"});
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().render(), "File too large (os error 27)");
  // The old file is byte for byte what it was, and entries_of shows no temporary file left behind.
  EXPECT_EQ(read_text_file(state_file()), before);
  EXPECT_EQ(load(dir.path()).token, "old-token");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace quorvel
