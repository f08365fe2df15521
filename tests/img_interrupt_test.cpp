// Every rename, unlink, link and fsync of a convert (or a sparsify) onto a
// volume, interrupted in turn by SIGINT and by SIGKILL: the final names
// never hold an index beside a data file it was not written for, and the
// same command again completes the convert; so does the one command that
// check and the server print, with or without --force, and it does nothing
// else. check names what a SIGKILL left behind. An interrupted convert's own
// completion is interrupted the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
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
        for (const std::string &name : names_in(state)) std::filesystem::copy_file(state / name, dir / name);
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

TEST(ImgInterruptTest, ConvertIsWholeAfterAnInterruptionAtEveryCall) {
    for (const Scenario &scenario : SCENARIOS) interrupt_each_call(scenario, {});
}

TEST(ImgInterruptTest, SparsifyIsWholeAfterAnInterruptionAtEveryCall) { interrupt_each_call(SPARSIFYING, {}); }

}  // namespace
