// quorletfs-img on hand-made volumes: check's findings and exit statuses,
// map and info figures, and round trips through convert.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support.h"

namespace {

constexpr int64_t BLOCK = 4096;

struct Broken {
    const char *name;
    std::vector<int64_t> entries;
    off_t data_length;
    std::string index_tail;  // bytes after the entries
    int status;
    std::string finding;                              // must appear in check --json
    std::string text;                                 // how check's text report begins
    std::vector<int64_t> repaired;                    // the entries after check -r all
    std::vector<std::pair<off_t, char>> filled = {};  // slots written with a byte; the rest are holes
};

// One volume per finding. Data files are sparse but for the slots filled.
// clang-format off
const Broken BROKEN[] = {
    {"clean", {4096, 8192, 0, 12288}, 16384, "", 0,
     R"("status": "clean")", "clean:", {4096, 8192, 0, 12288}},
    {"negative", {4096, 0, -4096}, 8192, "", 2,
     R"("negative": {"count": 1, "first": [2]})", "corrupt: negative", {4096, 0, 0}},
    {"unaligned", {4096, 8192 + 12}, 12288, "", 2,
     R"("unaligned": {"count": 1, "first": [1]})", "corrupt: entries not a multiple", {4096, 0}},
    {"slot zero", {0, 4096, 100}, 8192, "", 2,
     R"("slot_zero": {"count": 1, "first": [2]})", "corrupt: entries naming slot 0", {0, 4096, 0}},
    {"beyond every slot", {int64_t{1} << 50, 4096}, 8192, "", 2,
     R"("out_of_range": {"count": 1, "first": [0]})", "corrupt: entries beyond any valid slot", {0, 4096}},
    {"slot named twice", {4096, 8192, 0, 4096}, 12288, "", 2,
     R"("duplicate": {"count": 1, "first": [3]})", "corrupt: slots also named", {4096, 8192, 0, 0}},
    // A write to one block would change the other, wherever the slot lies.
    {"slot past the data named twice", {4096, 12288, 12288}, 8192, "", 2,
     R"("duplicate": {"count": 1, "first": [2]})", "corrupt: slots also named", {4096, 0, 0}},
    {"slot beyond the data", {4096, 8192, 12288}, 8196, "", 3,
     R"("beyond_data": {"count": 1, "first": [2]})", "residue: slots at or beyond", {4096, 8192, 0}},
    {"partial last entry", {4096}, 8192, std::string("\x00\x20\x00", 3), 3,
     R"("partial_entry": true)",
     "residue: slots at or beyond the data file's end, read as zeros: 1 (blocks 1)\n"
     "residue: the last index entry is partial", {4096}},
    // What the server reads: the missing high-order bytes are zeros.
    {"partial last entry naming a slot", {4096}, 12288, std::string("\x00\x20", 2), 3,
     R"("partial_entry": true)", "residue: the last index entry is partial", {4096, 8192}},
    // A start skips a slot when the data file ends on a whole slot, and a
    // slot whose entry failed stays zeros: both are unused, not damage.
    {"unused slots", {4096, 0, 16384}, 20480, "", 0,
     R"("unused": {"count": 2, "first": [2, 3]})",
     "clean: 2 blocks stored, nothing found\n"
     "unused: slots that no entry names, reading as zeros (harmless): 2 (slots 2, 3)", {4096, 0, 16384},
     {{3, '\0'}}},
    // Bytes that no entry names, which no block reads: -r frees the slot
    // (the blocks named hold bytes, or it would be the wrong index).
    {"leaked slot", {4096, 0, 12288}, 16384, "", 3,
     R"("leaked": {"count": 1, "first": [2]})",
     "leak: slots in the data file that no entry names, holding bytes: 1 (slots 2)", {4096, 0, 12288},
     {{1, 'a'}, {2, 'x'}, {3, 'c'}}},
    {"corruption beats residue", {4096, -1, 8192 * 4}, 8192, "", 2,
     R"("beyond_data": {"count": 1, "first": [2]})", "corrupt: negative entries: 1 (blocks 1)\nresidue",
     {4096, 0, 0}},
};
// clang-format on

void write_volume(const test::TempDir &dir, const Broken &volume) {
    test::write_file(dir / "idx", test::encode_entries(volume.entries) + volume.index_tail);
    test::write_sparse(dir / "dat", volume.data_length);
    for (const auto &[slot, byte] : volume.filled) test::write_at(dir / "dat", std::string(BLOCK, byte), slot * BLOCK);
}

TEST(ImgCheckTest, FindsEachKindOfDamage) {
    for (const Broken &volume : BROKEN) {
        SCOPED_TRACE(volume.name);
        test::TempDir dir;
        write_volume(dir, volume);
        test::Result json = test::img({"check", "--json", dir / "idx", dir / "dat"});
        EXPECT_EQ(json.status, volume.status) << json.err;
        EXPECT_NE(json.out.find(volume.finding), std::string::npos) << json.out.substr(0, 600);
        EXPECT_NE(json.out.find("\"exit_status\": " + std::to_string(volume.status)), std::string::npos);
        test::Result text = test::img({"check", dir / "idx", dir / "dat"});
        EXPECT_EQ(text.status, volume.status);
        EXPECT_EQ(text.out.rfind(volume.text, 0), 0u) << text.out.substr(0, 300);
    }
}

// check -r all repairs each volume of the table in place, says so, and a
// check afterwards finds it clean.
TEST(ImgCheckTest, RepairsEachKindOfDamage) {
    for (const Broken &volume : BROKEN) {
        SCOPED_TRACE(volume.name);
        test::TempDir dir;
        write_volume(dir, volume);
        test::Result repair = test::img({"check", "-r", "all", dir / "idx", dir / "dat"});
        EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
        bool changed = volume.repaired != volume.entries || !volume.index_tail.empty() || volume.status != 0;
        EXPECT_EQ(repair.out.rfind("repaired: ", 0) == 0, changed) << repair.out;
        EXPECT_EQ(test::index_entries(dir / "idx"), volume.repaired);
        EXPECT_EQ(test::img({"check", dir / "idx", dir / "dat"}).status, 0);
    }
}

// -r leaks changes no block's bytes: it clears residue and leaves
// corruptions, whose blocks fail to read, for -r all.
TEST(ImgCheckTest, RepairOfLeaksLeavesCorruptions) {
    test::TempDir dir;
    test::write_file(dir / "idx", test::encode_entries({4096, -1, 8192 * 4}));
    test::write_sparse(dir / "dat", 8192);
    test::Result repair = test::img({"check", "-r", "leaks", "--output=json", dir / "idx", dir / "dat"});
    EXPECT_EQ(repair.status, 2) << repair.err;
    EXPECT_NE(repair.out.find(R"("repaired": {"beyond_data": {"count": 1, "first": [2]}, )"
                              R"("leaked": {"count": 0, "first": []}, "partial_entry": false)"),
              std::string::npos)
        << repair.out;
    EXPECT_EQ(test::index_entries(dir / "idx"), (std::vector<int64_t>{4096, -1, 0}));
}

// Missing files, directories, FIFOs and devices: refused at once (a FIFO
// must not block the open) with a message that names each file at fault.
TEST(ImgCheckTest, FailsWhenTheFilesCannotBeRead) {
    test::TempDir dir;
    test::write_file(dir / "idx", "");
    test::write_file(dir / "dat", "");
    test::write_sparse(dir / "disk.img", BLOCK);
    std::filesystem::create_directory(dir / "dir");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;  // in the message
    };
    const std::vector<Case> cases = {
        {{"check", dir / "missing", dir / "idx"}, {dir / "missing"}},
        {{"check", dir / "idx", dir / "missing"}, {dir / "missing"}},
        {{"check", dir / "dir", dir / "idx"}, {dir / "dir"}},
        {{"check", dir / "no.idx", dir / "no.dat"}, {dir / "no.idx", dir / "no.dat"}},
        {{"check", dir / "fifo", dir / "dat"}, {dir / "fifo", "not a regular file"}},
        {{"info", dir / "idx", dir / "fifo"}, {dir / "fifo", "not a regular file"}},
        {{"map", dir / "idx", "/dev/null"}, {"/dev/null", "not a regular file"}},
        {{"convert", "-O", "quorlet", dir / "fifo", dir / "v.idx", dir / "v.dat"}, {dir / "fifo"}},
        {{"convert", "--force", dir / "disk.img", dir / "fifo"}, {dir / "fifo", "not a regular file"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"timeout", "10", test::IMG_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::Result result = test::run(argv);
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2] + " " + c.args.back());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err.rfind("quorletfs-img: ", 0), 0u) << result.err;
        for (const std::string &name : c.named) EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(test::file_exists(dir / "v.idx"));
}

