// quorvel-cli against the real quorveld: the request lines the client builds
// are the ones the daemon reads, and an answer ends the client although the
// daemon keeps the connection open. Only commands that need no control server
// are used; the tool fakes stand in for the key tool at start-up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_harness.hpp"
#include "support/child_process.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::cli_test {
namespace {

bool is_socket(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class CliDaemonTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string socket_path = dir / "quorveld.sock";
    test::ChildProcess daemon{daemon_run()};

    test::ProgramRun daemon_run() const {
        test::ProgramRun run;
        run.argv = {QUORVELD_PATH};
        run.env = {{"PATH", test::path_with_fakes()},
                   {"CONTROL_URL", "http://127.0.0.1:9"},  // never reached by these commands
                   {"STATE_DIR", dir / "state"},
                   {"IFACE", "qvclitest0"},
                   {"SOCKET_PATH", socket_path},
                   {"NO_COLOR", "1"}};
        return run;
    }

    void SetUp() override {
        ASSERT_TRUE(daemon.started());
        // Readiness, not speed: the daemon binds only after generating its key.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!is_socket(socket_path) && !daemon.exited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(is_socket(socket_path)) << "quorveld did not start:\n" << daemon.out() << daemon.err();
    }
};

struct DaemonCase {
    const char* name;
    std::vector<std::string> args;
    std::string expected_answer;
};

TEST_F(CliDaemonTest, PrintsTheDaemonsAnswerToEachCommandLine) {
    const std::string idle_status =
        "{\"ok\":true,\"status\":{\"connected\":false,\"mode\":null,\"node_id\":null,\"tunnel_ip\":null}}\n";
    const std::vector<DaemonCase> cases = {
        {"status", {"status"}, idle_status},
        {"nodes before login", {"nodes"}, "{\"error\":\"not logged in\",\"ok\":false}\n"},
        {"connect before login", {"connect", "de-1", "gaming"}, "{\"error\":\"not logged in\",\"ok\":false}\n"},
        {"disconnect when idle", {"disconnect"}, idle_status},
        {"an option is a command name", {"--help"}, "{\"error\":\"unknown cmd: --help\",\"ok\":false}\n"},
        {"names are case-sensitive", {"Status"}, "{\"error\":\"unknown cmd: Status\",\"ok\":false}\n"},
        // The daemon sees one command whose name holds a line feed, not a
        // second command: exactly one answer comes back.
        {"a line feed cannot start a second command", {"x\n{\"cmd\":\"status\"}"},
         "{\"error\":\"unknown cmd: x\\n{\\\"cmd\\\":\\\"status\\\"}\",\"ok\":false}\n"},
        {"quotes, backslashes and control characters", {"a\"b\\c\x01"},
         "{\"error\":\"unknown cmd: a\\\"b\\\\c\\u0001\",\"ok\":false}\n"},
    };
    for (const DaemonCase& c : cases) {
        SCOPED_TRACE(c.name);
        CliRun result = run_cli(c.args, {.socket_path = socket_path});
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, c.expected_answer);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace quorvel::cli_test
