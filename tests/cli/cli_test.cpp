// Runs the real quorvel-cli against a stand-in daemon that records the exact
// bytes of each request and answers as each case says.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_harness.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::cli_test {
namespace {

// Success answer for most cases; tests compare stdout to it byte for byte, so the client must
// print the daemon's line unchanged, trailing line feed included.
const std::string ok_answer = "{\"ok\":true}\n";
// Used only when the socket path is not given at all; the test that relies on it skips itself if
// something already exists here, so it never talks to a live daemon.
constexpr const char* default_socket_path = "/run/quorvel/quorveld.sock";

// Second stderr line after "connect: <system message>" for a missing or refused socket; the path
// sits inside double quotes, so an empty path shows as "".
std::string not_running_advice(const std::string& path) {
    return "quorvel-cli: quorveld does not seem to be running: nothing listens at \"" + path + "\"\n";
}

// Second stderr line after "connect: Permission denied", naming the same quoted path.
std::string permission_advice(const std::string& path) {
    return "quorvel-cli: permission denied for \"" + path + "\": run as root or as a member of the socket's group\n";
}

// Members initialise in declaration order: dir first, then socket_path built from it, then server
// listening at that path; moving server above socket_path would bind it to an empty string.
class CliTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string socket_path = dir.path() + "/quorveld.sock";
    // Listens from construction; each test calls serve_once before running the client to say how
    // the next connection is answered.
    TestServer server{socket_path};

    // Runs the client binary with this fixture's socket path; arguments are everything after the
    // program name.
    CliRun run(const std::vector<std::string>& args) { return run_cli(args, {.socket_path = socket_path}); }
};

// Exit status 2 with usage on stderr, and no pending connection on the server, shows arguments are
// checked before the socket is ever opened.
TEST_F(CliTest, NoArgumentPrintsUsageAndDoesNotConnect) {
    CliRun result = run({});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "usage: quorvel-cli <status|nodes|login USER PASS|connect NODE_ID MODE|disconnect>\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(server.connection_pending());
}

// args become the client's command line verbatim; expected_request is the exact bytes the server
// must receive, final line feed included.
struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    std::string expected_request;
};

// The table pins the request rules: the first word goes out as cmd unchanged (no case folding,
// options are words too), login and connect add their fields only when both operands are present,
// extra words are dropped, keys keep a fixed order, and strings are JSON-escaped so an embedded
// line feed cannot start a second request line.
TEST_F(CliTest, SendsExactlyOneRequestLinePerCommandLine) {
    const std::vector<RequestCase> cases = {
        {"status", {"status"}, "{\"cmd\":\"status\"}\n"},
        {"nodes", {"nodes"}, "{\"cmd\":\"nodes\"}\n"},
        {"disconnect", {"disconnect"}, "{\"cmd\":\"disconnect\"}\n"},
        {"login", {"login", "alice", "s3cret"}, "{\"cmd\":\"login\",\"username\":\"alice\",\"password\":\"s3cret\"}\n"},
        {"connect", {"connect", "de-1", "stealth"}, "{\"cmd\":\"connect\",\"node_id\":\"de-1\",\"mode\":\"stealth\"}\n"},
        {"login without password", {"login", "alice"}, "{\"cmd\":\"login\"}\n"},
        {"login alone", {"login"}, "{\"cmd\":\"login\"}\n"},
        {"connect without mode", {"connect", "de-1"}, "{\"cmd\":\"connect\"}\n"},
        {"further argument ignored", {"connect", "de-1", "gaming", "extra"},
         "{\"cmd\":\"connect\",\"node_id\":\"de-1\",\"mode\":\"gaming\"}\n"},
        {"status ignores arguments", {"status", "a", "b"}, "{\"cmd\":\"status\"}\n"},
        {"other case is another word", {"Login", "alice", "s3cret"}, "{\"cmd\":\"Login\"}\n"},
        {"options are words", {"--help"}, "{\"cmd\":\"--help\"}\n"},
        {"short option", {"-h"}, "{\"cmd\":\"-h\"}\n"},
        {"empty word", {""}, "{\"cmd\":\"\"}\n"},
        {"empty arguments", {"connect", "", ""}, "{\"cmd\":\"connect\",\"node_id\":\"\",\"mode\":\"\"}\n"},
        {"quotes and backslashes", {"login", "a\"b", "c\\d\\\""},
         "{\"cmd\":\"login\",\"username\":\"a\\\"b\",\"password\":\"c\\\\d\\\\\\\"\"}\n"},
        {"line feed stays inside the request", {"login", "alice\n{\"cmd\":\"disconnect\"}", "pw"},
         "{\"cmd\":\"login\",\"username\":\"alice\\n{\\\"cmd\\\":\\\"disconnect\\\"}\",\"password\":\"pw\"}\n"},
        {"carriage return and tab", {"connect", "a\rb", "c\td"},
         "{\"cmd\":\"connect\",\"node_id\":\"a\\rb\",\"mode\":\"c\\td\"}\n"},
        {"other control characters", {"\x01\x1b\x1f"}, "{\"cmd\":\"\\u0001\\u001b\\u001f\"}\n"},
        {"delete and non-ASCII pass unchanged", {"login", "\x7f", "p\xc3\xa4ss"},
         "{\"cmd\":\"login\",\"username\":\"\x7f\",\"password\":\"p\xc3\xa4ss\"}\n"},
    };
    // Each case arms the server for exactly one connection before the client runs, so received()
    // holds only that case's bytes.
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve_once({.answer = ok_answer});
        CliRun result = run(c.args);
        // An exact match also proves nothing was written after the first line feed.
        EXPECT_EQ(server.received(), c.expected_request);
        // Streaming err into the failure message shows the client's own complaint when the status
        // is wrong.
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, ok_answer);
        EXPECT_EQ(result.err, "");
    }
}