off_t disk_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The JSON string after "key": in text, with \" and \\ undone.
std::string json_string_of(const std::string &text, const std::string &key) {
    size_t at = text.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    std::string value;
    for (at += key.size() + 5; at < text.size() && text[at] != '"'; at++)
        value += text[at] == '\\' ? text[++at] : text[at];
    return value;
}

// An interrupted convert, in each state it can leave: a data file with no
// index beside the new index, the new data file waiting too, or the whole
// new pair waiting beside the old one. check and check -r say so with their
// own status and change nothing; check, info and the server print the one
// command that completes it, quoted for the shell; that command, with or
// without --force, moves the waiting files into place and does nothing else.
TEST(ImgCheckTest, ReportsAndCompletesAnInterruptedConvert) {
    struct State {
        const char *what;
        bool old_index, data_waits;
    };
    const State states[] = {
        {"the new data file is in place", false, false},
        {"the new data file waits too", false, true},
        {"the new pair waits beside the old one", true, true},
    };
    const std::string bin = std::filesystem::path(test::IMG_BINARY).parent_path();
    for (const State &state : states) {
        for (const char *folder : {"plain", "it's a \"disk\" $HOME"}) {
            for (bool force : {false, true}) {
                SCOPED_TRACE(std::string(state.what) + ", in " + folder + (force ? ", with --force" : ""));
                test::TempDir top;
                const std::string dir = top / folder;
                std::filesystem::create_directory(dir);
                const std::string index = dir + "/v.idx", data = dir + "/v.dat";
                const std::string new_data = std::string(BLOCK, '\0') + std::string(BLOCK, 'n');
                test::write_file(index + ".convert-new", test::encode_entries({0, 4096}));
                test::write_file(state.data_waits ? data + ".convert-new" : data, new_data);
                if (state.data_waits) test::write_file(data, std::string(BLOCK, '\0') + std::string(BLOCK, 'o'));
                if (state.old_index) test::write_file(index, test::encode_entries({4096}));
                const ino_t waiting_index = inode_of(index + ".convert-new");
                const ino_t waiting_data = inode_of(state.data_waits ? data + ".convert-new" : data);

                test::Result text = test::img({"check", index, data});
                EXPECT_EQ(text.status, 4);
                EXPECT_EQ(text.out.rfind("interrupted convert: ", 0), 0u) << text.out;
                const std::string lead = "run quorletfs-img convert again to complete it: ";
                size_t at = text.out.find(lead);
                ASSERT_NE(at, std::string::npos) << text.out;
                const std::string command = text.out.substr(at + lead.size(), text.out.find('\n') - at - lead.size());
                EXPECT_EQ(command.rfind("quorletfs-img convert -O quorlet ", 0), 0u) << command;
                test::Result json = test::img({"check", "--output=json", index, data});
                EXPECT_EQ(json.status, 4);
                EXPECT_EQ(json.out.rfind(R"({"status": "interrupted", "new_index": ")", 0), 0u) << json.out;
                EXPECT_EQ(json_string_of(json.out, "command"), command) << json.out;
                test::Result info = test::img({"info", index, data});
                EXPECT_EQ(info.status, state.old_index ? 0 : 1);
                if (!state.old_index) {
                    EXPECT_NE(info.err.find("a convert into it was interrupted"), std::string::npos) << info.err;
                }
                EXPECT_NE(info.err.find(command), std::string::npos) << info.err;
                test::Result server = test::run({test::BINARY, index, data, dir + "/mnt"});
                EXPECT_EQ(server.status, 14) << server.err;
                EXPECT_NE(server.err.find(command), std::string::npos) << server.err;

                for (const char *repair : {"leaks", "all"}) {
                    test::Result refused = test::img({"check", "-r", repair, index, data});
                    EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
                    EXPECT_NE(refused.out.find("run quorletfs-img convert again to complete it"), std::string::npos)
                        << refused.out;
                    EXPECT_EQ(test::file_exists(index), state.old_index);
                }
                test::Result completed = test::run(
                    {"env", "PATH=" + bin + ":" + getenv("PATH"), "sh", "-c", command + (force ? " --force" : "")});
                EXPECT_EQ(completed.status, 0) << completed.err;
                EXPECT_NE(completed.err.find("completed the interrupted convert"), std::string::npos) << completed.err;
                EXPECT_EQ(test::stored_bytes(index, data, BLOCK, 4), "nnnn");
                EXPECT_EQ(inode_of(index), waiting_index) << "the index was written again";
                EXPECT_EQ(inode_of(data), waiting_data) << "the data file was written again";
                std::set<std::string> names;
                for (const auto &entry : std::filesystem::directory_iterator(dir))
                    names.insert(entry.path().filename());
                EXPECT_EQ(names, (std::set<std::string>{"v.idx", "v.dat"}));
                EXPECT_EQ(test::img({"check", index, data}).status, 0);
            }
        }
    }
}

// A convert into other names never takes an interrupted convert's files for
// leftovers of its own, nor replaces them, with or without --force: a raw
// image onto the waiting index's name or its data file's, a volume that
// shares either name with it. Each is refused, naming the files that wait
// and the command that completes that convert, and leaves every file as it
// was; that command then completes it.
TEST(ImgConvertTest, NeverTakesAWaitingConvertsFiles) {
    struct State {
        const char *what;
        bool data_waits;  // the new data file waits too; else it is in place
    };
    struct Case {
        const State state;
        std::vector<std::string> args;  // after "convert", names in the test's directory
    };
    const State in_place = {"the new data file is in place", false}, waiting = {"the new pair waits", true};
    const std::vector<Case> cases = {
        {in_place, {"-f", "raw", "-O", "raw", "other.img", "A.idx"}},
        {in_place, {"--force", "-f", "raw", "-O", "raw", "other.img", "A.dat"}},
        {in_place, {"-f", "raw", "-O", "quorlet", "other.img", "A.idx", "C.dat"}},
        {in_place, {"--force", "-f", "raw", "-O", "quorlet", "other.img", "B.idx", "A.dat"}},
        {waiting, {"-f", "raw", "-O", "raw", "other.img", "A.idx"}},
        {waiting, {"-f", "raw", "-O", "raw", "other.img", "A.dat"}},
        {waiting, {"-f", "raw", "-O", "quorlet", "other.img", "B.idx", "A.dat"}},
        {waiting, {"-f", "raw", "-O", "quorlet", "other.img", "A.idx", "C.dat"}},
    };
    const std::string bin = std::filesystem::path(test::IMG_BINARY).parent_path();
    for (const Case &c : cases) {
        std::string typed = "convert";
        for (const std::string &arg : c.args) typed += " " + arg;
        SCOPED_TRACE(std::string(c.state.what) + ": " + typed);
        test::TempDir dir;
        const std::string index = dir / "A.idx", data = dir / "A.dat";
        const std::string new_data = c.state.data_waits ? data + ".convert-new" : data;
        test::write_file(index + ".convert-new", test::encode_entries({0, 4096}));
        test::write_file(new_data, std::string(BLOCK, '\0') + std::string(BLOCK, 'n'));
        test::write_file(dir / "other.img", std::string(BLOCK, 'o'));
        auto listing = [&dir] {
            std::set<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
                names.insert(entry.path().filename());
            return names;
        };
        const std::set<std::string> before = listing();
        const ino_t waiting_index = inode_of(index + ".convert-new"), waiting_data = inode_of(new_data);

        std::vector<std::string> args = {"convert"};
        for (const std::string &arg : c.args) args.push_back(arg.find('.') == std::string::npos ? arg : dir / arg);
        test::Result refused = test::img(args);
        EXPECT_EQ(refused.status, 1) << refused.err;
        const std::string command = "quorletfs-img convert -O quorlet " + index + " " + data + " " + index + " " + data;
        for (const std::string &said : {index + ".convert-new", command, std::string("nothing was written")})
            EXPECT_NE(refused.err.find(said), std::string::npos) << said << "\n" << refused.err;
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(inode_of(index + ".convert-new"), waiting_index);
        EXPECT_EQ(inode_of(new_data), waiting_data);

        test::Result completed = test::run({"env", "PATH=" + bin + ":" + getenv("PATH"), "sh", "-c", command});
        EXPECT_EQ(completed.status, 0) << completed.err;
        EXPECT_EQ(test::stored_bytes(index, data, BLOCK, 4), "nnnn");
        EXPECT_EQ(inode_of(index), waiting_index);
        EXPECT_EQ(inode_of(data), waiting_data);
    }
}

// Files that an ended convert left beside the pair (SIGKILL, power loss):
// check names each with its size, in the text and the JSON, without
// changing its status; the next convert into the pair removes them.
TEST(ImgCheckTest, NamesWhatAnEndedConvertLeft) {
    test::TempDir dir;
    const std::string index = dir / "v.idx", data = dir / "v.dat";
    test::write_file(index, test::encode_entries({4096}));
    test::write_file(data, std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 1));
    test::write_file(index + ".convert-tmp", std::string(3000, 'i'));
    test::write_sparse(data + ".convert-tmp", off_t{1} << 20);
    test::write_at(data + ".convert-tmp", test::random_bytes(2 * BLOCK, 2), BLOCK);
    // A new data file without a new index beside the index: a convert
    // ended before its index was ready.
    test::write_file(data + ".convert-new", test::random_bytes(BLOCK, 3));

    test::Result text = test::img({"check", index, data});
    EXPECT_EQ(text.status, 0) << text.out;
    test::Result json = test::img({"check", "--output=json", index, data});
    EXPECT_EQ(json.status, 0);
    for (const std::string &leftover : {index + ".convert-tmp", data + ".convert-tmp", data + ".convert-new"}) {
        SCOPED_TRACE(leftover);
        const std::string length = std::to_string(test::file_size(leftover));
        const std::string disk = std::to_string(disk_size(leftover));
        EXPECT_NE(text.out.find("leftover: " + leftover + ", " + length + " bytes, " + disk + " on disk"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(json.out.find("{\"filename\": \"" + leftover + "\", \"length\": " + length +
                                ", \"disk_size\": " + disk + "}"),
                  std::string::npos)
            << json.out;
    }
    EXPECT_EQ(test::img({"check", "-q", index, data}).out, "");

    test::Result compacted = test::img({"convert", "--force", "-O", "quorlet", index, data, index, data});
    EXPECT_EQ(compacted.status, 0) << compacted.err;
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"v.idx", "v.dat"}));
    test::Result after = test::img({"check", "--output=json", index, data});
    EXPECT_NE(after.out.find("\"convert_leftovers\": []"), std::string::npos) << after.out;
}

