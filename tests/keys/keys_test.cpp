// The device key pair against the scriptable awg fake: which tool runs happen
// and in what order, what the pubkey run is fed, what lands in the key file.
#include "keys/keys.hpp"
#include "support/async.hpp"
#include "support/captured_stream.hpp"
#include "support/environment.hpp"
#include "support/fake_log.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Each test gets a fresh temporary directory, PATH set to the fakes, and QUORVEL_FAKE_LOG naming
// where the fakes record their runs. Members are initialised in declaration order, so dir exists
// before the paths built from it.
class KeyPairTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // This directory is not created here, so load_or_create must create it.
  std::string state_dir = dir / "var/lib/quorvel-client";  // missing at first
  std::string key_path = state_dir + "/wg_private.key";
  std::string run_log = dir / "runs.log";
  // Both ScopedEnv members restore the previous values when the fixture is destroyed.
  test::ScopedEnv path{"PATH", test::path_with_fakes()};
  test::ScopedEnv fake_log{"QUORVEL_FAKE_LOG", run_log};

  // Runs load_or_create on state_dir to completion and returns its result.
  Result<KeyPair> load() { return test::run_async(load_or_create(state_dir)); }

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    // Each logged run in the order the fakes wrote them, reduced to its command text.
    for (const auto& run : test::read_fake_log(run_log)) out.push_back(run.command());
    return out;
  }
  // What the (last) "awg pubkey" run read on its standard input.
  std::optional<std::string> pubkey_input() const {
    std::optional<std::string> input;
    for (const auto& run : test::read_fake_log(run_log)) {
      // A later pubkey run overwrites an earlier one; without any pubkey run the result stays
      // nullopt.
      if (run.command() == "awg pubkey") input = run.input;
    }
    return input;
  }
  void store_key_file(const std::string& content) {
    // create_directories returns true only when it created the directory, so this asserts the
    // directory did not exist yet; call this at most once per test, before load().
    ASSERT_TRUE(std::filesystem::create_directories(state_dir));
    test::write_text_file(key_path, content);
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
    // bits.
    return st.st_mode & 07777;
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
};

TEST_F(KeyPairTest, FirstStartGeneratesThenDerivesAndStoresTheKey) {
  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, test::kFakePrivateKey);
  EXPECT_EQ(pair->public_key, test::kFakePublicKey);

  EXPECT_THAT(commands(), ElementsAre("awg genkey", "awg pubkey"));
  EXPECT_THAT(pubkey_input(), Optional(std::string(test::kFakePrivateKey)));
  // The file holds the key bytes alone, with no line feed after them.
  EXPECT_EQ(test::read_text_file(key_path), test::kFakePrivateKey) << "no line feed after the key";
  // A newly written key file is created with owner read and write only.
  EXPECT_EQ(mode_of(key_path), 0600);
  // Nothing but the key file: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir), {}), 1);
}

TEST_F(KeyPairTest, SecondStartOnlyDerivesAndLeavesTheFileAlone) {
  ASSERT_TRUE(load().ok());
  // An old modification time, so that any rewrite would show.
  const timespec old_times[2] = {{1'000'000'000, 123}, {1'000'000'000, 456}};
  // Sets the access and modification times to fixed old values, so any rewrite would change the
  // modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, key_path.c_str(), old_times, 0), 0);
  struct stat before {};
  ::stat(key_path.c_str(), &before);
  // Clears the run log so that commands() shows only the second load's runs.
  std::filesystem::remove(run_log);

  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, test::kFakePrivateKey);
  EXPECT_EQ(pair->public_key, test::kFakePublicKey);
  EXPECT_THAT(commands(), ElementsAre("awg pubkey"));
  EXPECT_THAT(pubkey_input(), Optional(std::string(test::kFakePrivateKey)));

  struct stat after {};
  ::stat(key_path.c_str(), &after);
  // The same inode rules out replacement by a new file, and the same modification time rules out a
  // rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(test::read_text_file(key_path), test::kFakePrivateKey);
}

// One stored key file: its name for the test title, the file's bytes, and the expected key after
// trimming.
struct StoredKeyCase {
  const char* name;
  const char* content;
  const char* private_key;  // after trimming; also what pubkey is fed
};

