// Start-up on backing files that do not make a whole volume: half a pair, a
// convert that did not finish, a file that is not this store's. Each is
// refused with status 14 and a reason on standard error, and leaves every
// file as it was, creating none. The mount point does not exist, so a start
// that gets past the backing files ends at once with the library's status 1;
// a pair held by another server is held by a mounted one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support.h"

namespace {

const std::string OPEN_FAULT_SHIM = QUORLET_OPEN_FAULT_SHIM;
const std::string INDEX = test::encode_entries({4096, 8192});
const std::string DATA = std::string(4096, '\0') + test::random_bytes(8192, 4);

// Every entry under dir: its type, and for a regular file its size, mtime
// and a hash of its bytes, one line each.
std::string snapshot(const std::string &dir) {
    std::ostringstream out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        out << entry.path().lexically_relative(dir).string() << " mode " << std::oct << st.st_mode << std::dec;
        if (S_ISREG(st.st_mode))
            out << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " hash "
                << std::hash<std::string>{}(test::read_file(entry.path()));
        out << "\n";
    }
    return out.str();
}

// The lines of standard error that start with "quorletfs: ".
std::vector<std::string> reasons(const std::string &err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("quorletfs: ", 0) == 0) lines.push_back(line);
    return lines;
}

struct Case {
    const char *what;
    std::function<void(const test::TempDir &)> make;
    int status;            // 14: refused; 1: served, as far as the missing mount point lets it
    const char *file;      // the path that the reason names; nullptr: either backing file
    std::string cause;     // part of the reason; "" for any
    bool swapped = false;  // the paths given as "q.dat q.idx"
    std::vector<std::string> launcher = {};
    // Files removed, one at a time, for further starts that must be refused
    // too, creating nothing: a refusal is decided before any file is made.
    std::vector<const char *> without = {};
    std::vector<std::string> paths = {};  // the index and data file given, if not q.idx and q.dat
};

// Starts the binary on dir/q.idx and dir/q.dat (or what the case names),
// after removing the file named removed unless it is null, and checks what
// it did.
void check_one_start(const Case &c, const char *removed) {
    SCOPED_TRACE(removed == nullptr ? std::string(c.what) : std::string(c.what) + ", without " + removed);
    test::TempDir dir;
    c.make(dir);
    if (removed != nullptr) {
        ASSERT_TRUE(std::filesystem::remove_all(dir / removed) > 0) << removed;
    }
    const std::string before = snapshot(dir.path());
    std::vector<std::string> argv = c.launcher;
    argv.push_back(test::BINARY);
    if (!c.paths.empty())
        argv.insert(argv.end(), c.paths.begin(), c.paths.end());
    else if (c.swapped)
        argv.insert(argv.end(), {"q.dat", "q.idx"});
    else
        argv.insert(argv.end(), {"q.idx", "q.dat"});
    argv.push_back("no-such-dir");
    test::Result result = test::run(argv, dir.path());
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    if (c.status != 14) {
        EXPECT_TRUE(test::file_exists(dir / "q.idx"));
        EXPECT_TRUE(test::file_exists(dir / "q.dat"));
        return;
    }
    EXPECT_EQ(result.out, "cannot open file for writing\n");
    EXPECT_EQ(snapshot(dir.path()), before) << "a refused start created or wrote a file";
    std::vector<std::string> lines = reasons(result.err);
    ASSERT_EQ(lines.size(), 1u) << "one reason on standard error:\n" << result.err;
    const std::string &line = lines[0];
    // Without a file the reason may be another one.
    if (c.file != nullptr && removed == nullptr) {
        EXPECT_NE(line.find(c.file), std::string::npos) << line;
    } else {
        EXPECT_TRUE(line.find("q.idx") != std::string::npos || line.find("q.dat") != std::string::npos) << line;
    }
    if (removed == nullptr) {
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    }
}

void check_start(const Case &c) {
    check_one_start(c, nullptr);
    for (const char *removed : c.without) check_one_start(c, removed);
}

auto files(std::vector<std::pair<std::string, std::string>> contents) {
    return [contents](const test::TempDir &dir) {
        for (const auto &[name, bytes] : contents) test::write_file(dir / name, bytes);
    };
}

}  // namespace

