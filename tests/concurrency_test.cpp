// Many threads making first writes to the same never-written blocks.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace {

// The byte that belongs at a served-file offset in one round: writers that
// overlap store the same bytes, so any interleaving must end the same.
char expected_byte(int round, off_t offset) { return static_cast<char>((offset * 131 + round * 7 + 1) & 0xff); }

std::string expected_range(int round, off_t offset, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = expected_byte(round, offset + static_cast<off_t>(i));
    return bytes;
}

}  // namespace

TEST_F(StoreTest, ConcurrentFirstWritesGiveEachBlockOneSlot) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    constexpr int BLOCKS = 24;
    constexpr size_t SHARE = 4096 / THREADS;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE(round);
        store::stop();
        test::write_file(index_path(), "");
        test::write_file(data_path(), "");
        open_store();
        // Blocks spread out so that some entries extend the index.
        auto block_offset = [round](int k) { return off_t{(k * 3 + round % 5) * 4096}; };
        std::barrier start(THREADS);
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < BLOCKS; i++) {
                    // Half the threads go through the blocks backwards.
                    int k = t % 2 == 0 ? i : BLOCKS - 1 - i;
                    off_t own = block_offset(k) + static_cast<off_t>(t * SHARE);
                    std::string bytes = expected_range(round, own, SHARE);
                    if (store::write("/quorlet.fs", bytes.data(), SHARE, own, nullptr) != static_cast<int>(SHARE))
                        failures++;
                    // Overlapping everyone else's: the middle of the block.
                    off_t shared = block_offset(k) + 1000;
                    bytes = expected_range(round, shared, 2000);
                    if (store::write("/quorlet.fs", bytes.data(), 2000, shared, nullptr) != 2000) failures++;
                }
            });
        }
        for (auto &thread : threads) thread.join();
        ASSERT_EQ(failures, 0);

        EXPECT_EQ(store::block_count, static_cast<uint64_t>(BLOCKS));
        std::set<int64_t> slots;
        for (int64_t entry : test::index_entries(index_path()))
            if (entry != 0) {
                EXPECT_TRUE(slots.insert(entry).second) << "slot " << entry << " named twice";
            }
        EXPECT_EQ(slots.size(), static_cast<size_t>(BLOCKS));
        for (int k = 0; k < BLOCKS; k++) {
            std::string buf(4096, '\0');
            ASSERT_EQ(store::read("/quorlet.fs", buf.data(), 4096, block_offset(k), nullptr), 4096);
            EXPECT_EQ(buf, expected_range(round, block_offset(k), 4096)) << "block " << block_offset(k) / 4096;
        }
    }
}
