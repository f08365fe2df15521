// The mounted volume where writes cannot all be stored: who hears of them,
// through every way of writing, and the server under a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "support.h"

namespace {

constexpr off_t BLOCK = 4096;

// A page-aligned copy of bytes, for O_DIRECT.
std::unique_ptr<char, decltype(&free)> aligned_copy(const std::string &bytes) {
    void *buf = nullptr;
    if (posix_memalign(&buf, BLOCK, bytes.size()) != 0) throw std::bad_alloc();
    memcpy(buf, bytes.data(), bytes.size());
    return {static_cast<char *>(buf), &free};
}

// Reads size bytes at offset with O_DIRECT, so the server answers and not
// the page cache; "" with *error set when the read fails.
std::string read_from_server(const std::string &file, off_t offset, size_t size, int *error) {
    *error = 0;
    int fd = ::open(file.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
        *error = errno;
        return "";
    }
    auto buf = aligned_copy(std::string(size, '\0'));
    ssize_t got = pread(fd, buf.get(), size, offset);
    if (got != static_cast<ssize_t>(size)) *error = got < 0 ? errno : EIO;
    close(fd);
    return *error == 0 ? std::string(buf.get(), size) : "";
}

// What the writer heard of one write: an error from any call, or a count
// short of what it asked for, which tells it that the rest was not written;
// and how many of its syncs failed, which must be one for a failed write and
// none for the next, as Linux's own file systems report a failed writeback
// to each open file once.
struct Heard {
    bool told = false;
    std::string how;  // the first thing that told
    int syncs_failed = 0;