TEST(PairStartupTest, HalfPairsAndWaitingConverts) {
    const std::string convert = "run quorletfs-img convert again to complete it";
    for (const Case &c : std::vector<Case>{
             {"the data file missing beside an index", files({{"q.idx", INDEX}}), 14, "q.dat", ""},
             {"the index missing beside a data file", files({{"q.dat", DATA}}), 14, "q.idx", ""},
             {"an interrupted convert: its index waits beside the data file",
              files({{"q.dat", DATA}, {"q.idx.convert-new", INDEX}}),
              14,
              "q.idx",
              convert,
              false,
              {},
              {"q.dat"}},
             {"a waiting index beside both files",
              files({{"q.idx", INDEX}, {"q.dat", DATA}, {"q.idx.convert-new", INDEX}}),
              14,
              "q.idx",
              convert,
              false,
              {},
              {"q.idx", "q.dat"}},
             {"a waiting index beside two empty files",
              files({{"q.idx", ""}, {"q.dat", ""}, {"q.idx.convert-new", INDEX}}),
              14,
              "q.idx",
              convert,
              false,
              {},
              {"q.idx", "q.dat"}},
             {"both missing: a new volume", files({}), 1, nullptr, ""},
             {"the data file missing beside an empty index", files({{"q.idx", ""}}), 1, nullptr, ""},
             {"the index missing beside an empty data file", files({{"q.dat", ""}}), 1, nullptr, ""},
         })
        check_start(c);
}

TEST(PairStartupTest, ReasonOnStandardError) {
    for (const Case &c : std::vector<Case>{
             {"the data file is a directory",
              [](const test::TempDir &dir) {
                  test::write_file(dir / "q.idx", INDEX);
                  std::filesystem::create_directory(dir / "q.dat");
              },
              14,
              "q.dat",
              "not a regular file",
              false,
              {},
              {"q.idx"}},
             {"the index is a FIFO",
              [](const test::TempDir &dir) {
                  test::write_file(dir / "q.dat", DATA);
                  mkfifo((dir / "q.idx").c_str(), 0644);
              },
              14,
              "q.idx",
              "not a regular file",
              false,
              {},
              {"q.dat"}},
             {"slot 0 of the data file holds bytes",
              files({{"q.idx", INDEX}, {"q.dat", test::random_bytes(8192, 5)}}),
              14,
              "q.dat",
              "not this store's file, or the two swapped",
              false,
              {},
              {"q.idx"}},
             {"the two swapped",
              files({{"q.idx", INDEX}, {"q.dat", DATA}}),
              14,
              nullptr,
              "not this store's file, or the two swapped",
              true,
              {},
              {"q.idx", "q.dat"}},
             {"an index that cannot be opened",
              files({{"q.idx", INDEX}, {"q.dat", DATA}}),
              14,
              "q.idx",
              strerror(EACCES),
              false,
              {"env", "LD_PRELOAD=" + OPEN_FAULT_SHIM, "QUORLET_FAIL_OPEN=q.idx",
               "QUORLET_FAIL_ERRNO=" + std::to_string(EACCES)}},
             {"a data file that cannot be opened",
              files({{"q.idx", INDEX}, {"q.dat", DATA}}),
              14,
              "q.dat",
              strerror(ENOMEM),
              false,
              {"env", "LD_PRELOAD=" + OPEN_FAULT_SHIM, "QUORLET_FAIL_OPEN=q.dat",
               "QUORLET_FAIL_ERRNO=" + std::to_string(ENOMEM)}},
             {"an empty index that cannot be opened, beside a missing data file",
              files({{"q.idx", ""}}),
              14,
              "q.idx",
              strerror(EACCES),
              false,
              {"env", "LD_PRELOAD=" + OPEN_FAULT_SHIM, "QUORLET_FAIL_OPEN=q.idx",
               "QUORLET_FAIL_ERRNO=" + std::to_string(EACCES)}},
         })
        check_start(c);
}

// Names that cannot make a volume, refused before any file is made: the
// same file twice (said as such, before any other reason), and a link to a
// file that is missing.
TEST(PairStartupTest, NamesRefusedBeforeAnythingIsCreated) {
    const std::string same = "the same file as the data file";
    auto link = [](const char *target, const char *name, std::vector<std::pair<std::string, std::string>> more) {
        return [=](const test::TempDir &dir) {
            files(more)(dir);
            std::filesystem::create_symlink(target, dir / name);
        };
    };
    for (const Case &c : std::vector<Case>{
             {"one new file given twice", files({}), 14, "q.idx", same, false, {}, {}, {"q.idx", "q.idx"}},
             {"one empty file given twice",
              files({{"q.idx", ""}}),
              14,
              "q.idx",
              same,
              false,
              {},
              {},
              {"q.idx", "./q.idx"}},
             {"one file given twice beside a waiting convert",
              files({{"q.idx", INDEX}, {"q.idx.convert-new", INDEX}}),
              14,
              "q.idx",
              same,
              false,
              {},
              {},
              {"q.idx", "q.idx"}},
             {"a link to the data file given as the index", link("q.dat", "q.idx", {{"q.dat", DATA}}), 14, "q.idx",
              same},
             {"a dangling link as the index, to the data file's name", link("q.dat", "q.idx", {}), 14, "q.idx", same},
             {"a dangling link as the index beside a missing data file", link("gone/q.idx", "q.idx", {}), 14, "q.idx",
              "a symbolic link to gone/q.idx, which is missing"},
             {"a dangling link as the data file beside an empty index",
              link("gone.dat", "q.dat", {{"q.idx", ""}}),
              14,
              "q.dat",
              "which is missing",
              false,
              {},
              {"q.idx"}},
         })
        check_start(c);
}

