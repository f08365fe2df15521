// Every rename, unlink, link and fsync of a convert (or a sparsify) onto a
// volume, interrupted in turn by SIGINT and by SIGKILL: the final names
// never hold an index beside a data file it was not written for, and the
// same command again completes the convert; so does the one command that
// check and the server print, with or without --force, and it does nothing
// else. check names what a SIGKILL left behind. An interrupted convert's own
// completion is interrupted the same way. A volume or image created under
// the destination's names while a convert is stopped at a call is never
// replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr size_t BLOCK = 4096;
constexpr size_t BLOCKS = 8;  // the served bytes compared

// The served file's first BLOCKS blocks, decoded from whole files.
std::string served(const std::string &index, const std::string &data) {
    std::vector<int64_t> entries = test::index_entries(index);
    std::string bytes = test::read_file(data), out(BLOCKS * BLOCK, '\0');
    for (size_t block = 0; block < BLOCKS && block < entries.size(); block++) {
        auto entry = static_cast<size_t>(entries[block]);
        if (entries[block] > 0 && entry < bytes.size())
            out.replace(block * BLOCK, std::min(BLOCK, bytes.size() - entry), bytes, entry,
                        std::min(BLOCK, bytes.size() - entry));
    }
    return out;
}

// The old volume: blocks 0, 1, 2 (all zeros) and 5 in slots 1, 3, 4 and 5,
// slot 2 unused. Compacted, block 1 moves to slot 2, so an old index beside
// a new data file serves other bytes.
void write_old_volume(const test::TempDir &dir) {
    test::write_file(dir / "v.idx", test::encode_entries({4096, 12288, 16384, 0, 0, 20480}));
    test::write_sparse(dir / "v.dat", 6 * BLOCK);
    test::write_at(dir / "v.dat", test::random_bytes(BLOCK, 1), 1 * BLOCK);
    test::write_at(dir / "v.dat", test::random_bytes(BLOCK, 2), 3 * BLOCK);
    test::write_at(dir / "v.dat", std::string(BLOCK, '\0'), 4 * BLOCK);
    test::write_at(dir / "v.dat", test::random_bytes(BLOCK, 3), 5 * BLOCK);
}

std::string old_contents() {
    std::string bytes(BLOCKS * BLOCK, '\0');
    bytes.replace(0, BLOCK, test::random_bytes(BLOCK, 1));
    bytes.replace(BLOCK, BLOCK, test::random_bytes(BLOCK, 2));
    bytes.replace(5 * BLOCK, BLOCK, test::random_bytes(BLOCK, 3));
    return bytes;
}

std::string new_contents() {
    std::string bytes(BLOCKS * BLOCK, '\0');
    for (size_t block : {0, 1, 2, 7}) bytes.replace(block * BLOCK, BLOCK, test::random_bytes(BLOCK, 10 + block));
    return bytes;
}

struct Scenario {
    const char *name;
    bool old_volume;  // v.idx and v.dat exist before the convert
    bool in_place;    // the source is v.idx v.dat itself
    bool sparsify = false;
};

const Scenario SCENARIOS[] = {
    {"a new volume", false, false},
    {"replacing another volume", true, false},
    {"compacting in place", true, true},
};

// Nothing in the old volume is a filesystem, so sparsify keeps what
// compacting keeps, and puts it in place the same way.
const Scenario SPARSIFYING = {"sparsifying in place", true, true, true};

std::vector<std::string> command(const Scenario &scenario, const test::TempDir &dir) {
    if (scenario.sparsify) return {"sparsify", dir / "v.idx", dir / "v.dat"};
    if (scenario.in_place)
        return {"convert", "--force", "-O", "quorlet", dir / "v.idx", dir / "v.dat", dir / "v.idx", dir / "v.dat"};
    return {"convert", "--force", "-O", "quorlet", dir / "new.img", dir / "v.idx", dir / "v.dat"};
}

