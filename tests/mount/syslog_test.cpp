// What the server tells syslog, read from a real syslog socket: the server
// runs in a mount namespace of its own whose /dev holds the FUSE device, the
// null device and, as /dev/log, a datagram socket that the test listens on
// (test::SyslogDir).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/log.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr off_t BLOCK = 4096;

// The quorletfs processes that this process reaps (it is their subreaper).
std::set<pid_t> servers_here() {
    std::set<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(quorletfs) ") == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent && parent == getpid() && state != 'Z') found.insert(std::stoi(name));
    }
    return found;
}

// The real binary serving dir/quorlet.idx and dir/quorlet.dat on dir/mnt in
// a mount namespace of its own whose /dev is dir/dev, run through launcher.
// The test reaches the volume through /proc/PID/root; the namespace, and
// every mount in it, ends with the server, which the destructor unmounts (or
// else kills) and reaps.
class IsolatedServer {
   public:
    IsolatedServer(const std::string &dir, const std::vector<std::string> &launcher) : dir_(dir) {
        for (const char *device : {"fuse", "null"}) test::write_file(dir + "/dev/" + device, "");
        std::filesystem::create_directory(dir + "/mnt");
        // The server leaves the launcher for the background; as subreaper
        // this process can wait for it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const std::set<pid_t> before = servers_here();
        // The copy of the mounts drops the other tests' ones under the
        // temporary directory first: held there, a file system unmounted by
        // its own test would live on, its last writes not yet in its image.
        const std::string script =
            "findmnt -rn -o TARGET | awk -v temp=\"$1\" 'index($0, temp) == 1' | sort -r | "
            "xargs -r -n 1 umount -l || true; shift; "
            "mount --bind /dev/fuse \"$1/fuse\"; mount --bind /dev/null \"$1/null\"; mount --rbind \"$1\" /dev; "
            "shift; exec \"$@\"";
        const std::string temp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string() + "/";
        std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
        argv.insert(argv.end(), {"sh", "-ec", script, "sh", temp, dir + "/dev"});
        argv.insert(argv.end(), launcher.begin(), launcher.end());
        argv.insert(argv.end(), {test::BINARY, "quorlet.idx", "quorlet.dat", "mnt"});
        test::Result launched = test::run(argv, dir);
        for (pid_t pid : servers_here())
            if (!before.count(pid)) pid_ = pid;
        if (launched.status != 0 || pid_ < 0) {
            end();
            throw std::runtime_error("quorletfs did not start in its namespace: " + launched.out + launched.err);
        }
    }
    ~IsolatedServer() { end(); }
    IsolatedServer(const IsolatedServer &) = delete;
    IsolatedServer &operator=(const IsolatedServer &) = delete;

    pid_t pid() const { return pid_; }
    std::string file() const { return "/proc/" + std::to_string(pid_) + "/root" + dir_ + "/mnt/quorlet.fs"; }