// A data file that holds none of the index's blocks (every entry at or past
// its end) is not the volume's, most likely a mistyped path: refused,
// naming it. A few entries past the end beside stored ones are crash
// residue, and serve.
TEST(PairStartupTest, DataFileHoldingNoneOfTheBlocks) {
    const std::string cause = "holds none of the 2 blocks that q.idx names (0 bytes long";
    const std::string slot = std::string(4096, '\0');
    for (const Case &c : std::vector<Case>{
             {"an empty data file", files({{"q.idx", INDEX}, {"q.dat", ""}}), 14, "q.dat", cause},
             {"a data file of slot 0 alone", files({{"q.idx", INDEX}, {"q.dat", slot}}), 14, "q.dat",
              "a mistyped data path?"},
             {"a data file that ends where the first named slot begins",
              files({{"q.idx", test::encode_entries({0, 3 * 4096, 2 * 4096})},
                     {"q.dat", slot + test::random_bytes(4096, 7)}}),
              14, "q.dat", "every entry at or past its end"},
             {"one stored block beside entries past the data file's end",
              files({{"q.idx", test::encode_entries({4096, 2 * 4096, 9 * 4096})},
                     {"q.dat", slot + test::random_bytes(4096, 7)}}),
              1, nullptr, ""},
             {"a sparse data file whose named slot is a hole",
              [](const test::TempDir &dir) {
                  test::write_file(dir / "q.idx", INDEX);
                  test::write_sparse(dir / "q.dat", 3 * 4096);
              },
              1, nullptr, ""},
         })
        check_start(c);
}

// A start on a pair that another server holds, with the other file
// mistyped, leaves no file of the mistyped name: the next start with that
// typo would take it for half of a new volume.
TEST(PairStartupTest, HeldPairCreatesNothing) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    for (const std::vector<std::string> &paths : std::vector<std::vector<std::string>>{
             {"typo.idx", "quorlet.dat"}, {"quorlet.idx", "typo.dat"}, {"quorlet.idx", "quorlet.dat"}}) {
        SCOPED_TRACE(paths[0] + " " + paths[1]);
        test::Result result = test::run({test::BINARY, paths[0], paths[1], "no-such-dir"}, dir.path());
        EXPECT_EQ(result.status, 14) << result.out << result.err;
        std::vector<std::string> lines = reasons(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_NE(lines[0].find("held by another quorletfs server"), std::string::npos) << lines[0];
        EXPECT_FALSE(test::file_exists(dir / "typo.idx"));
        EXPECT_FALSE(test::file_exists(dir / "typo.dat"));
    }
}

// An index whose corrupt entries outnumber its valid ones, and are more than
// 16, is someone else's file; so is one with corrupt entries and no valid
// one. Fewer still serve, with EIO for their blocks. Valid entries name
// slots that the data file holds.
TEST(PairStartupTest, ForeignIndexThreshold) {
    auto volume = [](int corrupt, int valid) {
        std::vector<int64_t> entries;
        for (int i = 0; i < std::max(corrupt, valid); i++) {
            if (i < valid) entries.push_back(int64_t{i + 1} * 4096);
            if (i < corrupt) entries.push_back(i % 2 == 0 ? 4097 : -4096);
        }
        return files({{"q.idx", test::encode_entries(entries)},
                      {"q.dat", std::string(4096, '\0') + test::random_bytes(size_t(valid) * 4096, 6)}});
    };
    const std::string foreign = "not this store's file, or the two swapped";
    const std::string text = "a shopping list, not a disk: eggs, milk, tea.\n";
    ASSERT_EQ(text.size(), 46u);
    for (const Case &c : std::vector<Case>{
             {"16 corrupt entries beside 15 valid ones", volume(16, 15), 1, nullptr, ""},
             {"17 corrupt entries beside 16 valid ones", volume(17, 16), 14, "q.idx", foreign, false, {}, {"q.dat"}},
             {"17 corrupt entries beside 17 valid ones", volume(17, 17), 1, nullptr, ""},
             {"1 corrupt entry and no valid one", volume(1, 0), 14, "q.idx", foreign},
             {"a 46-byte text file beside an empty data file",
              files({{"q.idx", text}, {"q.dat", ""}}),
              14,
              "q.idx",
              foreign,
              false,
              {},
              {"q.dat"}},
         })
        check_start(c);
}