void set_up(const Scenario &scenario, const test::TempDir &dir) {
    if (scenario.old_volume) write_old_volume(dir);
    if (!scenario.in_place) test::write_file(dir / "new.img", new_contents());
}

struct Interruption {
    long at;  // the call, from 1
    int signum;
};

// Runs quorletfs-img with the shim preloaded, interrupted before call at (0:
// never); returns its result and how many calls it reached.
test::Result run_interrupted(const std::vector<std::string> &args, Interruption interruption, long *calls = nullptr) {
    test::TempDir scratch;
    std::string count = scratch / "count";
    setenv("LD_PRELOAD", IMG_INTERRUPT_SHIM, 1);
    setenv("QUORLET_INTERRUPT_AT", std::to_string(interruption.at).c_str(), 1);
    setenv("QUORLET_INTERRUPT_SIGNAL", std::to_string(interruption.signum).c_str(), 1);
    setenv("QUORLET_INTERRUPT_COUNT", count.c_str(), 1);
    test::Defer restore([] {
        for (const char *name :
             {"LD_PRELOAD", "QUORLET_INTERRUPT_AT", "QUORLET_INTERRUPT_SIGNAL", "QUORLET_INTERRUPT_COUNT"})
            unsetenv(name);
    });
    test::Result result = test::img(args);
    if (calls != nullptr) *calls = test::file_exists(count) ? std::stol(test::read_file(count)) : -1;
    return result;
}

std::set<std::string> names_in(const test::TempDir &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    return names;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The files a convert that was ended leaves: its temporaries, and a new
// data file without a new index.
std::vector<std::string> leftovers(const test::TempDir &dir) {
    std::vector<std::string> found;
    for (const std::string &name : names_in(dir))
        if (name.find(".convert-tmp") != std::string::npos ||
            (name == "v.dat.convert-new" && !test::file_exists(dir / "v.idx.convert-new")))
            found.push_back(dir / name);
    return found;
}

// What the final names may hold after an interruption: the old volume, the
// new one, a new index waiting beside either the old volume or a data file
// alone (an interrupted convert, which check reports as such), or for a new
// volume nothing yet.
void expect_whole(const Scenario &scenario, const test::TempDir &dir, int signum) {
    const std::string index = dir / "v.idx", data = dir / "v.dat";
    const std::string wanted = scenario.in_place ? old_contents() : new_contents();
    bool has_index = test::file_exists(index), has_data = test::file_exists(data);
    EXPECT_FALSE(has_index && !has_data) << "an index without its data file";
    if (has_index && has_data) {
        std::string bytes = served(index, data);
        EXPECT_TRUE(bytes == wanted || (scenario.old_volume && bytes == old_contents()))
            << "the index does not belong to the data file beside it";
    }
    // A new index waiting beside the old one is still a convert to complete,
    // which check reports and the server refuses to start on.
    if (test::file_exists(dir / "v.idx.convert-new")) {
        test::Result check = test::img({"check", index, data});
        EXPECT_EQ(check.status, 4) << check.out << check.err;
        EXPECT_NE(check.out.find("interrupted convert"), std::string::npos) << check.out;
    } else if (has_index && has_data) {
        EXPECT_EQ(test::img({"check", index, data}).status, 0);
    } else {
        EXPECT_FALSE(scenario.old_volume) << "the old volume is gone and no new one waits";
        EXPECT_FALSE(has_data);
    }
    // check names what a SIGKILL left, wherever it can read the pair.
    if ((has_index && has_data) || test::file_exists(dir / "v.idx.convert-new")) {
        test::Result json = test::img({"check", "--output=json", index, data});
        for (const std::string &leftover : leftovers(dir))
            EXPECT_NE(json.out.find("{\"filename\": \"" + leftover +
                                    "\", \"length\": " + std::to_string(test::file_size(leftover))),
                      std::string::npos)
                << leftover << " is not named:\n"
                << json.out;
    }
    // A signal that can be caught removes the files half-written.
    if (signum == SIGKILL) return;
    for (const std::string &name : names_in(dir)) EXPECT_EQ(name.find(".convert-tmp"), std::string::npos) << name;
}

// The same command again ends with the new volume, clean, and nothing else.
void expect_completed_by_rerun(const Scenario &scenario, const test::TempDir &dir) {
    std::vector<std::string> args = command(scenario, dir);
    test::Result rerun = test::img(args);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    // An interrupted convert is completed, and that is all the rerun did.
    if (rerun.err.find("completed the interrupted convert") != std::string::npos) rerun = test::img(args);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(served(dir / "v.idx", dir / "v.dat") == (scenario.in_place ? old_contents() : new_contents()));
    EXPECT_EQ(test::img({"check", dir / "v.idx", dir / "v.dat"}).status, 0);
    std::set<std::string> expected = {"v.idx", "v.dat"};
    if (!scenario.in_place) expected.insert("new.img");
    EXPECT_EQ(names_in(dir), expected);
}

// The command that check prints to complete the interrupted convert in
// dir; where asked, checks that the server, refusing to start, prints the
// same.
std::string printed_command(const test::TempDir &dir, bool ask_server) {
    test::Result check = test::img({"check", "--output=json", dir / "v.idx", dir / "v.dat"});
    const std::string key = "\"command\": \"";
    size_t at = check.out.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "check prints no command:\n" << check.out;
        return "";
    }
    at += key.size();
    std::string command = check.out.substr(at, check.out.find('"', at) - at);
    if (ask_server) {
        test::Result server = test::run({test::BINARY, dir / "v.idx", dir / "v.dat", dir / "mnt"});
        EXPECT_EQ(server.status, 14) << server.err;
        EXPECT_NE(server.err.find(command), std::string::npos) << server.err;
    }
    return command;
}

