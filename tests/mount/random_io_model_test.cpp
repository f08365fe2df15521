// A randomised checker through the mount: reads and writes of random sizes
// and offsets, buffered, with O_DIRECT and through a shared mapping, checked
// against an in-memory model of the served file, with a remount between
// runs. --operations=N (soak.h) makes it a soak.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "soak.h"
#include "support.h"

namespace {

// The part of the served file that the checker uses: enough for requests
// that span many blocks, small enough to compare often.
constexpr off_t WINDOW = 24 << 20;
constexpr long RUNS = 8;

enum class Way { buffered, direct, mapped };
const char *const WAY_NAMES[] = {"buffered", "O_DIRECT", "mmap"};

// The served file opened the three ways, closed (and the mapping written
// back) on destruction.
class Handles {
   public:
    explicit Handles(const std::string &file) {
        buffered_ = ::open(file.c_str(), O_RDWR);
        direct_ = ::open(file.c_str(), O_RDWR | O_DIRECT);
        EXPECT_GE(buffered_, 0);
        EXPECT_GE(direct_, 0);
        void *map = mmap(nullptr, WINDOW, PROT_READ | PROT_WRITE, MAP_SHARED, buffered_, 0);
        EXPECT_NE(map, MAP_FAILED);
        map_ = map == MAP_FAILED ? nullptr : static_cast<char *>(map);
    }
    ~Handles() {
        if (map_ != nullptr) {
            msync(map_, WINDOW, MS_SYNC);
            munmap(map_, WINDOW);
        }
        close(buffered_);
        close(direct_);
    }
    Handles(const Handles &) = delete;
    Handles &operator=(const Handles &) = delete;

    bool ready() const { return buffered_ >= 0 && direct_ >= 0 && map_ != nullptr; }

    // Each returns an empty string on success, else what went wrong.
    std::string write(Way way, off_t offset, const char *bytes, size_t size) {
        if (way == Way::mapped) {
            memcpy(map_ + offset, bytes, size);
            return "";
        }
        int fd = way == Way::direct ? direct_ : buffered_;
        ssize_t put = pwrite(fd, bytes, size, offset);
        return put == static_cast<ssize_t>(size) ? "" : "pwrite gave " + std::to_string(put) + ": " + strerror(errno);
    }
    std::string read(Way way, off_t offset, char *bytes, size_t size) {
        if (way == Way::mapped) {
            memcpy(bytes, map_ + offset, size);
            return "";
        }
        int fd = way == Way::direct ? direct_ : buffered_;
        ssize_t got = pread(fd, bytes, size, offset);
        return got == static_cast<ssize_t>(size) ? "" : "pread gave " + std::to_string(got) + ": " + strerror(errno);
    }
    std::string sync(bool mapping) {
        if (mapping) return msync(map_, WINDOW, MS_SYNC) == 0 ? "" : std::string("msync: ") + strerror(errno);
        return fsync(buffered_) == 0 ? "" : std::string("fsync: ") + strerror(errno);
    }

   private:
    int buffered_ = -1;
    int direct_ = -1;
    char *map_ = nullptr;
};

// Mostly small requests, some across many blocks, some block-aligned.
void pick(std::mt19937_64 &rng, off_t *offset, size_t *size) {
    unsigned kind = rng() % 10;
    size_t most = kind < 4 ? 4096 : kind < 7 ? 64 << 10 : 512 << 10;
    *size = 1 + rng() % most;
    *offset = static_cast<off_t>(rng() % static_cast<uint64_t>(WINDOW - static_cast<off_t>(*size)));
    if (kind == 9) {
        *offset -= *offset % 4096;
        *size = (*size + 4095) / 4096 * 4096;
    }
}

// The first place where got and want differ, as text.
std::string first_difference(const char *got, const char *want, size_t size, off_t offset) {
    auto at = std::mismatch(got, got + size, want).first - got;
    return "first difference at served-file byte " + std::to_string(offset + at) + ": got " +
           std::to_string(static_cast<unsigned char>(got[at])) + ", want " +
           std::to_string(static_cast<unsigned char>(want[at]));
}

}  // namespace

TEST(CheckerTest, RandomOperationsMatchAModel) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    std::vector<char> model(WINDOW, '\0');
    std::vector<char> buf;
    std::mt19937_64 rng(soak::operations);
    long done = 0;
    for (long run = 0; run < RUNS; run++) {
        {
            Handles handles(mount.file());
            ASSERT_TRUE(handles.ready());
            const long last = soak::operations * (run + 1) / RUNS;
            for (; done < last; done++) {
                auto way = static_cast<Way>(rng() % 3);
                off_t offset;
                size_t size;
                pick(rng, &offset, &size);
                unsigned op = rng() % 9;
                std::string what = std::string(WAY_NAMES[static_cast<int>(way)]) + " ";
                std::string failure;
                if (op < 4) {
                    what += "write";
                    buf.resize(size);
                    uint64_t seed = rng();
                    for (size_t i = 0; i < size; i++) buf[i] = static_cast<char>((seed >> (i % 8 * 8)) + i / 8);
                    failure = handles.write(way, offset, buf.data(), size);
                    if (failure.empty()) std::copy(buf.begin(), buf.end(), model.begin() + offset);
                } else if (op < 8) {
                    what += "read";
                    buf.assign(size, '\x55');
                    failure = handles.read(way, offset, buf.data(), size);
                    if (failure.empty() && !std::equal(buf.begin(), buf.end(), model.begin() + offset))
                        failure = first_difference(buf.data(), model.data() + offset, size, offset);
                } else {
                    what = way == Way::mapped ? "msync" : "fsync";
                    failure = handles.sync(way == Way::mapped);
                }
                ASSERT_EQ(failure, "") << "operation " << done << " of run " << run << ": " << what << " of " << size
                                       << " bytes at " << offset;
            }
        }
        mount.remount();
        // What the model holds is what a fresh mount serves.
        int fd = ::open(mount.file().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        buf.assign(WINDOW, '\x55');
        ASSERT_EQ(pread(fd, buf.data(), WINDOW, 0), WINDOW);
        close(fd);
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin()))
            << "after run " << run << ": " << first_difference(buf.data(), model.data(), WINDOW, 0);
    }
    std::cout << done << " operations checked over " << RUNS << " mounts\n";
}