// Makes gtest print a case by its name instead of by its bytes.
void PrintTo(const StoredKeyCase& c, std::ostream* os) { *os << c.name; }

class StoredKeyFile : public KeyPairTest, public ::testing::WithParamInterface<StoredKeyCase> {};

// A readable key file is used as it is, trimmed of white space (Unicode's,
// not only ASCII's), and never rewritten; an empty result is used as well.
TEST_P(StoredKeyFile, IsTrimmedUsedAndNotRewritten) {
  const StoredKeyCase& c = GetParam();
  store_key_file(c.content);
  ::chmod(key_path.c_str(), 0640);

  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, c.private_key);
  EXPECT_THAT(commands(), ElementsAre("awg pubkey"));
  EXPECT_THAT(pubkey_input(), Optional(std::string(c.private_key)));
  // The file still holds its original bytes, untrimmed.
  EXPECT_EQ(test::read_text_file(key_path), c.content);
  EXPECT_EQ(mode_of(key_path), 0640) << "the mode of an existing file is kept";
}

// The lambda names each instance after its case, for example
// Contents/StoredKeyFile.IsTrimmedUsedAndNotRewritten/Empty.
INSTANTIATE_TEST_SUITE_P(
    Contents, StoredKeyFile,
    ::testing::Values(StoredKeyCase{"TrailingLineFeed", "hand-written-key=\n", "hand-written-key="},
                      StoredKeyCase{"AsciiWhiteSpace", " \t\r\nkey=\r\n\v\f ", "key="},
                      StoredKeyCase{"UnicodeWhiteSpace", "\u00a0\u3000key=\u2028\u0085\u205f", "key="},
                      StoredKeyCase{"InnerSpaceKept", "two words\n", "two words"},
                      StoredKeyCase{"Empty", "", ""},
                      StoredKeyCase{"OnlyWhiteSpace", " \n\t\u00a0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyPairTest, EmptyKeyFileGivesWhateverPubkeyPrints) {
  // The fake, like the real tool, prints nothing and fails for empty input.
  store_key_file("\n");
  // A line feed alone trims to an empty key. pubkey then fails and prints nothing, but that
  // failure does not fail the load; the public key is simply empty.
  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, "");
  EXPECT_EQ(pair->public_key, "");
}

TEST_F(KeyPairTest, NonUtf8KeyFileIsReplacedByANewKey) {
  // A file that is not valid UTF-8 is handled as if there were no key: genkey runs, the file is
  // overwritten, and its mode becomes 0600 instead of 0644.
  store_key_file("\xff\xfe not a key");
  ::chmod(key_path.c_str(), 0644);
  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, test::kFakePrivateKey);
  EXPECT_THAT(commands(), ElementsAre("awg genkey", "awg pubkey"));
  EXPECT_EQ(test::read_text_file(key_path), test::kFakePrivateKey);
  EXPECT_EQ(mode_of(key_path), 0600);
}

TEST_F(KeyPairTest, KeyPathThatIsADirectoryFailsWhenTheNewKeyIsWritten) {
  // The key path is a directory with a file inside it.
  ASSERT_TRUE(std::filesystem::create_directories(key_path));
  test::write_text_file(key_path + "/inside", "kept");

  auto pair = load();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().render(), "Is a directory (os error 21)");
  // Both tools run before the write, so the error (EISDIR, errno 21) comes only when the new key
  // is stored; the directory's contents are left intact.
  EXPECT_THAT(commands(), ElementsAre("awg genkey", "awg pubkey"));
  EXPECT_EQ(test::read_text_file(key_path + "/inside"), "kept");
  // Only the key path itself (the directory) is there: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir), {}), 1);
}

TEST_F(KeyPairTest, MissingToolFailsWithTheOsErrorAndTouchesNothing) {
  test::TempDir empty_bin;
  test::ScopedEnv no_tools("PATH", empty_bin.path());
  auto pair = load();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().render(), "No such file or directory (os error 2)");
  // The tool fails to start before the state directory is created, so not even its parent appears.
  EXPECT_FALSE(exists(dir / "var")) << "no directory may be created";
}