// Far more than one socket buffer, so the kernel takes the request in pieces.
TEST_F(CliTest, SendsAVeryLargeRequestWhole) {
    // 120 KiB of quotes escape to two bytes each (245760 bytes) and 100 KiB of 0x01 bytes to six
    // each (614400 bytes), so the request is over 840 KiB and needs many partial writes.
    const std::string quotes(120 * 1024, '"');
    const std::string controls(100 * 1024, '\x01');
    std::string expected = "{\"cmd\":\"login\",\"username\":\"";
    for (size_t i = 0; i < quotes.size(); ++i) expected += "\\\"";
    expected += "\",\"password\":\"";
    for (size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
    expected += "\"}\n";

    server.serve_once({.answer = ok_answer});
    CliRun result = run({"login", quotes, controls});
    std::string received = server.received();
    // Size first, then a bare boolean compare, so a mismatch reports two counts instead of
    // printing hundreds of kilobytes.
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, ok_answer);
}

// reply says what the server sends back; the other fields are what the client must print, complain
// and exit with.
struct AnswerCase {
    const char* name;
    Reply reply;
    std::string expected_out;
    std::string expected_err;
    int expected_exit;
};

// Unless a case closes the connection, the stand-in keeps it open after
// answering, as the daemon does: the client has to stop at the line feed.
TEST_F(CliTest, PrintsTheAnswerLineAsReceived) {
    // Over 200 KiB in one line, well past 64 KiB, so the client cannot stop at any fixed-size
    // read.
    const std::string long_line = "{\"nodes\":[" + std::string(200 * 1024, 'x') + "],\"ok\":true}\n";
    // An answer with ok false is still printed to stdout with exit 0: the client does not
    // interpret the answer.
    const std::string error_answer = "{\"error\":\"unknown cmd: --help\",\"ok\":false}\n";
    const std::string closed_report = "quorvel-cli: quorveld closed the connection without answering\n";
    // Cases cover stopping at the first line feed ("rest" is never printed), printing an
    // unterminated answer as is when the server closes, and exit 1 with a message when it closes
    // before sending anything.
    const std::vector<AnswerCase> cases = {
        {"success answer", {.answer = ok_answer}, ok_answer, "", 0},
        {"error answer still exits 0", {.answer = error_answer}, error_answer, "", 0},
        {"answer longer than 64 KiB", {.answer = long_line}, long_line, "", 0},
        {"stops after the line feed", {.answer = "{\"ok\":true}\nrest\n"}, ok_answer, "", 0},
        {"unterminated answer up to the end of the stream",
         {.answer = "{\"ok\":true}", .close_after_answer = true}, "{\"ok\":true}", "", 0},
        {"closed without answering", {.close_without_answering = true}, "", closed_report, 1},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve_once(c.reply);
        CliRun result = run({"nodes"});
        // A client that keeps reading past the line feed on the open connection would hang until
        // the harness gives up; asserting here stops the case before its output is checked.
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(server.received(), "{\"cmd\":\"nodes\"}\n");
        EXPECT_EQ(result.exit_status, c.expected_exit);
        // Size then boolean compare, for the same reason as with the large request: the long line
        // would flood the failure output.
        EXPECT_EQ(result.out.size(), c.expected_out.size());
        EXPECT_TRUE(result.out == c.expected_out);
        EXPECT_EQ(result.err, c.expected_err);
    }
}

// Writes to /dev/full fail with ENOSPC, so exit 1 and this message show the client checks the
// result of printing the answer.
TEST_F(CliTest, FailureToPrintTheAnswerIsReported) {
    server.serve_once({.answer = ok_answer});
    // stdout_file redirects only the client's standard output; stderr is still captured.
    CliRun result = run_cli({"status"}, {.socket_path = socket_path, .stdout_file = "/dev/full"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "quorvel-cli: cannot print the answer: No space left on device\n");
}

// No server by default: each test creates whatever it needs at the path it is about.
class CliConnectTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

// Nothing exists at the path, so connect fails with ENOENT; stderr holds the system message, then
// the advice naming the path, and nothing reaches stdout.
TEST_F(CliConnectTest, MissingSocketSaysTheDaemonIsNotRunning) {
    const std::string path = dir.path() + "/absent.sock";
    CliRun result = run_cli({"status"}, {.socket_path = path});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "connect: No such file or directory\n" + not_running_advice(path));
    EXPECT_EQ(result.out, "");
}