// In a copy of the state that an interruption left in state, the printed
// command ends with the new volume, with or without --force, and does
// nothing else: the files that waited are the ones in place, and nothing
// else is left.
void expect_completed_by_printed_command(const Scenario &scenario, const test::TempDir &state) {
    printed_command(state, true);
    const std::string bin = std::filesystem::path(test::IMG_BINARY).parent_path();
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "the printed command with --force" : "the printed command");
        test::TempDir dir;
        // Names that share a file (a link that went in where RENAME_NOREPLACE
        // did not) share it in the copy too.
        std::map<ino_t, std::string> copied;
        for (const std::string &name : names_in(state)) {
            auto [first, added] = copied.emplace(inode_of(state / name), name);
            if (added) {
                std::filesystem::copy_file(state / name, dir / name);
            } else {
                std::filesystem::create_hard_link(dir / first->second, dir / name);
            }
        }
        const std::string new_data = test::file_exists(dir / "v.dat.convert-new") ? "v.dat.convert-new" : "v.dat";
        const ino_t waiting_index = inode_of(dir / "v.idx.convert-new"), waiting_data = inode_of(dir / new_data);
        const std::string printed = printed_command(dir, false);
        test::Result completed =
            test::run({"env", "PATH=" + bin + ":" + getenv("PATH"), "sh", "-c", printed + (force ? " --force" : "")});
        ASSERT_EQ(completed.status, 0) << printed << "\n" << completed.err;
        EXPECT_NE(completed.err.find("completed the interrupted convert"), std::string::npos) << completed.err;
        EXPECT_TRUE(served(dir / "v.idx", dir / "v.dat") == (scenario.in_place ? old_contents() : new_contents()));
        EXPECT_EQ(inode_of(dir / "v.idx"), waiting_index) << "not the index that waited";
        EXPECT_EQ(inode_of(dir / "v.dat"), waiting_data) << "not the data file that waited";
        EXPECT_EQ(test::img({"check", dir / "v.idx", dir / "v.dat"}).status, 0);
        std::set<std::string> expected = {"v.idx", "v.dat"};
        if (!scenario.in_place) expected.insert("new.img");
        EXPECT_EQ(names_in(dir), expected);
    }
}

