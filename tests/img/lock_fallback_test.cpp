// quorletfs-img where flock is unsupported (some FUSE and network file
// systems), as the lock fault shim makes it: every lock the tool takes falls
// back to an OFD lock, as the server's does, so that every command that
// writes still works, and a file that another process holds that way (a
// server there, another convert) is still refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support.h"

namespace {

const std::string LOCK_FAULT_SHIM = QUORLET_LOCK_FAULT_SHIM;
constexpr off_t BLOCK = 4096;
constexpr off_t GIB = off_t{1} << 30;

// A raw image of 1 GiB, all hole but a few blocks of bytes from seed.
void write_image(const std::string &path, uint64_t seed) {
    test::write_sparse(path, GIB);
    for (off_t block : {off_t{0}, off_t{7}, off_t{8}, GIB / BLOCK / 2, GIB / BLOCK - 1})
        test::write_at(path, test::random_bytes(BLOCK, seed + static_cast<uint64_t>(block)), block * BLOCK);
}

// quorletfs-img with args, every flock failing with flock_error.
test::Result img_without_flock(int flock_error, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"env", "LD_PRELOAD=" + LOCK_FAULT_SHIM,
                                     "QUORLET_FLOCK_ERRNO=" + std::to_string(flock_error), test::IMG_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv);
}

// An OFD write lock on path, as a server or a convert takes it where flock
// is unsupported; released on destruction.
class OfdLock {
   public:
    explicit OfdLock(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        locked_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
    }
    ~OfdLock() {
        if (fd_ >= 0) close(fd_);
    }
    OfdLock(const OfdLock &) = delete;
    OfdLock &operator=(const OfdLock &) = delete;
    bool locked() const { return locked_; }

   private:
    int fd_;
    bool locked_ = false;
};

}  // namespace

// Each command that takes an exclusive lock, each on a directory of its
// own prepared without the shim: its result must serve what its source
// served.
TEST(ImgLockFallbackTest, EveryCommandWorksWhereFlockIsUnsupported) {
    struct Step {
        const char *what;
        std::function<void(const test::TempDir &)> prepare;
        std::vector<std::string> args;    // file names in the directory
        std::vector<std::string> result;  // served as a.img serves
    };
    auto nothing = [](const test::TempDir &) {};
    auto volume = [](const test::TempDir &dir) {
        ASSERT_EQ(test::img({"convert", "-O", "quorlet", dir / "a.img", dir / "v.idx", dir / "v.dat"}).status, 0);
    };
    const std::vector<Step> steps = {
        {"a new convert", nothing, {"convert", "-O", "quorlet", "a.img", "v.idx", "v.dat"}, {"v.idx", "v.dat"}},
        {"a convert that replaces a volume",
         [](const test::TempDir &dir) {
             ASSERT_EQ(test::img({"convert", "-O", "quorlet", dir / "b.img", dir / "v.idx", dir / "v.dat"}).status, 0);
         },
         {"convert", "--force", "-O", "quorlet", "a.img", "v.idx", "v.dat"},
         {"v.idx", "v.dat"}},
        {"a compaction in place",
         volume,
         {"convert", "--force", "-O", "quorlet", "v.idx", "v.dat", "v.idx", "v.dat"},
         {"v.idx", "v.dat"}},
        {"a new raw image", volume, {"convert", "v.idx", "v.dat", "out.img"}, {"out.img"}},
        {"a raw image replaced",
         [volume](const test::TempDir &dir) {
             volume(dir);
             write_image(dir / "out.img", 100);
         },
         {"convert", "--force", "v.idx", "v.dat", "out.img"},
         {"out.img"}},
        {"sparsify in place", volume, {"sparsify", "-q", "v.idx", "v.dat"}, {"v.idx", "v.dat"}},
        {"sparsify into a new pair",
         volume,
         {"sparsify", "-q", "v.idx", "v.dat", "s.idx", "s.dat"},
         {"s.idx", "s.dat"}},
        {"completing an interrupted convert",
         [volume](const test::TempDir &dir) {
             volume(dir);
             ASSERT_EQ(rename((dir / "v.idx").c_str(), (dir / "v.idx.convert-new").c_str()), 0);
         },
         {"convert", "-O", "quorlet", "v.idx", "v.dat", "v.idx", "v.dat"},
         {"v.idx", "v.dat"}},
        {"a repair", volume, {"check", "-r", "all", "v.idx", "v.dat"}, {"v.idx", "v.dat"}},
    };
    for (int flock_error : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(std::string("flock fails with ") + strerror(flock_error));
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            test::TempDir dir;
            write_image(dir / "a.img", 1);
            write_image(dir / "b.img", 100);
            step.prepare(dir);
            std::vector<std::string> args;
            // File names, and only they, have a dot.
            for (const std::string &arg : step.args)
                args.push_back(arg.find('.') != std::string::npos ? dir / arg : arg);
            test::Result result = img_without_flock(flock_error, args);
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            std::vector<std::string> compare = {"compare"};
            for (const std::string &name : step.result) compare.push_back(dir / name);
            compare.push_back(dir / "a.img");
            test::Result same = img_without_flock(flock_error, compare);
            EXPECT_EQ(same.status, 0) << same.out << same.err;
        }
        test::TempDir dir;
        test::Result created = img_without_flock(flock_error, {"create", dir / "n.idx", dir / "n.dat"});
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(test::img({"check", dir / "n.idx", dir / "n.dat"}).status, 0);
    }
}

// The fallback still keeps a volume from two writers: an OFD lock held on
// the index (a server where flock is unsupported) refuses every command, and
// one held on a convert's temporary (another convert writing it) keeps it.
TEST(ImgLockFallbackTest, AFileHeldWithAnOfdLockIsRefused) {
    test::TempDir dir;
    write_image(dir / "a.img", 1);
    ASSERT_EQ(test::img({"convert", "-O", "quorlet", dir / "a.img", dir / "v.idx", dir / "v.dat"}).status, 0);
    const std::string index = test::read_file(dir / "v.idx");
    {
        OfdLock served(dir / "v.idx");
        ASSERT_TRUE(served.locked()) << strerror(errno);
        const std::vector<std::vector<std::string>> refused = {
            {"convert", "--force", "-O", "quorlet", dir / "a.img", dir / "v.idx", dir / "v.dat"},
            {"convert", "--force", "-O", "quorlet", dir / "v.idx", dir / "v.dat", dir / "v.idx", dir / "v.dat"},
            {"sparsify", dir / "v.idx", dir / "v.dat"},
            {"check", "-r", "all", dir / "v.idx", dir / "v.dat"},
            {"info", dir / "v.idx", dir / "v.dat"},
        };
        for (const auto &args : refused) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            test::Result result = img_without_flock(ENOLCK, args);
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_NE(result.err.find("v.idx is in use by a running quorletfs"), std::string::npos) << result.err;
        }
    }
    EXPECT_EQ(test::read_file(dir / "v.idx"), index);

    test::write_file(dir / "v.idx.convert-tmp", "being written");
    OfdLock writing(dir / "v.idx.convert-tmp");
    ASSERT_TRUE(writing.locked()) << strerror(errno);
    test::Result result =
        img_without_flock(ENOLCK, {"convert", "--force", "-O", "quorlet", dir / "a.img", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("v.idx.convert-tmp is being written by another quorletfs-img convert"), std::string::npos)
        << result.err;
    EXPECT_EQ(test::read_file(dir / "v.idx.convert-tmp"), "being written");
    EXPECT_EQ(test::read_file(dir / "v.idx"), index);
}
