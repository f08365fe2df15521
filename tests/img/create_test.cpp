// quorletfs-img create: a new, empty pair that the server and check take,
// made with the modes the server gives the files it creates, and refused,
// with nothing written, wherever a file of the pair exists or cannot be
// made. Also the sizes that create and measure take: the volume's only, and
// never one that overflows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support.h"

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry under dir with its type and bytes, to see that a refused
// create changed nothing.
std::map<std::string, std::string> listing(const std::string &dir) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else {
            entries[name] = test::read_file(entry.path());
        }
    }
    return entries;
}

// The umask of the programs the test starts, until destruction.
class CommandUmask {
   public:
    explicit CommandUmask(mode_t mask) : old_(umask(mask)) {}
    ~CommandUmask() { umask(old_); }
    CommandUmask(const CommandUmask &) = delete;
    CommandUmask &operator=(const CommandUmask &) = delete;

   private:
    mode_t old_;
};

// The server on dir/INDEX dir/DATA: 14 when it refuses them, 1 when it takes
// them and ends at the missing mount point.
test::Result start_server(const std::string &dir, const std::string &index, const std::string &data) {
    return test::run({test::BINARY, index, data, "no-such-dir"}, dir);
}

}  // namespace

// Each way of asking for a new volume, each under its own umask.
TEST(ImgCreateTest, MakesAnEmptyPairThatTheServerAndCheckTake) {
    struct Row {
        mode_t umask;
        std::vector<std::string> options, sizes;  // before and after INDEX DATA
        bool quiet;
    };
    const Row rows[] = {
        {022, {}, {}, false},
        {077, {"-f", "quorlet"}, {"1G"}, false},
        {027, {"-q"}, {"1073741824"}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.options) + testing::PrintToString(row.sizes));
        CommandUmask umask_for_commands(row.umask);
        test::TempDir dir;
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {dir / "v.idx", dir / "v.dat"});
        args.insert(args.end(), row.sizes.begin(), row.sizes.end());
        test::Result created = test::img(args);
        ASSERT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.err, "");
        if (row.quiet) {
            EXPECT_EQ(created.out, "");
        } else {
            EXPECT_NE(created.out.find(dir / "v.idx"), std::string::npos) << created.out;
            EXPECT_NE(created.out.find(dir / "v.dat"), std::string::npos) << created.out;
        }
        EXPECT_EQ(test::file_size(dir / "v.idx"), 0);
        EXPECT_EQ(test::file_size(dir / "v.dat"), 0);

        // The server creates a missing pair itself, with the same modes.
        test::TempDir by_server;
        EXPECT_EQ(start_server(by_server.path(), "q.idx", "q.dat").status, 1);
        EXPECT_EQ(mode_of(dir / "v.idx"), mode_of(by_server / "q.idx"));
        EXPECT_EQ(mode_of(dir / "v.dat"), mode_of(by_server / "q.dat"));
        EXPECT_EQ(mode_of(dir / "v.idx"), 0666 & ~row.umask);

        test::Result served = start_server(dir.path(), "v.idx", "v.dat");
        EXPECT_EQ(served.status, 1) << served.out << served.err;
        test::Result check = test::img({"check", dir / "v.idx", dir / "v.dat"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out.rfind("clean: 0 blocks stored", 0), 0u) << check.out;
        EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{"v.idx", ""}, {"v.dat", ""}}));
    }
}