// Interrupts the convert (after the interruptions before) at each call in
// turn with each signal; where that leaves an interrupted convert, does the
// same to the command that completes it.
void interrupt_each_call(const Scenario &scenario, const std::vector<Interruption> &before) {
    long calls = 0;
    {
        test::TempDir dir;
        set_up(scenario, dir);
        for (const Interruption &interruption : before) run_interrupted(command(scenario, dir), interruption);
        ASSERT_EQ(run_interrupted(command(scenario, dir), {0, 0}, &calls).status, 0);
        ASSERT_GT(calls, 0);
    }
    for (long at = 1; at <= calls; at++) {
        for (int signum : {SIGINT, SIGKILL}) {
            SCOPED_TRACE(std::string(scenario.name) + (before.empty() ? "" : ", completing it") + ": " +
                         (signum == SIGKILL ? "SIGKILL" : "SIGINT") + " before call " + std::to_string(at));
            test::TempDir dir;
            set_up(scenario, dir);
            std::vector<Interruption> interruptions = before;
            interruptions.push_back({at, signum});
            for (const Interruption &interruption : interruptions)
                run_interrupted(command(scenario, dir), interruption);
            expect_whole(scenario, dir, signum);
            bool waiting = !test::file_exists(dir / "v.idx") && test::file_exists(dir / "v.idx.convert-new");
            if (waiting && before.empty()) interrupt_each_call(scenario, interruptions);
            // The whole new pair waiting beside the old one is a convert to
            // complete too, and so is each state its completion leaves.
            bool beside_old = test::file_exists(dir / "v.idx") && test::file_exists(dir / "v.idx.convert-new");
            if (beside_old && before.empty()) interrupt_each_call(scenario, interruptions);
            if (test::file_exists(dir / "v.idx.convert-new")) expect_completed_by_printed_command(scenario, dir);
            expect_completed_by_rerun(scenario, dir);
        }
    }
}

// Starts quorletfs-img with the shim preloaded, stopped (SIGSTOP) before call
// at, its standard error going to err; returns its PID once it has stopped,
// or -1 when it ended before reaching that call.
pid_t start_stopped(const std::vector<std::string> &args, long at, const std::string &err) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", IMG_INTERRUPT_SHIM, 1);
        setenv("QUORLET_INTERRUPT_AT", std::to_string(at).c_str(), 1);
        setenv("QUORLET_INTERRUPT_SIGNAL", std::to_string(SIGSTOP).c_str(), 1);
        int null = open("/dev/null", O_RDWR), out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(out, 2);
        std::vector<char *> argv = {const_cast<char *>(test::IMG_BINARY.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid) return -1;
    return WIFSTOPPED(status) ? pid : -1;
}

