// The mounted volume under faults: a killed server, crash residue, a full
// disk, hostile backing files, and concurrent load checked by fio.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "soak.h"
#include "support.h"

namespace {

constexpr off_t BLOCK = 4096;

// Every entry names its own slot.
void expect_distinct_slots(const std::vector<int64_t> &entries) {
    std::set<int64_t> slots;
    for (int64_t entry : entries) {
        if (entry != 0) {
            EXPECT_TRUE(slots.insert(entry).second) << "slot " << entry / BLOCK << " named twice";
        }
    }
}

// Writes one byte to a block never written, syncs, and returns its entry,
// which must name a slot that no other entry names.
int64_t write_new_block(const test::Mount &mount, off_t offset) {
    int fd = ::open(mount.file().c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "n", 1, offset), 1);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    std::vector<int64_t> entries = test::index_entries(mount.index());
    EXPECT_GT(entries.size(), static_cast<size_t>(offset / BLOCK));
    expect_distinct_slots(entries);
    return entries.at(static_cast<size_t>(offset / BLOCK));
}

int pread_errno(int fd, size_t size, off_t offset, std::string *out = nullptr) {
    std::string buf(size, '\0');
    ssize_t got = pread(fd, buf.data(), size, offset);
    if (out != nullptr) *out = buf;
    return got == static_cast<ssize_t>(size) ? 0 : got < 0 ? errno : -1;
}

}  // namespace