// An index of 1 TiB, all hole but one entry at its very end: every command
// streams it, so it needs neither the memory nor the time of its length.
TEST(ImgCheckTest, ReadsAHugeSparseIndex) {
    test::TempDir dir;
    constexpr off_t length = off_t{1} << 40;
    test::write_sparse(dir / "idx", length);
    test::write_at(dir / "idx", test::encode_entries({4096}), length - 8);
    test::write_file(dir / "dat", std::string(BLOCK, '\0') + std::string(BLOCK, 'd'));
    const int64_t last = length / 8 - 1;

    test::Result info = test::img({"info", "--output=json", dir / "idx", dir / "dat"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(R"("blocks_stored": 1, )"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"highest_offset\": " + std::to_string((last + 1) * BLOCK - 1)), std::string::npos);
    test::Result check = test::img({"check", dir / "idx", dir / "dat"});
    EXPECT_EQ(check.status, 0) << check.err;
    test::Result map = test::img({"map", "--all", "--output=json", dir / "idx", dir / "dat"});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_EQ(map.out, R"([{ "start": 0, "length": )" + std::to_string(last * BLOCK) +
                           R"(, "depth": 0, "present": false, "zero": true, "data": false},)"
                           "\n"
                           R"({ "start": )" +
                           std::to_string(last * BLOCK) +
                           R"(, "length": 4096, "depth": 0, "present": true, "zero": false, "data": true, )"
                           R"("offset": 4096}])"
                           "\n");
}

// Blocks 0 and 1 in slots 1 and 2 (one extent), block 3 in slot 4, block 4
// in slot 3 (not a neighbour in the data file), slot 5 unused.
class KnownVolume : public ::testing::Test {
   protected:
    void SetUp() override {
        test::write_file(dir_ / "idx", test::encode_entries({4096, 8192, 0, 16384, 12288}));
        test::write_sparse(dir_ / "dat", 6 * BLOCK - 100);
    }
    test::Result img(std::vector<std::string> args) {
        args.push_back(dir_ / "idx");
        args.push_back(dir_ / "dat");
        return test::img(args);
    }
    test::TempDir dir_;
};

constexpr const char *MAP_HEADER = "Offset          Length          Mapped to       File\n";

TEST_F(KnownVolume, Map) {
    // A row of qemu-img's table, whose last column is the data file.
    auto row = [this](const std::string &columns) { return columns + (dir_ / "dat") + "\n"; };
    test::Result text = img({"map"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, MAP_HEADER + row("0               0x2000          0x1000          ") +
                            row("0x3000          0x1000          0x4000          ") +
                            row("0x4000          0x1000          0x3000          "));
    test::Result all = img({"map", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out,
              MAP_HEADER + row("0               0x2000          0x1000          ") +
                  "0x2000          0x1000          zero\n" + row("0x3000          0x1000          0x4000          ") +
                  row("0x4000          0x1000          0x3000          ") + "0x5000          0x3fffb000      zero\n");
    // qemu-img's list covers the whole volume, with or without --all.
    const std::string list =
        R"([{ "start": 0, "length": 8192, "depth": 0, "present": true, "zero": false, "data": true, "offset": 4096},)"
        "\n"
        R"({ "start": 8192, "length": 4096, "depth": 0, "present": false, "zero": true, "data": false},)"
        "\n"
        R"({ "start": 12288, "length": 4096, "depth": 0, "present": true, "zero": false, "data": true, "offset": 16384},)"
        "\n"
        R"({ "start": 16384, "length": 4096, "depth": 0, "present": true, "zero": false, "data": true, "offset": 12288},)"
        "\n"
        R"({ "start": 20480, "length": 1073721344, "depth": 0, "present": false, "zero": true, "data": false}])"
        "\n";
    EXPECT_EQ(img({"map", "--output=json"}).out, list);
    EXPECT_EQ(img({"map", "--all", "--json"}).out, list);
}

// A corrupt entry has no place in the data file: the table and the list say
// so instead of an offset.
TEST(ImgMapTest, ShowsCorruptEntries) {
    test::TempDir dir;
    test::write_file(dir / "idx", test::encode_entries({4096, 4096 + 12}));
    test::write_sparse(dir / "dat", 2 * BLOCK);
    test::Result text = test::img({"map", dir / "idx", dir / "dat"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, MAP_HEADER + std::string("0               0x1000          0x1000          ") + dir / "dat" +
                            "\n"
                            "0x1000          0x1000          corrupt\n");
    test::Result json = test::img({"map", "--json", dir / "idx", dir / "dat"});
    EXPECT_NE(json.out.find(R"({ "start": 4096, "length": 4096, "depth": 0, "present": true, "zero": false, )"
                            R"("data": true, "corrupt": true},)"),
              std::string::npos)
        << json.out;
}

TEST_F(KnownVolume, Info) {
    const std::string index_disk = std::to_string(disk_size(dir_ / "idx"));
    const std::string data_disk = std::to_string(disk_size(dir_ / "dat"));
    const std::string disk = std::to_string(disk_size(dir_ / "idx") + disk_size(dir_ / "dat"));
    test::Result json = img({"info", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              R"({"volume_size": 1073741824, "blocks_stored": 4, "data_file_bytes": 24476, "stored_bytes": 16384, )"
              R"("unused_slots": 1, "highest_offset": 20479, "stored_share": 1.5258789e-05, "next_slot": 6, )"
              R"("index_length": 40, "index_disk_size": )" +
                  index_disk + R"(, "data_disk_size": )" + data_disk + R"(, "disk_size": )" + disk +
                  R"(, "convert_leftovers": [], "virtual-size": 1073741824, "filename": ")" + (dir_ / "idx") +
                  R"(", "format": "quorlet", "actual-size": )" + disk + "}\n");
    test::Result text = img({"info"});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("blocks stored:    4\n"
                            "index file:       40 bytes, " +
                            index_disk +
                            " on disk\n"
                            "data file:        24476 bytes, 16384 of them in stored blocks, " +
                            data_disk + " on disk\ndisk size:        " + disk + " bytes ("),
              std::string::npos)
        << text.out;
}

// --output=json is the usual spelling of --json, --output=human the default.
TEST_F(KnownVolume, OutputFormats) {
    for (const char *command : {"info", "check", "map"}) {
        SCOPED_TRACE(command);
        test::Result json = img({command, "--json"});
        EXPECT_EQ(json.out.rfind(std::string(command) == "map" ? "[{" : "{", 0), 0u) << json.out;
        EXPECT_EQ(img({command, "--output=json"}).out, json.out);
        EXPECT_EQ(img({command, "--output", "json"}).out, json.out);
        EXPECT_EQ(img({command, "--output=human"}).out, img({command}).out);
    }
}

// -U reads a volume that a server holds, and warns; it never lets a convert
// replace one, nor check -r change one.
TEST_F(KnownVolume, ForceShareReadsAServedVolumeOnly) {
    const std::string index = dir_ / "idx", data = dir_ / "dat";
    test::write_sparse(dir_ / "disk.img", BLOCK);
    // Held as a running quorletfs holds them.
    int fds[] = {::open(index.c_str(), O_RDONLY), ::open(data.c_str(), O_RDONLY)};
    test::Defer close_fds([&fds] {
        for (int fd : fds) close(fd);
    });
    for (int fd : fds) ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string before = test::read_file(index);

    for (const char *command : {"info", "check", "map"}) {
        SCOPED_TRACE(command);
        test::Result locked = img({command});
        EXPECT_EQ(locked.status, 1);
        EXPECT_NE(locked.err.find("is in use by a running quorletfs"), std::string::npos) << locked.err;
        test::Result shared = img({command, "-U"});
        EXPECT_EQ(shared.status, 0) << shared.err;
        EXPECT_NE(shared.err.find("warning: -U reads without the lock"), std::string::npos) << shared.err;
        EXPECT_EQ(img({command, "--force-share"}).status, 0);
    }
    EXPECT_EQ(test::img({"convert", "-U", index, data, dir_ / "copy.img"}).status, 0);
    const std::vector<std::vector<std::string>> refused = {
        {"convert", "-U", "--force", "-O", "quorlet", dir_ / "disk.img", index, data},
        {"convert", "-U", "--force", "-O", "quorlet", index, data, index, data},
        {"check", "-U", "-r", "all", index, data},
    };
    for (const auto &args : refused) {
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1) << args[0] << " " << args[1];
    }
    EXPECT_EQ(test::read_file(index), before);
}

TEST(ImgUsageTest, RefusesBadCommandLines) {
    test::TempDir dir;
    test::write_file(dir / "idx", "");
    test::write_file(dir / "dat", "");
    test::write_file(dir / "taken", "old");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"check", dir / "idx"},
        {"map", "--bogus", dir / "idx", dir / "dat"},
        {"info", "--all", dir / "idx", dir / "dat"},
        {"convert", "-O", "qcow2", dir / "idx", dir / "dat", dir / "out"},
        {"convert", "-f", "raw", dir / "idx", dir / "dat", dir / "out"},
        {"convert", dir / "idx", dir / "dat", dir / "taken"},
        {"convert", "-O", "quorlet", dir / "taken", dir / "out", dir / "out"},
        {"convert", "-p", "-q", "-O", "quorlet", dir / "taken", dir / "out", dir / "out2"},
        {"sparsify", "-p", "-q", dir / "idx", dir / "dat"},
        {"info", dir / "idx", dir / "idx"},
        {"info", "--output=xml", dir / "idx", dir / "dat"},
        {"info", "-r", "all", dir / "idx", dir / "dat"},
        {"check", "-r", "some", dir / "idx", dir / "dat"},
        {"check", "-r", dir / "idx", dir / "dat"},
        {"check", "--force", dir / "idx", dir / "dat"},
        {"map", "-q", dir / "idx", dir / "dat"},
    };
    for (const auto &args : cases) {
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1) << (args.empty() ? "no arguments" : args[0]);
        EXPECT_FALSE(result.err.empty());
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_FALSE(test::file_exists(dir / "out"));
    for (const char *command : {"info", "check", "map", "convert", "compare", "measure"}) {
        test::Result help = test::img({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: quorletfs-img ") + command, 0), 0u) << help.out;
    }
    test::Result version = test::img({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorletfs-img " QUORLETFS_VERSION "\n");
}

// Every command names the option it does not take as it was typed: a letter
// inside a cluster (-qx), where getopt's index still points at the word
// before it, or the command's own name; a letter whose value is missing; a
// long option, whole.
TEST(ImgUsageTest, NamesTheOptionItDoesNotTake) {
    test::TempDir dir;
    const std::string index = dir / "idx", data = dir / "dat";
    test::write_file(index, "");
    test::write_file(data, "");
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"info", "-xU", index, data}, "-x"},
        {{"check", "-qx", index, data}, "-x"},
        {{"map", index, "-Ux", data}, "-x"},
        {{"map", "-qU", index, data}, "-q"},  // known to getopt, not taken by map
        {{"convert", "-xq", index, data, dir / "out"}, "-x"},
        {{"convert", index, data, dir / "out", "-qO"}, "-O"},
        {{"compare", "-sx", index, data}, "-x"},
        {{"measure", "-Ux", index, data}, "-x"},
        {{"sparsify", "-px", index, data}, "-x"},
        {{"create", "-qx", dir / "new.idx", dir / "new.dat"}, "-x"},
        {{"info", "--bogus=1", index, data}, "--bogus=1"},
        {{"check", index, data, "--repair"}, "--repair"},
    };
    for (const Case &c : cases) {
        test::Result result = test::img(c.args);
        EXPECT_EQ(result.status, c.args[0] == "compare" ? 2 : 1) << c.args[0] << " " << c.args[1];
        EXPECT_NE(result.err.find("unknown option or missing value " + c.named + " (see --help)"), std::string::npos)
            << c.args[0] << " " << c.args[1] << ": " << result.err;
    }
    EXPECT_FALSE(test::file_exists(dir / "out"));
    EXPECT_FALSE(test::file_exists(dir / "new.idx"));
}