// Lets a stopped process go on and returns its exit status (128 + signal).
int resume(pid_t pid) {
    kill(pid, SIGCONT);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A volume created under the convert's destination names while it runs
// (stopped before each of its calls in turn), and written as a server writes
// it: by quorletfs-img create where it may be, else made beside and moved
// in, as from a backup; the index alone where the convert's data file is in
// place already. The convert never renames over it: it fails, naming the
// file, and removes its own new files, and the volume is the one created,
// whole.
TEST(ImgInterruptTest, ConvertNeverReplacesAVolumeCreatedWhileItRan) {
    const std::vector<std::string> args_in = {"convert", "-O", "quorlet", "new.img", "v.idx", "v.dat"};
    auto args_for = [&args_in](const test::TempDir &dir) {
        std::vector<std::string> args = {args_in[0], args_in[1], args_in[2]};
        for (size_t i = 3; i < args_in.size(); i++) args.push_back(dir / args_in[i]);
        return args;
    };
    long calls = 0;
    {
        test::TempDir dir;
        test::write_file(dir / "new.img", new_contents());
        ASSERT_EQ(run_interrupted(args_for(dir), {0, 0}, &calls).status, 0);
        ASSERT_GT(calls, 0);
    }
    const std::string made_bytes = test::random_bytes(BLOCK, 99);
    int made[3] = {};  // by create in place, moved in, the index alone
    for (long at = 1; at <= calls; at++) {
        SCOPED_TRACE("created before call " + std::to_string(at));
        test::TempDir dir;
        test::write_file(dir / "new.img", new_contents());
        const std::string index = dir / "v.idx", data = dir / "v.dat";
        const std::string err = dir / "err";
        pid_t pid = start_stopped(args_for(dir), at, err);
        ASSERT_GT(pid, 0);
        test::Defer reap([&pid] {
            if (pid > 0 && kill(pid, SIGKILL) == 0) resume(pid);
        });
        if (test::file_exists(index)) continue;  // the new volume is in place
        const bool data_there = test::file_exists(data);
        const bool waiting = test::file_exists(index + ".convert-new") || test::file_exists(data + ".convert-new");
        if (data_there) {
            test::write_file(index, test::encode_entries({}));
        } else if (!waiting) {
            ASSERT_EQ(test::img({"create", index, data}).status, 0);
        } else {
            std::filesystem::create_directory(dir / "made");
            ASSERT_EQ(test::img({"create", dir / "made/v.idx", dir / "made/v.dat"}).status, 0);
            for (const char *name : {"v.dat", "v.idx"})
                std::filesystem::rename(dir / (std::string("made/") + name), dir / name);
            std::filesystem::remove(dir / "made");
        }
        if (!data_there) {
            test::write_at(index, test::encode_entries({4096}), 0);
            test::write_at(data, std::string(BLOCK, '\0') + made_bytes, 0);
        }
        const ino_t made_index = inode_of(index), made_data = inode_of(data);

        EXPECT_EQ(resume(pid), 1);
        pid = -1;
        made[data_there ? 2 : waiting ? 1 : 0]++;
        const std::string said = test::read_file(err);
        EXPECT_NE(said.find((data_there ? index : data) + " was created while the convert ran"), std::string::npos)
            << said;
        EXPECT_EQ(inode_of(index), made_index);
        if (data_there) {
            EXPECT_EQ(test::read_file(index), "");
            EXPECT_EQ(names_in(dir), (std::set<std::string>{"new.img", "v.idx", "err"}));
        } else {
            EXPECT_EQ(inode_of(data), made_data);
            EXPECT_EQ(test::stored_bytes(index, data, 0, BLOCK), made_bytes);
            EXPECT_EQ(test::img({"check", index, data}).status, 0);
            EXPECT_EQ(names_in(dir), (std::set<std::string>{"new.img", "v.idx", "v.dat", "err"}));
        }
    }
    for (int count : made) EXPECT_GT(count, 0);
}

// The completion of an interrupted convert into a new volume (its whole new
// pair waiting) is no different: a volume moved in under its names
// meanwhile stays as it was made, and so do the waiting files, the
// convert's only result, for the same command to complete once it is moved
// away.
TEST(ImgInterruptTest, CompletionNeverReplacesAVolumeCreatedWhileItRan) {
    auto set_up_waiting = [](const test::TempDir &dir) {
        test::write_file(dir / "v.idx.convert-new", test::encode_entries({4096}));
        test::write_file(dir / "v.dat.convert-new", std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 1));
    };
    auto completion = [](const test::TempDir &dir) {
        return std::vector<std::string>{"convert",     "-O",          "quorlet",    dir / "v.idx",
                                        dir / "v.dat", dir / "v.idx", dir / "v.dat"};
    };
    long calls = 0;
    {
        test::TempDir dir;
        set_up_waiting(dir);
        ASSERT_EQ(run_interrupted(completion(dir), {0, 0}, &calls).status, 0);
        ASSERT_GT(calls, 0);
    }
    int made = 0;
    for (long at = 1; at <= calls; at++) {
        SCOPED_TRACE("created before call " + std::to_string(at));
        test::TempDir dir;
        set_up_waiting(dir);
        pid_t pid = start_stopped(completion(dir), at, dir / "err");
        ASSERT_GT(pid, 0);
        test::Defer reap([&pid] {
            if (pid > 0 && kill(pid, SIGKILL) == 0) resume(pid);
        });
        if (test::file_exists(dir / "v.dat")) continue;  // the waiting data file is in place
        std::filesystem::create_directory(dir / "made");
        ASSERT_EQ(test::img({"create", dir / "made/v.idx", dir / "made/v.dat"}).status, 0);
        test::write_file(dir / "made/v.idx", test::encode_entries({4096}));
        test::write_file(dir / "made/v.dat", std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 99));
        for (const char *name : {"v.dat", "v.idx"})
            std::filesystem::rename(dir / (std::string("made/") + name), dir / name);
        std::filesystem::remove(dir / "made");
        EXPECT_EQ(resume(pid), 1);
        pid = -1;
        made++;
        const std::string said = test::read_file(dir / "err");
        EXPECT_NE(said.find(dir / "v.dat was created while the interrupted convert"), std::string::npos) << said;
        EXPECT_EQ(test::stored_bytes(dir / "v.idx", dir / "v.dat", 0, BLOCK), test::random_bytes(BLOCK, 99));
        EXPECT_EQ(test::read_file(dir / "v.dat.convert-new"), std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 1));
        EXPECT_EQ(test::read_file(dir / "v.idx.convert-new"), test::encode_entries({4096}));
    }
    EXPECT_GT(made, 0);
}