// A writer records what each pwrite acknowledged and syncs after every
// batch; the server dies by SIGKILL at a random moment: for odd seeds in the
// middle of the load, for even seeds while idle after a write that no sync
// followed. Everything acknowledged must read back after a restart.
TEST(ReliabilityTest, KilledServerLosesNothingAcknowledged) {
    QUORLET_REQUIRE_MOUNT();
    constexpr off_t REGION = 8 << 20;
    for (uint64_t seed = 1; seed <= static_cast<uint64_t>(soak::kills); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const bool kill_when_idle = seed % 2 == 0;
        test::TempDir dir;
        test::Mount mount(dir.path());
        std::vector<char> acknowledged(REGION, '\0');
        std::vector<bool> written(REGION, false);
        // The request in flight when the server dies may or may not be
        // stored.
        std::atomic<off_t> pending_offset = -1;
        std::atomic<size_t> pending_size = 0;
        std::string pending_bytes;
        std::atomic<off_t> synced_bytes = 0;
        std::atomic<int> batches = 0;
        std::atomic<bool> stop = false;

        std::thread writer([&] {
            std::mt19937_64 rng(seed);
            int fd = ::open(mount.file().c_str(), O_RDWR);
            if (fd < 0) return;
            auto write_one = [&](size_t size) {
                auto offset = static_cast<off_t>(rng() % (REGION - size));
                pending_bytes = test::random_bytes(size, rng());
                pending_offset = offset;
                pending_size = size;
                if (pwrite(fd, pending_bytes.data(), size, offset) != static_cast<ssize_t>(size)) return false;
                for (size_t k = 0; k < size; k++) {
                    acknowledged[offset + k] = pending_bytes[k];
                    written[offset + k] = true;
                }
                pending_offset = -1;
                return true;
            };
            for (;;) {
                for (int i = 0; i < 8; i++) {
                    if (stop) {
                        write_one(100);
                        return;
                    }
                    if (!write_one(static_cast<size_t>(1 + rng() % (3 * BLOCK)))) return;
                }
                if (fsync(fd) != 0) return;
                synced_bytes = std::count(written.begin(), written.end(), true);
                batches++;
            }
        });
        // The random moment counts from the first sync, which a loaded
        // machine can delay past it.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             batches == 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + seed * 97 % 400));
        if (kill_when_idle) {
            stop = true;
            writer.join();
        }
        mount.kill();
        if (!kill_when_idle) writer.join();
        ASSERT_GT(batches, 0) << "the writer never got as far as a sync";
        expect_distinct_slots(test::index_entries(mount.index()));

        mount.remount();
        int fd = ::open(mount.file().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string back(REGION, '\0');
        ASSERT_EQ(pread(fd, back.data(), REGION, 0), REGION);
        close(fd);
        off_t lost = 0;
        for (off_t at = 0; at < REGION; at++) {
            off_t from = pending_offset;
            bool in_flight = from >= 0 && at >= from && at < from + static_cast<off_t>(pending_size.load());
            if (in_flight && back[at] == pending_bytes[at - from]) continue;
            if (back[at] != acknowledged[at]) lost++;
        }
        EXPECT_EQ(lost, 0) << "bytes differing from what was acknowledged, of " << synced_bytes << " synced";
        int64_t entry = write_new_block(mount, 512 << 20);
        std::vector<int64_t> entries = test::index_entries(mount.index());
        EXPECT_EQ(entry, *std::max_element(entries.begin(), entries.end())) << "the new block's slot is the newest";
        std::cout << "seed " << seed << ": " << batches << " batches synced, " << synced_bytes
                  << " bytes acknowledged\n";
    }
}

// Backing files as an abnormal end can leave them.
TEST(ReliabilityTest, CrashResidue) {
    QUORLET_REQUIRE_MOUNT();
    struct Case {
        const char *what;
        std::string index;
        std::string data;
        off_t new_block;       // served-file offset of a block never written
        int64_t new_entry;     // the slot it must get
        off_t probe;           // a block to read back
        std::string at_probe;  // its first bytes
    };
    const std::string slot1 = test::random_bytes(4096, 9);
    const std::vector<Case> cases = {
        {"entries at and beyond the end of the data file", test::encode_entries({4096, 8192, 10 * 4096}),
         std::string(4096, '\0') + slot1, 5 * BLOCK, 11 * 4096, 1 * BLOCK, std::string(16, '\0')},
        {"a partial last entry", test::encode_entries({4096}) + std::string("\x00\x20\x00", 3),
         std::string(4096, '\0') + slot1 + "tail", 3 * BLOCK, 3 * 4096, 1 * BLOCK, "tail"},
        {"an empty index beside a full data file", "", std::string(4096, '\0') + slot1 + slot1 + slot1, 0, 5 * 4096,
         1 * BLOCK, std::string(16, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file(dir / "quorlet.idx", c.index);
        test::write_file(dir / "quorlet.dat", c.data);
        test::Mount mount(dir.path());
        int fd = ::open(mount.file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_EQ(pread_errno(fd, c.at_probe.size(), c.probe, &got), 0);
        EXPECT_EQ(got, c.at_probe);
        close(fd);
        EXPECT_EQ(write_new_block(mount, c.new_block), c.new_entry);
        // The old bytes of the data file stay as they were.
        EXPECT_EQ(test::read_file(mount.data()).substr(0, c.data.size()), c.data);
        EXPECT_EQ(mount.unmount(), 0);
    }
}

// The backing files live on a 1 MiB tmpfs. Writing more than fits fails
// where the writer can see it; the server goes on; a first write retried
// many times, whose index page cannot be allocated, takes no slot; after
// space is freed, writes succeed again, the next new block in the slot after
// the last one stored; nothing acknowledged is lost.
TEST(ReliabilityTest, FullDisk) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("a tmpfs");
    test::TempDir dir;
    const std::string small = dir / "small";
    test::SmallDisk disk(small);
    test::write_file(small + "/filler", std::string(256 << 10, 'f'));

    std::vector<off_t> acknowledged;
    {
        test::Mount mount(small);
        int fd = ::open(mount.file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        int failure = 0;
        for (off_t block = 0; block < 1024 && failure == 0; block++) {
            std::string bytes = test::random_bytes(BLOCK, static_cast<uint64_t>(block));
            if (pwrite(fd, bytes.data(), BLOCK, block * 2 * BLOCK) != BLOCK)
                failure = errno;
            else if (block % 8 == 7 && fsync(fd) != 0)
                failure = errno;
            else
                acknowledged.push_back(block);
        }
        EXPECT_TRUE(failure == ENOSPC || failure == EIO) << "errno " << failure;
        if (close(fd) != 0) {
            EXPECT_TRUE(errno == ENOSPC || errno == EIO);
        }
        ASSERT_GT(acknowledged.size(), 16u);
        std::cout << acknowledged.size() << " blocks stored before the disk was full\n";

        // Still serving: reads of what was stored, and of what never was.
        fd = ::open(mount.file().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_EQ(pread_errno(fd, BLOCK, acknowledged.back() * 2 * BLOCK, &got), 0);
        EXPECT_TRUE(got == test::random_bytes(BLOCK, static_cast<uint64_t>(acknowledged.back())));
        EXPECT_EQ(pread_errno(fd, BLOCK, 1 * BLOCK, &got), 0);
        EXPECT_EQ(got, std::string(BLOCK, '\0'));
        close(fd);

        // Block 3000's entry lies in an index page of its own.
        const std::vector<int64_t> entries = test::index_entries(mount.index());
        const int64_t last_slot = *std::max_element(entries.begin(), entries.end());
        const off_t data_length = test::file_size(mount.data());
        fd = ::open(mount.file().c_str(), O_RDWR | O_DIRECT);
        ASSERT_GE(fd, 0);
        void *retried = nullptr;
        ASSERT_EQ(posix_memalign(&retried, BLOCK, BLOCK), 0);
        memset(retried, 'r', BLOCK);
        for (int attempt = 0; attempt < 1000; attempt++) ASSERT_EQ(pwrite(fd, retried, BLOCK, 3000 * 2 * BLOCK), -1);
        free(retried);
        close(fd);
        EXPECT_EQ(test::file_size(mount.data()), data_length);

        std::filesystem::remove(small + "/filler");
        for (off_t block : {off_t{3000}, off_t{3001}}) {
            std::string bytes = test::random_bytes(BLOCK, static_cast<uint64_t>(block));
            fd = ::open(mount.file().c_str(), O_RDWR);
            EXPECT_EQ(pwrite(fd, bytes.data(), BLOCK, block * 2 * BLOCK), BLOCK) << strerror(errno);
            // The first sync since the failed write reports it, once.
            if (block == 3000) {
                EXPECT_EQ(fsync(fd), -1);
                EXPECT_EQ(errno, failure);
            }
            EXPECT_EQ(fsync(fd), 0);
            close(fd);
            acknowledged.push_back(block);
            EXPECT_EQ(test::index_entries(mount.index()).at(static_cast<size_t>(block * 2)),
                      last_slot + (block - 2999) * BLOCK)
                << "block " << block * 2 << "'s slot";
        }
        EXPECT_EQ(test::file_size(mount.data()), last_slot + 3 * BLOCK);
        EXPECT_EQ(mount.unmount(), 0);
    }
    expect_distinct_slots(test::index_entries(small + "/quorlet.idx"));
    test::Mount again(small);
    int fd = ::open(again.file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (off_t block : acknowledged) {
        std::string got;
        EXPECT_EQ(pread_errno(fd, BLOCK, block * 2 * BLOCK, &got), 0);
        EXPECT_TRUE(got == test::random_bytes(BLOCK, static_cast<uint64_t>(block))) << "block " << block * 2;
    }
    close(fd);
}

// Indexes with a few hostile entries: the volume serves, blocks with corrupt
// entries fail with EIO, blocks never written work, and the data file is
// never written where a corrupt entry points. (An index of nothing but
// random bytes is not an index: start-up refuses it.)
TEST(ReliabilityTest, HostileIndexThroughTheMount) {
    QUORLET_REQUIRE_MOUNT();
    struct Case {
        const char *what;
        std::string index;
    };
    std::string scattered(64 << 10, '\0');
    const std::string noise = test::random_bytes(16 * 8, 77);
    // A high byte of 1 puts each word beyond any valid entry.
    for (size_t k = 0; k < 16; k++) scattered.replace(k * 4000 / 8 * 8, 8, noise.substr(k * 8, 7) + "\x01");
    // One valid entry each: an index of corrupt entries alone is refused.
    scattered.replace(scattered.size() - 8, 8, test::encode_entries({2 * BLOCK}));
    std::vector<Case> cases = {
        {"random words scattered over zeros", scattered},
        {"negative, unaligned and far beyond",
         test::encode_entries({-4096, 4097, int64_t{1} << 50, -1, 4096 + 17, INT64_MIN, INT64_MAX, 3 * BLOCK})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        // Slot 0 is never written.
        const std::string data = std::string(BLOCK, '\0') + test::random_bytes((1 << 20) - BLOCK, 5);
        test::write_file(dir / "quorlet.idx", c.index);
        test::write_file(dir / "quorlet.dat", data);
        test::Mount mount(dir.path());
        int fd = ::open(mount.file().c_str(), O_RDWR | O_DIRECT);
        ASSERT_GE(fd, 0);
        const std::vector<int64_t> entries = test::index_entries(mount.index());
        size_t corrupt = 0;
        for (size_t block = 0; block < entries.size(); block += entries.size() / 50 + 1) {
            // The valid entry is last, and is read and written as any other block.
            int64_t entry = block + 1 == entries.size() ? 0 : entries[block];
            void *buf;
            ASSERT_EQ(posix_memalign(&buf, BLOCK, BLOCK), 0);
            ssize_t got = pread(fd, buf, BLOCK, static_cast<off_t>(block) * BLOCK);
            ssize_t put = pwrite(fd, buf, BLOCK, static_cast<off_t>(block) * BLOCK);
            free(buf);
            if (entry == 0) {
                EXPECT_EQ(got, BLOCK);
                EXPECT_EQ(put, BLOCK);
            } else {
                corrupt++;
                EXPECT_EQ(got, -1) << "block " << block;
                EXPECT_EQ(put, -1) << "block " << block;
            }
        }
        close(fd);
        EXPECT_GT(corrupt, 0u);
        EXPECT_EQ(test::index_entries(mount.index()).size(), entries.size());
        EXPECT_EQ(mount.unmount(), 0);
        EXPECT_TRUE(test::read_file(mount.data()).substr(0, data.size()) == data);
        EXPECT_EQ(test::file_size(mount.data()) % BLOCK, 0) << "new slots only after the old end";
    }
}

// fio with several jobs writing random 4 KiB blocks, each in a region of its
// own, and verifying them; then, after a new mount, verifying again.
TEST(ReliabilityTest, FioVerify) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::Mount mount(dir.path());
    auto fio = [&](const std::string &mode) {
        return test::run({"fio", "--name=verify", "--filename=" + mount.file(), "--rw=randwrite", "--bs=4k",
                          "--numjobs=4", "--size=24m", "--offset_increment=256m", "--ioengine=psync", "--direct=1",
                          "--verify=crc32c", "--verify_fatal=1", "--randrepeat=1", "--allow_file_create=0",
                          "--fallocate=none", "--runtime=120", "--group_reporting", mode},
                         dir.path());
    };
    test::Result first = fio("--do_verify=1");
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.out.find("verify: bad"), std::string::npos) << first.out;
    EXPECT_EQ(test::file_size(mount.file()), 1073741824) << "fio laid nothing out";
    EXPECT_EQ(mount.unmount(), 0);
    mount.remount();
    test::Result second = fio("--verify_only");
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("verify: bad"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("verify"), std::string::npos) << second.out;
}