TEST_F(KeyPairTest, FailingGenkeyStopsBeforeAnythingIsWritten) {
  test::ScopedEnv fail("QUORVEL_FAKE_GENKEY_FAIL", "1");
  test::CapturedStream stderr_capture(STDERR_FILENO);
  auto pair = load();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().render(), "awg genkey failed");
  // pubkey is never run after genkey fails.
  EXPECT_THAT(commands(), ElementsAre("awg genkey"));
  EXPECT_FALSE(exists(dir / "var"));
  // genkey's standard error is collected and not forwarded to the process's standard error.
  EXPECT_EQ(stderr_capture.text(), "") << "genkey's complaint is captured, not passed on";
}

// pubkey exiting with status 1 and printing nothing still gives a successful load: the private key
// is stored and the public key is empty.
TEST_F(KeyPairTest, PubkeyThatFailsAndPrintsNothingGivesAnEmptyPublicKey) {
  test::ScopedEnv output("QUORVEL_FAKE_PUBKEY_OUTPUT", "");
  test::ScopedEnv status("QUORVEL_FAKE_PUBKEY_EXIT", "1");
  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, test::kFakePrivateKey);
  EXPECT_EQ(pair->public_key, "");
  EXPECT_EQ(test::read_text_file(key_path), test::kFakePrivateKey);
}

TEST_F(KeyPairTest, PubkeyDiagnosticsReachTheDaemonsStandardError) {
  test::ScopedEnv chatter("QUORVEL_FAKE_PUBKEY_STDERR", "pubkey diagnostics\n");
  test::CapturedStream stderr_capture(STDERR_FILENO);
  ASSERT_TRUE(load().ok());
  // Unlike genkey's, pubkey's standard error passes straight through to the process's standard
  // error.
  EXPECT_EQ(stderr_capture.text(), "pubkey diagnostics\n");
}

TEST_F(KeyPairTest, ToolOutputIsTrimmed) {
  test::ScopedEnv genkey("QUORVEL_FAKE_GENKEY_OUTPUT", "\n  generated=\r\n\n");
  test::ScopedEnv pubkey("QUORVEL_FAKE_PUBKEY_OUTPUT", "\tpublic=\n");
  auto pair = load();
  ASSERT_TRUE(pair.ok()) << pair.error().render();
  EXPECT_EQ(pair->private_key, "generated=");
  EXPECT_EQ(pair->public_key, "public=");
  // The genkey output is trimmed before it is fed to pubkey and before it is written to the file.
  EXPECT_THAT(pubkey_input(), Optional(std::string("generated=")));
  EXPECT_EQ(test::read_text_file(key_path), "generated=");
}

// variable names the fake's environment setting, output is the value given to it, and error is the
// expected rendered message.
struct BadOutputCase {
  const char* name;
  const char* variable;
  const char* output;
  const char* error;
};

void PrintTo(const BadOutputCase& c, std::ostream* os) { *os << c.name; }

class NonUtf8ToolOutput : public KeyPairTest, public ::testing::WithParamInterface<BadOutputCase> {};

TEST_P(NonUtf8ToolOutput, IsAConversionErrorAndNoKeyIsStored) {
  test::ScopedEnv output(GetParam().variable, GetParam().output);
  auto pair = load();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().render(), GetParam().error);
  // The key file is written only after both outputs convert, so even a bad pubkey output leaves no
  // file.
  EXPECT_FALSE(exists(key_path));
}

// "ab\xff" "cd" is split into two literals so that the hex escape ends before c and d. Each index
// counts bytes from the start of the output.
INSTANTIATE_TEST_SUITE_P(
    Outputs, NonUtf8ToolOutput,
    ::testing::Values(
        BadOutputCase{"GenkeyInvalid", "QUORVEL_FAKE_GENKEY_OUTPUT", "ab\xff" "cd",
                      "invalid utf-8 sequence of 1 bytes from index 2"},
        BadOutputCase{"GenkeyIncomplete", "QUORVEL_FAKE_GENKEY_OUTPUT", "key\xe2\x82",
                      "incomplete utf-8 byte sequence from index 3"},
        BadOutputCase{"PubkeyInvalid", "QUORVEL_FAKE_PUBKEY_OUTPUT", "\xe2\x82xy",
                      "invalid utf-8 sequence of 2 bytes from index 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