// A path that is a symbolic link to a missing file is created where the
// link leads, as convert writes a destination, and the link stays.
TEST(ImgCreateTest, CreatesWhereALinkLeads) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "store");
    std::filesystem::create_symlink("store/v.idx", dir / "v.idx");
    test::Result created = test::img({"create", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(listing(dir.path()),
              (std::map<std::string, std::string>{
                  {"store", "directory"}, {"store/v.idx", ""}, {"v.idx", "link to store/v.idx"}, {"v.dat", ""}}));
    EXPECT_EQ(start_server(dir.path(), "v.idx", "v.dat").status, 1);
}

TEST(ImgCreateTest, RefusesAndWritesNothing) {
    struct Refusal {
        const char *what;
        std::function<void(const test::TempDir &)> make;  // what is there before
        std::vector<std::string> options;                 // before INDEX DATA
        std::string index, data;                          // in the directory
        std::vector<std::string> after;                   // after INDEX DATA
        std::vector<std::string> named;                   // in the message
    };
    auto nothing = [](const test::TempDir &) {};
    auto volume = [](const std::string &index, const std::string &data) {
        return [index, data](const test::TempDir &dir) {
            if (!index.empty()) test::write_file(dir / index, test::encode_entries({4096}));
            if (!data.empty()) test::write_file(dir / data, std::string(4096, '\0') + std::string(4096, 'd'));
        };
    };
    // clang-format off
    const std::vector<Refusal> refusals = {
        {"an existing index", volume("v.idx", ""), {}, "v.idx", "v.dat", {}, {"v.idx exists"}},
        {"an existing data file", volume("", "v.dat"), {}, "v.idx", "v.dat", {}, {"v.dat exists"}},
        {"both existing", volume("v.idx", "v.dat"), {}, "v.idx", "v.dat", {}, {"v.idx and ", "v.dat exist"}},
        // What a crash during a first start leaves; the server takes it.
        {"an empty index", [](const test::TempDir &dir) { test::write_file(dir / "v.idx", ""); }, {},
         "v.idx", "v.dat", {}, {"v.idx exists"}},
        {"a link to an existing file",
         [](const test::TempDir &dir) {
             test::write_file(dir / "other.dat", "bytes");
             std::filesystem::create_symlink("other.dat", dir / "v.dat");
         }, {}, "v.idx", "v.dat", {}, {"v.dat (a link to ", "other.dat) exists"}},
        {"the index in a missing directory", nothing, {}, "gone/v.idx", "v.dat", {},
         {"gone/v.idx: cannot create it: its directory ", "gone does not exist"}},
        {"the data file in a missing directory", nothing, {}, "v.idx", "gone/v.dat", {}, {"gone/v.dat: cannot create"}},
        {"one name twice", nothing, {}, "v.idx", "v.idx", {}, {"must be two files"}},
        {"one file by two names", nothing, {}, "v.idx", "./v.idx", {}, {"must be two files"}},
        {"a convert's new pair waiting", volume("v.idx.convert-new", "v.dat.convert-new"), {}, "v.idx", "v.dat", {},
         {"v.idx.convert-new: ", "interrupted convert"}},
        {"another size", nothing, {}, "v.idx", "v.dat", {"2G"}, {"SIZE 2G is not a volume's size"}},
        {"a size past any file's", nothing, {}, "v.idx", "v.dat", {"8388608T"}, {"more bytes than a file can hold"}},
        {"another format", nothing, {"-f", "raw"}, "v.idx", "v.dat", {}, {"(-f quorlet) only, not raw"}},
        {"one path", nothing, {}, "v.idx", "", {}, {"expects INDEX DATA"}},
        {"a word too many", nothing, {}, "v.idx", "v.dat", {"1G", "more"}, {"expects INDEX DATA"}},
    };
    // clang-format on
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        test::TempDir dir;
        refusal.make(dir);
        const auto before = listing(dir.path());
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), refusal.options.begin(), refusal.options.end());
        args.push_back(dir / refusal.index);
        if (!refusal.data.empty()) args.push_back(dir / refusal.data);
        args.insert(args.end(), refusal.after.begin(), refusal.after.end());
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("quorletfs-img: ", 0), 0u) << result.err;
        for (const std::string &part : refusal.named) EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// Sizes as measure --size and create's SIZE take them: every spelling of
// the volume's 1 GiB, and a refusal that says why for everything else,
// also for sizes whose arithmetic would overflow. Runs are bounded: an
// overflowing size once made measure loop for ever.
TEST(ImgSizeTest, OnlyTheVolumesSizeIsTaken) {
    const std::string TOO_LARGE = "is more bytes than a file can hold";
    const std::string OTHER = "is not a volume's size: a quorletfs volume always serves 1 GiB (1073741824 bytes)";
    const std::string NOT_A_SIZE = "takes a number of bytes with an optional suffix";
    struct Size {
        std::string text;
        std::string refusal;  // "" for the volume's size
    };
    // clang-format off
    const std::vector<Size> sizes = {
        {"1G", ""}, {"1g", ""}, {"1024M", ""}, {"1048576k", ""}, {"1073741824", ""}, {"1073741824B", ""},
        {"0001G", ""},
        {"8388608T", TOO_LARGE}, {"999999999999999T", TOO_LARGE}, {"8E", TOO_LARGE}, {"16e", TOO_LARGE},
        {"9223372036854775808", TOO_LARGE}, {"18446744073709551617", TOO_LARGE},
        {"99999999999999999999999999999999K", TOO_LARGE},
        {"9223372036854775807", OTHER}, {"7E", OTHER}, {"1T", OTHER}, {"2G", OTHER}, {"1023M", OTHER},
        {"4097", OTHER}, {"1K", OTHER}, {"0", OTHER},
        {"", NOT_A_SIZE}, {"G", NOT_A_SIZE}, {"1.5G", NOT_A_SIZE}, {"-1G", NOT_A_SIZE}, {"+1G", NOT_A_SIZE},
        {"1GB", NOT_A_SIZE}, {"1GiB", NOT_A_SIZE}, {"12Q", NOT_A_SIZE}, {" 1G", NOT_A_SIZE}, {"0x40000000", NOT_A_SIZE},
    };
    // clang-format on
    auto bounded = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"timeout", "20", test::IMG_BINARY});
        return test::run(args);
    };
    const test::Result raw = bounded({"measure", "--size", "1G"});
    const test::Result quorlet = bounded({"measure", "-O", "quorlet", "--output=json", "--size", "1G"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(quorlet.status, 0) << quorlet.err;
    for (const Size &size : sizes) {
        SCOPED_TRACE("size '" + size.text + "'");
        test::TempDir dir;
        const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
            {{"measure", "--size", size.text}, raw.out},
            {{"measure", "-O", "quorlet", "--output=json", "--size", size.text}, quorlet.out},
            {{"create", "-q", "--", dir / "v.idx", dir / "v.dat", size.text}, ""},
        };
        for (const auto &[args, taken] : runs) {
            SCOPED_TRACE(args[0]);
            test::Result result = bounded(args);
            if (size.refusal.empty()) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.out, taken);
                continue;
            }
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find(size.refusal), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(" " + size.text), std::string::npos) << result.err;
        }
        EXPECT_EQ(test::file_exists(dir / "v.idx"), size.refusal.empty());
        EXPECT_EQ(test::file_exists(dir / "v.dat"), size.refusal.empty());
    }
}