// The same for a raw image: a file created under its name while the convert
// runs stays as it was made.
TEST(ImgInterruptTest, ConvertNeverReplacesARawImageCreatedWhileItRan) {
    long calls = 0;
    {
        test::TempDir dir;
        test::write_file(dir / "new.img", new_contents());
        ASSERT_EQ(run_interrupted({"convert", dir / "new.img", dir / "v.raw"}, {0, 0}, &calls).status, 0);
        ASSERT_GT(calls, 0);
    }
    int made = 0;
    for (long at = 1; at <= calls; at++) {
        SCOPED_TRACE("created before call " + std::to_string(at));
        test::TempDir dir;
        test::write_file(dir / "new.img", new_contents());
        pid_t pid = start_stopped({"convert", dir / "new.img", dir / "v.raw"}, at, dir / "err");
        ASSERT_GT(pid, 0);
        test::Defer reap([&pid] {
            if (pid > 0 && kill(pid, SIGKILL) == 0) resume(pid);
        });
        if (test::file_exists(dir / "v.raw")) continue;
        test::write_file(dir / "v.raw", "made while it ran");
        EXPECT_EQ(resume(pid), 1);
        pid = -1;
        made++;
        EXPECT_NE(test::read_file(dir / "err").find(dir / "v.raw was created while the convert ran"), std::string::npos)
            << test::read_file(dir / "err");
        // Not read whole: a convert that replaced it left 1 GiB there.
        EXPECT_EQ(test::file_size(dir / "v.raw"), 17);
        EXPECT_TRUE(test::file_size(dir / "v.raw") == 17 && test::read_file(dir / "v.raw") == "made while it ran");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"new.img", "v.raw", "err"}));
    }
    EXPECT_GT(made, 0);
}

TEST(ImgInterruptTest, ConvertIsWholeAfterAnInterruptionAtEveryCall) {
    for (const Scenario &scenario : SCENARIOS) interrupt_each_call(scenario, {});
}

// Where the file system lacks RENAME_NOREPLACE, a new name goes in as a
// link and the unlink of the old one: a stop between the two is an
// interrupted convert too.
TEST(ImgInterruptTest, ConvertIsWholeWhereTheFileSystemLacksRenameNoreplace) {
    setenv("QUORLET_NO_RENAME_NOREPLACE", "1", 1);
    test::Defer restore([] { unsetenv("QUORLET_NO_RENAME_NOREPLACE"); });
    // A new volume: both of its files go in so.
    interrupt_each_call(SCENARIOS[0], {});
}

TEST(ImgInterruptTest, SparsifyIsWholeAfterAnInterruptionAtEveryCall) { interrupt_each_call(SPARSIFYING, {}); }

}  // namespace
