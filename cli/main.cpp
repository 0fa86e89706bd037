// quorvel-cli: turns its command line into one request line, sends it to
// quorveld's control socket, prints the answer line and exits.
//
// Scripts run this program thousands of times, so its cost is its start-up.
// It therefore uses the C library alone: no iostreams and nothing from the C++
// runtime, one blocking connection, one request, one answer.
//
// Exit status: 0 when an answer was printed (whether the command itself
// succeeded is for the reader of the answer), 1 when the daemon could not be
// reached or did not answer or the answer could not be printed, 2 for a
// missing command.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* default_socket_path = "/run/quorvel/quorveld.sock";

// The commands the daemon knows, for the usage line and for the two commands
// that carry arguments. Other words are sent as they are: the daemon, not the
// client, decides which commands exist.
struct Command {
    const char* name;
    const char* first_key = nullptr;
    const char* first_label = nullptr;
    const char* second_key = nullptr;
    const char* second_label = nullptr;
};

constexpr Command commands[] = {
    {.name = "status"},
    {.name = "nodes"},
    {.name = "login", .first_key = "username", .first_label = "USER",
     .second_key = "password", .second_label = "PASS"},
    {.name = "connect", .first_key = "node_id", .first_label = "NODE_ID",
     .second_key = "mode", .second_label = "MODE"},
    {.name = "disconnect"},
};

[[noreturn]] void die_out_of_memory() {
    fputs("quorvel-cli: out of memory\n", stderr);
    exit(1);
}

// A growing byte buffer. A request can be large: one argument may hold up to
// 128 KiB, and escaping can make it six times longer.
struct Buffer {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    Buffer() = default;
    Buffer(Buffer&& other) noexcept : data(other.data), size(other.size), capacity(other.capacity) {
        other.data = nullptr;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { free(data); }

    void append(const char* bytes, size_t count) {
        if (size + count > capacity) {
            size_t wanted = capacity ? capacity : 256;
            while (wanted < size + count) wanted *= 2;
            char* grown = static_cast<char*>(realloc(data, wanted));
            if (!grown) die_out_of_memory();
            data = grown;
            capacity = wanted;
        }
        memcpy(data + size, bytes, count);
        size += count;
    }
    void append(const char* text) { append(text, strlen(text)); }
    void push(char byte) { append(&byte, 1); }
};

// Appends `text` as the inside of a JSON string. Besides quotes and
// backslashes, control characters are escaped too: a raw line feed would end
// the request early and let the rest of an argument arrive as a second
// command of its own.
void append_escaped(Buffer& out, const char* text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at; ++at) {
        switch (*at) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default:
            if (*at < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', hex_digits[*at >> 4], hex_digits[*at & 0xf]};
                out.append(escape, sizeof escape);
            } else {
                out.push(static_cast<char>(*at));
            }
        }
    }
}

void append_member(Buffer& out, const char* key, const char* value) {
    out.append(",\"");
    out.append(key);
    out.append("\":\"");
    append_escaped(out, value);
    out.push('"');
}

// "login" and "connect" take their two arguments only when both are there;
// otherwise, and for every other word, the word alone is sent.
Buffer build_request(int argc, char** argv) {
    const char* word = argv[1];
    Buffer request;
    request.append("{\"cmd\":\"");
    append_escaped(request, word);
    request.push('"');
    for (const Command& command : commands) {
        if (command.first_key && argc >= 4 && strcmp(command.name, word) == 0) {
            append_member(request, command.first_key, argv[2]);
            append_member(request, command.second_key, argv[3]);
        }
    }
    request.append("}\n");
    return request;
}

void print_usage() {
    Buffer usage;
    usage.append("usage: quorvel-cli <");
    for (const Command& command : commands) {
        if (&command != commands) usage.push('|');
        usage.append(command.name);
        if (command.first_key) {
            usage.push(' ');
            usage.append(command.first_label);
            usage.push(' ');
            usage.append(command.second_label);
        }
    }
    usage.append(">\n");
    fwrite(usage.data, 1, usage.size, stderr);
}

// The perror line stays first and as the system words it; the second line
// tells a person what it most likely means.
void explain_connect_failure(int error, const char* path) {
    if (error == ENOENT || error == ECONNREFUSED) {
        fprintf(stderr, "quorvel-cli: quorveld does not seem to be running: nothing listens at \"%s\"\n", path);
    } else if (error == EACCES || error == EPERM) {
        fprintf(stderr,
                "quorvel-cli: permission denied for \"%s\": run as root or as a member of the socket's group\n",
                path);
    }
}

[[noreturn]] void fail_to_connect(const char* path) {
    int error = errno;
    perror("connect");
    explain_connect_failure(error, path);
    exit(1);
}

int connect_to_daemon(const char* path) {
    int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        perror("socket");
        exit(1);
    }
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    // A path that does not fit would otherwise be cut short and reach some
    // other socket; an empty one would name the abstract socket of zero bytes,
    // which any local user can bind.
    if (length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail_to_connect(path);
    }
    if (length == 0) {
        errno = ENOENT;
        fail_to_connect(path);
    }
    memcpy(address.sun_path, path, length);
    if (connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        fail_to_connect(path);
    }
    return socket_fd;
}

// Sends every byte, however the kernel splits the write. MSG_NOSIGNAL turns a
// daemon that went away into an EPIPE report instead of a silent death.
bool send_all(int socket_fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t sent = send(socket_fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

bool write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies the answer line to standard output as it arrives, up to and
// including its line feed, however long it is. The daemon keeps the
// connection open for further requests, so the line feed, not the end of the
// stream, marks the end of the answer.
int relay_answer(int socket_fd) {
    char chunk[64 * 1024];
    bool answered = false;
    for (;;) {
        ssize_t received = read(socket_fd, chunk, sizeof chunk);
        if (received < 0) {
            if (errno == EINTR) continue;
            perror("read");
            return 1;
        }
        if (received == 0) {
            if (answered) return 0;
            fputs("quorvel-cli: quorveld closed the connection without answering\n", stderr);
            return 1;
        }
        answered = true;
        const char* line_end = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(received)));
        size_t count = line_end ? static_cast<size_t>(line_end - chunk) + 1 : static_cast<size_t>(received);
        if (!write_all(STDOUT_FILENO, chunk, count)) {
            fprintf(stderr, "quorvel-cli: cannot print the answer: %s\n", strerror(errno));
            return 1;
        }
        if (line_end) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_environment = getenv("QUORVEL_SOCKET");
    const char* socket_path = from_environment ? from_environment : default_socket_path;
    if (argc < 2) {
        print_usage();
        return 2;
    }
    Buffer request = build_request(argc, argv);
    int socket_fd = connect_to_daemon(socket_path);
    if (!send_all(socket_fd, request.data, request.size)) {
        perror("write");
        return 1;
    }
    int status = relay_answer(socket_fd);
    close(socket_fd);
    return status;
}