    // Runs argv in dir, in the server's mount namespace.
    test::Result in_namespace(const std::vector<std::string> &argv) const {
        std::vector<std::string> all = {"nsenter", "--target", std::to_string(pid_), "--mount", "--wd=" + dir_, "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return test::run(all);
    }

    // Unmounts and waits for the server to end; returns its exit status.
    int unmount() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // A file just closed can keep the mount busy for a moment.
        while (in_namespace({"fusermount", "-u", dir_ + "/mnt"}).status != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return wait(std::chrono::seconds(10));
    }

   private:
    int wait(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pid_ > 0) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void end() {
        if (pid_ < 0) return;
        if (unmount() < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            wait(std::chrono::seconds(10));
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
};

// A message as glibc's syslog(3) sends it: "<PRIORITY>TIMESTAMP
// quorletfs[PID]: TEXT".
struct Message {
    int facility = -1;
    int severity = -1;
    pid_t pid = -1;
    std::string text;
};

Message parse(const std::string &raw) {
    static const std::regex form(R"(<(\d+)>.*? quorletfs\[(\d+)\]: (.*))");
    std::smatch match;
    Message message;
    if (!std::regex_match(raw, match, form)) return message;
    const int priority = std::stoi(match[1]);
    message.facility = priority >> 3;
    message.severity = priority & 7;
    message.pid = std::stoi(match[2]);
    message.text = match[3];
    return message;
}

std::vector<Message> parsed(const std::vector<std::string> &raw) {
    std::vector<Message> messages;
    for (const std::string &one : raw) messages.push_back(parse(one));
    return messages;
}

std::string listed(const std::vector<std::string> &raw) {
    std::string all;
    for (const std::string &one : raw) all += one + "\n";
    return all;
}

// Where the first message whose text starts with prefix comes, or -1.
long find(const std::vector<Message> &messages, const std::string &prefix) {
    for (size_t i = 0; i < messages.size(); i++)
        if (messages[i].text.rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1;
}

// Writes block until a write fails; returns its errno, with *failed_at the
// offset of the failing write.
int write_until_failure(int fd, off_t *failed_at) {
    for (off_t block = 0; block < 64; block++) {
        const std::string bytes = test::random_bytes(BLOCK, static_cast<uint64_t>(block));
        if (pwrite(fd, bytes.data(), BLOCK, block * BLOCK) != BLOCK) {
            *failed_at = block * BLOCK;
            return errno;
        }
    }
    return 0;
}

}  // namespace

// The start and end of serving with both absolute paths, a failed write
// (which file, errno, offset, length) and a start refused beside the running
// server, all as ident quorletfs, facility daemon, with the PID.
TEST(LogTest, ServingFailuresAndRefusalsAreLogged) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("a mount namespace");
    test::SyslogDir logged;
    const std::string &dir = logged.path();
    pid_t server_pid;
    {
        // The 16th block's slot lies past the limit.
        IsolatedServer server(dir, {"prlimit", "--fsize=" + std::to_string(16 * BLOCK)});
        server_pid = server.pid();
        int fd = ::open(server.file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << server.file() << ": " << strerror(errno);
        off_t failed_at = -1;
        EXPECT_EQ(write_until_failure(fd, &failed_at), EFBIG);
        EXPECT_EQ(failed_at, 15 * BLOCK);
        EXPECT_EQ(fsync(fd), -1);
        close(fd);
        std::filesystem::create_directory(dir + "/mnt2");
        test::Result refused = server.in_namespace({test::BINARY, "quorlet.idx", "quorlet.dat", "mnt2"});
        EXPECT_EQ(refused.status, 14) << refused.out << refused.err;
        EXPECT_EQ(server.unmount(), 0);
    }
    const std::vector<std::string> raw = logged.log().messages("stopped serving", std::chrono::seconds(10));
    const std::vector<Message> messages = parsed(raw);
    for (const Message &message : messages) {
        EXPECT_EQ(message.facility, 3) << "not facility daemon:\n" << listed(raw);
        EXPECT_GT(message.pid, 0) << "no ident quorletfs[PID]:\n" << listed(raw);
    }
    const std::string volume = dir + "/quorlet.idx and " + dir + "/quorlet.dat";
    const long start = find(messages, "serving " + volume + " on " + dir + "/mnt");
    const long failure =
        find(messages, "write of 4096 bytes at offset 61440 failed: " + dir + "/quorlet.dat: " + strerror(EFBIG));
    const std::string held = "held by another quorletfs server (PID " + std::to_string(server_pid) + ")";
    const long refusal = find(messages, "refused to serve " + volume + ": quorlet.dat: " + held);
    const long end = find(messages, "stopped serving " + volume + " on " + dir + "/mnt (status 0)");
    EXPECT_GE(start, 0) << listed(raw);
    EXPECT_GE(failure, 0) << listed(raw);
    EXPECT_GE(refusal, 0) << listed(raw);
    ASSERT_GE(end, 0) << listed(raw);
    EXPECT_LT(start, failure) << listed(raw);
    EXPECT_LT(failure, end) << listed(raw);
    EXPECT_EQ(messages[static_cast<size_t>(end)].pid, server_pid);
    if (start >= 0) {
        EXPECT_EQ(messages[static_cast<size_t>(start)].pid, server_pid) << "the start is logged by the server itself";
    }
    if (refusal >= 0) {
        EXPECT_NE(messages[static_cast<size_t>(refusal)].pid, server_pid) << "the refused start logs as itself";
    }
    // Serving at LOG_INFO, what went wrong at LOG_ERR.
    for (long at : {start, failure, refusal, end}) {
        if (at >= 0) {
            EXPECT_EQ(messages[static_cast<size_t>(at)].severity, at == start || at == end ? 6 : 3)
                << raw[static_cast<size_t>(at)];
        }
    }
}

// A failing disk fails every request: what goes out stays within
// logging::FAILURES_PER_SECOND a second, and the count of what was left out
// follows, before the end of serving at the latest, so that every failure is
// accounted for.
TEST(LogTest, FailuresAreRateLimited) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("a mount namespace");
    test::SyslogDir logged;
    const std::string &dir = logged.path();
    constexpr long FAILURES = 500;
    Clock::duration took;
    {
        IsolatedServer server(dir, {"prlimit", "--fsize=" + std::to_string(BLOCK)});
        int fd = ::open(server.file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << server.file() << ": " << strerror(errno);
        const std::string bytes(BLOCK, 'f');
        const auto began = Clock::now();
        // Block 0's slot lies past the limit, every time.
        for (long i = 0; i < FAILURES; i++) EXPECT_EQ(pwrite(fd, bytes.data(), BLOCK, 0), -1);
        took = Clock::now() - began;
        close(fd);
        EXPECT_EQ(server.unmount(), 0);
    }
    const std::vector<std::string> raw = logged.log().messages("stopped serving", std::chrono::seconds(10));
    long sent = 0, left_out = 0;
    static const std::regex count(R"((\d+) more failures not logged.*)");
    for (const Message &message : parsed(raw)) {
        std::smatch match;
        if (message.text.rfind("write of 4096 bytes at offset 0 failed: ", 0) == 0)
            sent++;
        else if (std::regex_match(message.text, match, count))
            left_out += std::stol(match[1]);
    }
    EXPECT_EQ(sent + left_out, FAILURES) << listed(raw);
    // The writes touch at most one window more than the whole seconds they
    // took; one more for the end of serving's count.
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2;
    EXPECT_LE(sent, static_cast<long>(logging::FAILURES_PER_SECOND) * seconds) << listed(raw);
}

// A log that takes nothing, its queue full (a stalled journal, perhaps on the
// failing disk itself), holds up nothing: the start, 30 concurrent failing
// writes, the sync that reports them and the end after an unmount all go
// ahead. What could not be sent is counted, and the count goes out once the
// log takes messages again, here before the end of serving. A request that
// waited on the log would wait until the listener reads again, which it
// does once the wait has been given up.
TEST(LogTest, AFullLogHoldsUpNothing) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("a mount namespace");
    constexpr auto PATIENCE = std::chrono::seconds(20);
    for (bool read_again_before_the_end : {false, true}) {
        SCOPED_TRACE(read_again_before_the_end ? "the log reads again before the end" : "the log stays full");
        test::SyslogDir logged;
        const std::string &dir = logged.path();
        ASSERT_GT(logged.log().stall(), 0);
        {
            // timeout ends a start that waits on the log. Block 0's slot lies
            // past the limit.
            IsolatedServer server(
                dir, {"timeout", std::to_string(PATIENCE.count()), "prlimit", "--fsize=" + std::to_string(BLOCK)});
            const auto deadline = Clock::now() + PATIENCE;
            bool waited = false;
            // What the server answers. Past the deadline the log is read
            // again, so that an answer that waits on it comes and the test
            // can end.
            auto answer = [&](std::future<int> &pending) {
                if (pending.wait_until(deadline) != std::future_status::ready) {
                    waited = true;
                    logged.log().resume();
                }
                return pending.get();
            };
            std::future<int> opened =
                std::async(std::launch::async, [&] { return ::open(server.file().c_str(), O_RDWR); });
            const int fd = answer(opened);
            ASSERT_GE(fd, 0) << server.file();
            const std::string bytes(BLOCK, 'f');
            std::vector<std::future<int>> writes;
            for (int i = 0; i < 30; i++)
                writes.push_back(std::async(std::launch::async,
                                            [&] { return pwrite(fd, bytes.data(), BLOCK, 0) == BLOCK ? 0 : errno; }));
            for (std::future<int> &write : writes) EXPECT_EQ(answer(write), EFBIG);
            std::future<int> synced = std::async(std::launch::async, [&] { return fsync(fd) == 0 ? 0 : errno; });
            EXPECT_EQ(answer(synced), EFBIG);
            EXPECT_FALSE(waited) << "the server waited on the log";
            close(fd);
            if (read_again_before_the_end) logged.log().resume();
            EXPECT_EQ(server.unmount(), 0) << "the server did not end after its unmount";
        }
        logged.log().resume();
        // What the listener has read within a second, fillers included.
        const std::vector<std::string> raw = logged.log().messages("stopped serving", std::chrono::seconds(1));
        const std::vector<Message> messages = parsed(raw);
        if (!read_again_before_the_end) {
            EXPECT_EQ(
                std::count_if(messages.begin(), messages.end(), [](const Message &message) { return message.pid > 0; }),
                0)
                << "the full log took messages of the server's:\n"
                << listed(raw);
            continue;
        }
        static const std::regex count(R"((\d+) more failures not logged.*)");
        long left_out = 0;
        for (const Message &message : messages) {
            std::smatch match;
            if (std::regex_match(message.text, match, count)) left_out += std::stol(match[1]);
        }
        EXPECT_EQ(left_out, 30) << listed(raw);
        EXPECT_NE(listed(raw).find("; 1 start, end or refusal lines not logged"), std::string::npos) << listed(raw);
        EXPECT_GE(find(messages, "stopped serving "), 0) << listed(raw);
    }
}