// Blocks at both ends of the volume, one in the middle, an all-zero block
// written explicitly, and a partial last block.
TEST(ImgConvertTest, RawToVolumeToRawIsIdentical) {
    test::TempDir dir;
    const std::vector<off_t> written = {0, 5 * BLOCK, 6 * BLOCK, off_t{1} << 29, (off_t{1} << 30) - BLOCK};
    test::write_sparse(dir / "disk.img", off_t{1} << 30);
    for (size_t i = 0; i < written.size(); i++)
        test::write_at(dir / "disk.img", test::random_bytes(BLOCK, i + 1), written[i]);
    test::write_at(dir / "disk.img", std::string(BLOCK, '\0'), 7 * BLOCK);
    test::write_at(dir / "disk.img", "tail", (off_t{1} << 30) - 4);

    test::Result to_volume = test::img({"convert", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(to_volume.status, 0) << to_volume.err;
    // Only the non-zero blocks are stored, each in its own slot after slot 0.
    EXPECT_EQ(test::file_size(dir / "v.dat"), static_cast<off_t>(written.size() + 1) * BLOCK);
    EXPECT_EQ(test::img({"check", dir / "v.idx", dir / "v.dat"}).status, 0);
    for (size_t i = 0; i < written.size(); i++)
        EXPECT_EQ(test::stored_bytes(dir / "v.idx", dir / "v.dat", written[i], 64),
                  test::random_bytes(BLOCK, i + 1).substr(0, 64));

    test::Result to_raw = test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "back.img"});
    ASSERT_EQ(to_raw.status, 0) << to_raw.err;
    EXPECT_EQ(test::run({"cmp", dir / "disk.img", dir / "back.img"}).status, 0);
    // Never-written blocks are holes.
    struct stat st;
    ASSERT_EQ(stat((dir / "back.img").c_str(), &st), 0);
    EXPECT_LE(st.st_blocks * 512, static_cast<off_t>(written.size() + 2) * BLOCK);

    // Replacing needs --force, and leaves nothing but the destination.
    EXPECT_EQ(test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "back.img"}).status, 1);
    EXPECT_EQ(test::img({"convert", "--force", dir / "v.idx", dir / "v.dat", dir / "back.img"}).status, 0);
    EXPECT_EQ(test::run({"cmp", dir / "disk.img", dir / "back.img"}).status, 0);
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 4u);
}