// The socket file remains but nobody listens, which connect reports as ECONNREFUSED and the client
// treats like a missing daemon.
TEST_F(CliConnectTest, RefusedConnectionSaysTheDaemonIsNotRunning) {
    const std::string path = dir.path() + "/stale.sock";
    { TestServer gone(path); }  // leaves the socket file behind with nobody listening
    CliRun result = run_cli({"status"}, {.socket_path = path});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "connect: Connection refused\n" + not_running_advice(path));
}

// Root passes every permission check, so as root the client runs as nobody,
// from a copy whose mode lets nobody run it whatever the build's umask was;
// otherwise taking the socket's mode bits away is enough.
TEST_F(CliConnectTest, PermissionDeniedSaysSoAndNamesThePath) {
    const std::string path = dir.path() + "/quorveld.sock";
    TestServer server(path);
    CliOptions options{.socket_path = path};
    test::TempDir program_dir;
    if (geteuid() == 0) {
        const std::string program = program_dir / "quorvel-cli";
        std::filesystem::copy_file(QUORVEL_CLI_PATH, program);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        options.program = program;
        options.run_as = 65534;  // `dir` is 0700: nobody cannot reach the socket
    } else {
        // connect on a Unix socket needs write permission on its file, so mode 0 makes the call
        // fail with EACCES for a non-root caller.
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
    CliRun result = run_cli({"status"}, options);
    // Statuses 126 and 127 are the harness's own setup failures, per these messages; checking them
    // first keeps a setup fault from passing as a client fault.
    ASSERT_NE(result.exit_status, 126) << "could not switch to uid 65534";
    ASSERT_NE(result.exit_status, 127) << "could not run " << options.program.value_or(QUORVEL_CLI_PATH);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "connect: Permission denied\n" + permission_advice(path));
    // No pending connection shows the denial happened before anything reached the listener.
    EXPECT_FALSE(server.connection_pending());
}

// The address field holds 107 bytes and a terminating zero. A longer path must
// fail rather than reach whatever listens at its first 107 bytes.
TEST_F(CliConnectTest, PathOf108BytesFailsInsteadOfConnectingToItsPrefix) {
    // The directory path plus "/" must leave room for padding: 107 - prefix.size() is unsigned and
    // would wrap if the prefix were longer. A 20-byte directory gives a 21-byte prefix and 86
    // 'p's.
    if (dir.path().size() > 100) GTEST_SKIP() << "the temporary directory's path is too long: " << dir.path();
    std::string prefix = dir.path() + "/";
    prefix += std::string(107 - prefix.size(), 'p');
    ASSERT_EQ(prefix.size(), 107u);
    // Listens at exactly 107 bytes, the longest path that fits with its terminating zero.
    TestServer at_prefix(prefix);

    // One more byte makes 108: the client must fail with ENAMETOOLONG, print no advice line and
    // never reach the listener at the prefix.
    CliRun too_long = run_cli({"status"}, {.socket_path = prefix + "q"});
    EXPECT_EQ(too_long.exit_status, 1);
    EXPECT_EQ(too_long.err, "connect: File name too long\n");
    EXPECT_FALSE(at_prefix.connection_pending());

    // The same listener serves the 107-byte path, proving the failure above comes from length
    // alone.
    at_prefix.serve_once({.answer = ok_answer});
    CliRun fits = run_cli({"status"}, {.socket_path = prefix});
    EXPECT_EQ(at_prefix.received(), "{\"cmd\":\"status\"}\n");
    EXPECT_EQ(fits.exit_status, 0) << fits.err;
    EXPECT_EQ(fits.out, ok_answer);
}

TEST_F(CliConnectTest, EmptySocketVariableIsUsedNotTheDefault) {
    // An empty path is kept as given: connect fails with ENOENT and the advice shows "" rather
    // than the default path.
    CliRun result = run_cli({"status"}, {.socket_path = ""});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "connect: No such file or directory\n" + not_running_advice(""));
}

TEST_F(CliConnectTest, UnsetSocketVariableUsesTheDefaultPath) {
    if (access(default_socket_path, F_OK) == 0) GTEST_SKIP() << "a daemon socket exists at " << default_socket_path;
    // nullopt leaves the path unset, unlike the empty string above, so the client falls back to
    // the default.
    CliRun result = run_cli({"status"}, {.socket_path = std::nullopt});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "connect: No such file or directory\n" + not_running_advice(default_socket_path));
}

}  // namespace
}  // namespace quorvel::cli_test