    void told_by(const std::string &what) {
        if (told) return;
        told = true;
        how = what;
    }
    void call(const char *what, long result, long expected = 0) {
        if (result >= 0 && result == expected) return;
        told_by(result < 0
                    ? std::string(what) + ": " + strerror(errno)
                    : std::string(what) + " returned " + std::to_string(result) + " of " + std::to_string(expected));
    }
    void sync(const char *what, long result) {
        if (result != 0) syncs_failed++;
        call(what, result);
    }
};

// One open of the served file, as one program holds it: each call writes
// bytes at offset 0 through it, syncs, and says what it heard.
using Writer = std::function<Heard(const std::string &bytes)>;

// The ways a write reaches the store; each opens the served file, whose
// path it is given, for a writer.
using WritePath = std::function<Writer(const std::string &file, const test::TempDir &dir)>;

// A descriptor of file, closed once the last writer that holds it is gone.
std::shared_ptr<int> open_shared(const std::string &file, int flags) {
    return std::shared_ptr<int>(new int(::open(file.c_str(), flags)), [](int *fd) {
        if (*fd >= 0) close(*fd);
        delete fd;
    });
}

Writer buffered_writer(const std::string &file, const test::TempDir &) {
    std::shared_ptr<int> fd = open_shared(file, O_RDWR);
    return [fd](const std::string &bytes) {
        Heard heard;
        heard.call("open", *fd < 0 ? -1 : 0);
        if (*fd < 0) return heard;
        heard.call("pwrite", pwrite(*fd, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
        heard.sync("fsync", fsync(*fd));
        return heard;
    };
}

Writer direct_writer(const std::string &file, const test::TempDir &) {
    std::shared_ptr<int> fd = open_shared(file, O_RDWR | O_DIRECT);
    return [fd](const std::string &bytes) {
        Heard heard;
        heard.call("open", *fd < 0 ? -1 : 0);
        if (*fd < 0) return heard;
        auto buf = aligned_copy(bytes);
        heard.call("pwrite", pwrite(*fd, buf.get(), bytes.size(), 0), static_cast<long>(bytes.size()));
        heard.sync("fsync", fsync(*fd));
        return heard;
    };
}

// Page-cache writeback: the kernel, not the writer, sends the write, and
// reports its failure to each open file itself. The map covers two blocks;
// msync, when asked for, comes before the fsync.
WritePath mapped_writer(bool with_msync) {
    return [with_msync](const std::string &file, const test::TempDir &) {
        std::shared_ptr<int> fd = open_shared(file, O_RDWR);
        void *address = *fd < 0 ? MAP_FAILED : mmap(nullptr, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
        std::shared_ptr<char> map(address == MAP_FAILED ? nullptr : static_cast<char *>(address),
                                  [](char *mapped) { munmap(mapped, 2 * BLOCK); });
        return Writer([fd, map, with_msync](const std::string &bytes) {
            Heard heard;
            heard.call("open and mmap", map == nullptr ? -1 : 0);
            if (map == nullptr || bytes.size() > 2 * BLOCK) return heard;
            memcpy(map.get(), bytes.data(), bytes.size());
            if (with_msync) heard.sync("msync", msync(map.get(), bytes.size(), MS_SYNC));
            heard.sync("fsync", fsync(*fd));
            return heard;
        });
    };
}

// dd onto a loop device over the served file, as ext4 on it would write,
// and then a flush of the device; the same device for every write.
WritePath loop_writer(bool direct_io) {
    return [direct_io](const std::string &file, const test::TempDir &dir) {
        auto loop = std::make_shared<test::LoopDevice>(file, direct_io);
        const std::string name = loop->device().substr(loop->device().rfind('/') + 1);
        std::ifstream dio("/sys/block/" + name + "/loop/dio");
        std::string mode;
        dio >> mode;
        EXPECT_EQ(mode, direct_io ? "1" : "0") << "the loop device's direct I/O";
        const std::string pattern = dir / "pattern";
        return Writer([loop, pattern](const std::string &bytes) {
            Heard heard;
            test::write_file(pattern, bytes);
            test::Result dd = test::run({"dd", "if=" + pattern, "of=" + loop->device(),
                                         "bs=" + std::to_string(bytes.size()), "count=1", "oflag=direct"});
            if (dd.status != 0) heard.told_by(dd.err.substr(0, dd.err.find('\n')));
            test::Result flush =
                test::run({"dd", "if=/dev/null", "of=" + loop->device(), "conv=notrunc,fsync", "status=none"});
            if (flush.status != 0) {
                heard.syncs_failed++;
                heard.told_by("the loop device's flush: " + flush.err.substr(0, flush.err.find('\n')));
            }
            return heard;
        });
    };
}

// Backing files where block 0 is stored in slot 1 and block 1 was never
// written.
void write_backing_files(const std::string &dir, const std::string &block0) {
    test::write_file(dir + "/quorlet.idx", test::encode_entries({4096}));
    test::write_file(dir + "/quorlet.dat", std::string(BLOCK, '\0') + block0);
}

// Fills the file system that holds dir, so that no further page fits.
void fill(const std::string &dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(BLOCK, 'f');
    while (write(fd, chunk.data(), chunk.size()) == BLOCK) {
    }
    close(fd);
}

}  // namespace

// An 8 KiB write over block 0, stored, and block 1, new, where block 1
// cannot be stored: the backing files are on a full file system, or the
// server runs under a file-size limit that its data file has reached. Every
// way of writing hears of it, one of its syncs exactly: never a short count
// taken for success. The server serves on, and through the same open file,
// once the disk has room, a write of block 0 alone then succeeds, its sync
// too: the failure is not heard of twice. After a restart every write that
// the writer was not told of reads back; one it was told of left each block
// either old or new.
TEST(EdgeTest, WriteNotStoredIsNeverReportedStored) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("loop devices and a tmpfs");
    struct Path {
        const char *what;
        WritePath write;
    };
    const std::vector<Path> paths = {
        {"buffered write and fsync", buffered_writer},
        {"O_DIRECT write", direct_writer},
        {"mmap, msync and fsync", mapped_writer(true)},
        {"mmap and fsync", mapped_writer(false)},
        {"dd oflag=direct onto a loop device", loop_writer(false)},
        {"dd oflag=direct onto a loop device with direct I/O", loop_writer(true)},
    };
    const std::string old_block = test::random_bytes(BLOCK, 10);
    const std::string bytes = test::random_bytes(2 * BLOCK, 11);
    for (bool full_disk : {true, false}) {
        for (const Path &path : paths) {
            SCOPED_TRACE(std::string(path.what) + (full_disk ? ", full file system" : ", file-size limit"));
            test::TempDir dir;
            std::unique_ptr<test::SmallDisk> disk;
            std::string files = dir.path();
            std::vector<std::string> launcher;
            if (full_disk) {
                files = dir / "small";
                disk = std::make_unique<test::SmallDisk>(files);
                std::filesystem::create_directory(files + "/mnt");
                write_backing_files(files, old_block);
                fill(files);
            } else {
                write_backing_files(files, old_block);
                // The data file holds slots 0 and 1: block 1's slot is past
                // the limit.
                launcher = {"prlimit", "--fsize=" + std::to_string(2 * BLOCK)};
            }
            const std::string later = test::random_bytes(BLOCK, 12);
            bool told;
            {
                test::Mount mount(files, {}, launcher);
                {
                    Writer writer = path.write(mount.file(), dir);
                    Heard heard = writer(bytes);
                    told = heard.told;
                    EXPECT_TRUE(heard.told) << "block 1 was not stored, and the writer was not told";
                    EXPECT_EQ(heard.syncs_failed, 1) << "syncs that heard of the failure";
                    if (heard.told) std::cout << path.what << ": " << heard.how << "\n";
                    int error;
                    read_from_server(mount.file(), 0, 2 * BLOCK, &error);
                    EXPECT_EQ(error, 0) << "a read after the failed write: " << strerror(error);
                    if (full_disk) std::filesystem::remove(files + "/filler");
                    // Block 0 has its slot: a write of it alone fits.
                    Heard fits = writer(later);
                    EXPECT_FALSE(fits.told) << "a write that fits, after the failure was heard of: " << fits.how;
                }
                EXPECT_EQ(mount.unmount(), 0);
            }
            test::Mount again(files);
            int error;
            std::string back = read_from_server(again.file(), 0, 2 * BLOCK, &error);
            ASSERT_EQ(error, 0) << strerror(error);
            EXPECT_TRUE(back.substr(0, BLOCK) == later) << "block 0 after a restart";
            if (!told) {
                EXPECT_TRUE(back.substr(BLOCK) == bytes.substr(BLOCK))
                    << "block 1, reported stored, is not there after a restart";
            } else {
                EXPECT_TRUE(back.substr(BLOCK) == std::string(BLOCK, '\0') || back.substr(BLOCK) == bytes.substr(BLOCK))
                    << "block 1 holds neither its old nor its new bytes";
            }
        }
    }
}

namespace {

// Another process that holds the served file open and calls fsync on it
// when asked, as a second program beside the writer does.
class Opener {
   public:
    explicit Opener(const std::string &file) {
        int requests[2], answers[2];
        if (pipe(requests) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(requests[1]);
            close(answers[0]);
            int fd = ::open(file.c_str(), O_RDWR);
            int answer = fd < 0 ? errno : 0;
            ssize_t ignored = write(answers[1], &answer, sizeof(answer));
            for (char request; fd >= 0 && read(requests[0], &request, 1) == 1;) {
                answer = ::fsync(fd) == 0 ? 0 : errno;
                ignored = write(answers[1], &answer, sizeof(answer));
            }
            (void)ignored;
            _exit(0);
        }
        close(requests[0]);
        close(answers[1]);
        requests_ = requests[1];
        answers_ = answers[0];
        EXPECT_EQ(answer(), 0) << "the other process cannot open the file";
    }
    // Ended by its PID: an opener forked after it holds its pipe too, so it
    // would not see the end of its requests.
    ~Opener() {
        close(requests_);
        close(answers_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Opener(const Opener &) = delete;
    Opener &operator=(const Opener &) = delete;

    // The errno of its fsync, or 0.
    int fsync() {
        const char request = 's';
        EXPECT_EQ(write(requests_, &request, 1), 1);
        return answer();
    }

   private:
    int answer() {
        int value = -1;
        EXPECT_EQ(read(answers_, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
        return value;
    }

    pid_t pid_;
    int requests_, answers_;
};

int fsync_errno(int fd) { return fsync(fd) == 0 ? 0 : errno; }

}  // namespace

// A write that fails through one open file is heard of once at the next
// fsync of every open file, whoever syncs first: the writer's, another
// process's opened before the failure, and one opened after it before
// anyone had heard. One opened after they all have hears nothing.
TEST(EdgeTest, EveryOpenerHearsOfAFailedWriteOnce) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    write_backing_files(dir.path(), test::random_bytes(BLOCK, 20));
    // Block 1's slot lies past the limit.
    test::Mount mount(dir.path(), {}, {"prlimit", "--fsize=" + std::to_string(2 * BLOCK)});
    int writer = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    auto before = std::make_unique<Opener>(mount.file());
    const std::string bytes = test::random_bytes(BLOCK, 21);
    EXPECT_EQ(pwrite(writer, bytes.data(), BLOCK, BLOCK), -1);
    EXPECT_EQ(errno, EFBIG);
    auto after = std::make_unique<Opener>(mount.file());
    struct Step {
        const char *who;
        std::function<int()> sync;
        int error;
    };
    for (const Step &step : std::vector<Step>{
             {"another process, opened before the failure, syncs first", [&] { return before->fsync(); }, EFBIG},
             {"it syncs again", [&] { return before->fsync(); }, 0},
             {"another process, opened after the failure", [&] { return after->fsync(); }, EFBIG},
             {"the writer", [&] { return fsync_errno(writer); }, EFBIG},
             {"the writer again", [&] { return fsync_errno(writer); }, 0},
             {"a process that opens the file once all have heard", [&] { return Opener(mount.file()).fsync(); }, 0},
         }) {
        SCOPED_TRACE(step.who);
        int error = step.sync();
        EXPECT_EQ(error, step.error) << strerror(error);
    }
    before.reset();
    after.reset();
    close(writer);
    EXPECT_EQ(mount.unmount(), 0);
}

// A write across 2^40 is refused whole and stores nothing; its writer is
// told, and nobody else's fsync fails for it, nor its own.
TEST(EdgeTest, WriteRefusedWholeFailsNoSync) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    int writer = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(pwrite(writer, "far", 3, off_t{1} << 40), -1);
    EXPECT_EQ(errno, EFBIG);
    test::write_file(dir / "block", test::random_bytes(BLOCK, 22));
    test::Result other = test::run({"dd", "if=" + (dir / "block"), "of=" + mount.file(), "bs=4096", "count=1",
                                    "conv=notrunc,fsync", "status=none"});
    EXPECT_EQ(other.status, 0) << "another process's good write and fsync: " << other.err;
    int error = fsync_errno(writer);
    EXPECT_EQ(error, 0) << "the writer's fsync: " << strerror(error);
    close(writer);
    EXPECT_EQ(mount.unmount(), 0);
}

// A loop device with direct I/O sends a 256 KiB write as requests of up to
// 128 KiB. When the second cannot be stored the kernel hands the loop device
// a short count, which it takes for success: only its flush can still tell.
// Another opener's fsync in between hears of the failure too, and must not
// take it from the loop device.
TEST(EdgeTest, LoopDeviceFlushFailsAfterAnotherOpenersSync) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("loop devices");
    test::TempDir dir;
    // Blocks 0 to 31 in slots 1 to 32, within the limit; blocks 32 to 63
    // new, whatever order the requests come in, so their slots lie past it.
    std::vector<int64_t> entries;
    for (int64_t block = 0; block < 32; block++) entries.push_back((block + 1) * BLOCK);
    test::write_file(dir / "quorlet.idx", test::encode_entries(entries));
    test::write_file(dir / "quorlet.dat", std::string(BLOCK, '\0') + test::random_bytes(32 * BLOCK, 23));
    test::Mount mount(dir.path(), {}, {"prlimit", "--fsize=" + std::to_string(33 * BLOCK)});
    const std::string bytes = test::random_bytes(64 * BLOCK, 24);
    test::write_file(dir / "pattern", bytes);
    test::LoopDevice loop(mount.file(), true);
    test::Result write = test::run(
        {"dd", "if=" + (dir / "pattern"), "of=" + loop.device(), "bs=256K", "count=1", "oflag=direct", "status=none"});
    std::cout << "dd of 256 KiB onto the loop device: status " << write.status << " " << write.err << "\n";
    test::Result other = test::run({"dd", "if=/dev/null", "of=" + mount.file(), "conv=notrunc,fsync", "status=none"});
    std::cout << "another opener's fsync: status " << other.status << " " << other.err << "\n";
    auto flush = [&] {
        return test::run({"dd", "if=/dev/null", "of=" + loop.device(), "conv=notrunc,fsync", "status=none"});
    };
    test::Result flushed = flush();
    EXPECT_NE(flushed.status, 0) << "the loop device's flush succeeded: the lost half of its write was never told";
    test::Result again = flush();
    EXPECT_EQ(again.status, 0) << "the loop device's second flush: " << again.err;
    int error;
    std::string back = read_from_server(mount.file(), 0, 64 * BLOCK, &error);
    ASSERT_EQ(error, 0) << strerror(error);
    EXPECT_TRUE(back.substr(0, 32 * BLOCK) == bytes.substr(0, 32 * BLOCK)) << "the first half was stored";
    EXPECT_TRUE(back.substr(32 * BLOCK) == std::string(32 * BLOCK, '\0')) << "the second half was not";
}

// Under a file-size limit of 64 KiB the 16th block's slot lies past the
// limit: its writer gets an error, and the server goes on serving.
TEST(EdgeTest, FileSizeLimitLeavesTheServerServing) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path(), {}, {"prlimit", "--fsize=" + std::to_string(64 << 10)});
    int fd = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int failure = 0;
    off_t stored = 0;
    for (off_t block = 0; block < 32 && failure == 0; block++) {
        const std::string bytes = test::random_bytes(BLOCK, static_cast<uint64_t>(block));
        if (pwrite(fd, bytes.data(), BLOCK, block * BLOCK) == BLOCK)
            stored++;
        else
            failure = errno;
    }
    close(fd);
    EXPECT_TRUE(failure == EFBIG || failure == EIO) << strerror(failure);
    EXPECT_EQ(stored, 15);
    int error;
    std::string back = read_from_server(mount.file(), 0, BLOCK, &error);
    EXPECT_EQ(error, 0) << strerror(error);
    EXPECT_TRUE(back == test::random_bytes(BLOCK, 0));
    EXPECT_EQ(mount.unmount(), 0);
}