// The 4 KiB pages of a file that hold data, as SEEK_DATA and SEEK_HOLE
// see them.
off_t data_pages(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    off_t length = lseek(fd, 0, SEEK_END), pages = 0;
    for (off_t at = lseek(fd, 0, SEEK_DATA); fd >= 0 && at >= 0 && at < length; at = lseek(fd, at, SEEK_DATA)) {
        off_t hole = lseek(fd, at, SEEK_HOLE);
        pages += (hole + BLOCK - 1) / BLOCK - at / BLOCK;
        at = hole;
    }
    if (fd >= 0) close(fd);
    return pages;
}

// One block every 16 MiB: an entry every eighth page of the index. Written
// as the server writes it, each entry in place, the index holds 64 pages;
// the compaction's index leaves the pages between as holes too, so it never
// takes more disk than the index it was copied from.
TEST(ImgConvertTest, LeavesTheIndexsEmptyPagesAsHoles) {
    test::TempDir dir;
    constexpr int64_t spacing = 4096, blocks = 64;  // blocks
    const int64_t length = ((blocks - 1) * spacing + 1) * 8;
    test::write_sparse(dir / "v.idx", length);
    std::string data(BLOCK, '\0');
    for (int64_t i = 0; i < blocks; i++) {
        test::write_at(dir / "v.idx", test::encode_entries({(i + 1) * BLOCK}), i * spacing * 8);
        data += test::random_bytes(BLOCK, static_cast<uint64_t>(i) + 1);
    }
    test::write_file(dir / "v.dat", data);
    ASSERT_EQ(data_pages(dir / "v.idx"), blocks);
    // Synced, as the server syncs it, so that what it takes on disk is
    // counted in full.
    ASSERT_EQ(test::run({"sync", dir / "v.idx"}).status, 0);

    ASSERT_EQ(
        test::img({"convert", "-O", "quorlet", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"}).status, 0);
    EXPECT_EQ(data_pages(dir / "n.idx"), blocks);
    EXPECT_LE(disk_size(dir / "n.idx"), disk_size(dir / "v.idx"));
    EXPECT_EQ(test::img({"compare", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"}).status, 0);
    ASSERT_EQ(test::img({"convert", dir / "n.idx", dir / "n.dat", dir / "n.img"}).status, 0);
    ASSERT_EQ(test::img({"convert", "-O", "quorlet", dir / "n.img", dir / "r.idx", dir / "r.dat"}).status, 0);
    EXPECT_EQ(data_pages(dir / "r.idx"), blocks);
}

// True when actual is a 1 GiB raw image that holds expected's first length
// bytes and nothing but holes after them.
bool same_image(const std::string &expected, const std::string &actual, off_t length) {
    int fd = ::open(actual.c_str(), O_RDONLY);
    bool holes_after = fd >= 0 && lseek(fd, length, SEEK_DATA) < 0 && errno == ENXIO;
    if (fd >= 0) close(fd);
    return holes_after && test::file_size(actual) == (off_t{1} << 30) &&
           test::run({"cmp", "-n", std::to_string(length), expected, actual}).status == 0;
}

// A volume whose slots run backwards, then forwards across the reader's
// windows, with an all-zero slot and a slot beyond the data file: to raw and
// to a volume, every block arrives where it belongs.
TEST(ImgConvertTest, ConvertsEveryBlockOfAScrambledVolume) {
    test::TempDir dir;
    constexpr int64_t backwards = 1500, forwards = 3000;  // blocks
    std::vector<int64_t> entries(10000, 0);
    std::vector<std::pair<int64_t, int64_t>> blocks;  // (block, slot)
    for (int64_t i = 0; i < backwards; i++) blocks.emplace_back(i, backwards - i);
    for (int64_t i = 0; i < forwards; i++) blocks.emplace_back(5000 + i, backwards + 1 + i);
    for (const auto &[block, slot] : blocks) entries[static_cast<size_t>(block)] = slot * BLOCK;
    std::string data = test::random_bytes(static_cast<size_t>(backwards + forwards + 1) * BLOCK, 7);
    data.replace(static_cast<size_t>(backwards + 10) * BLOCK, BLOCK, std::string(BLOCK, '\0'));
    entries[9999] = (backwards + forwards + 5) * BLOCK;  // beyond the data file: zeros
    test::write_file(dir / "v.idx", test::encode_entries(entries));
    test::write_file(dir / "v.dat", data);

    test::write_sparse(dir / "expected.img", off_t{1} << 30);
    for (const auto &[block, slot] : blocks)
        test::write_at(dir / "expected.img", data.substr(static_cast<size_t>(slot) * BLOCK, BLOCK), block * BLOCK);

    const off_t covered = static_cast<off_t>(entries.size()) * BLOCK;
    ASSERT_EQ(test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "out.img"}).status, 0);
    EXPECT_TRUE(same_image(dir / "expected.img", dir / "out.img", covered));
    ASSERT_EQ(
        test::img({"convert", "-O", "quorlet", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"}).status, 0);
    // Stored in served-file order, the zero block and the one beyond dropped.
    EXPECT_EQ(test::file_size(dir / "n.dat"), (backwards + forwards - 1 + 1) * BLOCK);
    auto row = [&dir](int64_t block, int64_t blocks, int64_t slot) {
        char line[64];
        snprintf(line, sizeof(line), "%#-16llx%#-16llx%#-16llx", static_cast<unsigned long long>(block * BLOCK),
                 static_cast<unsigned long long>(blocks * BLOCK), static_cast<unsigned long long>(slot * BLOCK));
        return line + dir / "n.dat" + "\n";
    };
    EXPECT_EQ(
        test::img({"map", dir / "n.idx", dir / "n.dat"}).out,
        MAP_HEADER + row(0, backwards, 1) + row(5000, 9, backwards + 1) + row(5010, forwards - 10, backwards + 10));
    ASSERT_EQ(test::img({"convert", dir / "n.idx", dir / "n.dat", dir / "again.img"}).status, 0);
    EXPECT_TRUE(same_image(dir / "expected.img", dir / "again.img", covered));
}

// A raw source that is really another format's image is refused, naming
// the format and the qemu-img command, unless -f raw says it is raw.
TEST(ImgConvertTest, RefusesOtherImageFormatsUnlessToldRaw) {
    struct Format {
        const char *name;
        size_t offset;
        std::string magic;
    };
    const Format formats[] = {
        {"qcow2", 0, "QFI\xfb"},     {"vmdk", 0, "KDMV"},
        {"vhdx", 0, "vhdxfile"},     {"vdi", 64, std::string("\x7f\x10\xda\xbe", 4)},
        {"luks", 0, "LUKS\xba\xbe"},
    };
    for (const Format &format : formats) {
        SCOPED_TRACE(format.name);
        test::TempDir dir;
        std::string header(512, 'h');
        header.replace(format.offset, format.magic.size(), format.magic);
        test::write_file(dir / "disk.img", header);
        test::Result probed = test::img({"convert", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"});
        EXPECT_EQ(probed.status, 1);
        EXPECT_NE(probed.err.find(std::string(" is a ") + format.name + " image"), std::string::npos) << probed.err;
        EXPECT_NE(probed.err.find(std::string("qemu-img convert -f ") + format.name + " -O raw"), std::string::npos);
        EXPECT_FALSE(test::file_exists(dir / "v.idx"));
        test::Result raw =
            test::img({"convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"});
        EXPECT_EQ(raw.status, 0) << raw.err;
        EXPECT_EQ(test::stored_bytes(dir / "v.idx", dir / "v.dat", 0, 512), header);
    }
}

// -p shows the progress bar where standard error is no terminal; -q and the
// default there show nothing.
TEST(ImgConvertTest, ProgressOptions) {
    test::TempDir dir;
    test::write_file(dir / "disk.img", test::random_bytes(4 * BLOCK, 1));
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"-p"}, true},
        {{"-q"}, false},
        {{}, false},
    };
    for (const auto &[options, shown] : cases) {
        std::vector<std::string> args = {"convert", "--force", "-O", "quorlet"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {dir / "disk.img", dir / "v.idx", dir / "v.dat"});
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 0) << result.err;
        if (shown) {
            EXPECT_NE(result.err.find("100%"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// --force keeps a replaced file's mode (and owner, as root), and writes
// through a symbolic link to where it leads, leaving the link.
TEST(ImgConvertTest, ReplacingKeepsModeOwnerAndLinks) {
    test::TempDir dir;
    test::write_file(dir / "disk.img", test::random_bytes(2 * BLOCK, 3));
    std::filesystem::create_directory(dir / "real");
    for (const char *name : {"real/r.img", "real/v.idx", "real/v.dat"}) test::write_file(dir / name, "old");
    ASSERT_EQ(chmod((dir / "real/r.img").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir / "real/v.idx").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir / "real/v.dat").c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "real/v.dat").c_str(), 1234, 1235), 0);
    }
    std::filesystem::create_symlink("real/r.img", dir / "link.img");
    std::filesystem::create_symlink("real/v.idx", dir / "link.idx");
    std::filesystem::create_symlink(dir / "real/missing.img", dir / "dangling.img");

    ASSERT_EQ(test::img({"convert", "--force", "-O", "quorlet", dir / "disk.img", dir / "link.idx", dir / "real/v.dat"})
                  .status,
              0);
    ASSERT_EQ(test::img({"convert", "--force", dir / "link.idx", dir / "real/v.dat", dir / "link.img"}).status, 0);
    ASSERT_EQ(test::img({"convert", dir / "link.idx", dir / "real/v.dat", dir / "dangling.img"}).status, 0);

    EXPECT_EQ(mode_of(dir / "real/r.img"), S_IFREG | 0600);
    EXPECT_EQ(mode_of(dir / "real/v.idx"), S_IFREG | 0600);
    EXPECT_EQ(mode_of(dir / "real/v.dat"), S_IFREG | 0640);
    for (const char *link : {"link.img", "link.idx", "dangling.img"}) EXPECT_TRUE(S_ISLNK(mode_of(dir / link))) << link;
    EXPECT_EQ(test::run({"cmp", "-n", std::to_string(2 * BLOCK), dir / "disk.img", dir / "real/r.img"}).status, 0);
    EXPECT_EQ(test::file_size(dir / "real/missing.img"), off_t{1} << 30);
    if (root) {
        struct stat st;
        ASSERT_EQ(stat((dir / "real/v.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 1235u);
    }
}

}  // namespace
