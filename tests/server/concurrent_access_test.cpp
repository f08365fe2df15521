// Many threads on one store: first writes to the same never-written blocks,
// and readers checking what they see while writers write.
#include <atomic>
#include <barrier>
#include <cstring>
#include <random>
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
        store::testing_hooks::stop();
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
                    if (store::write_range(own, bytes.data(), SHARE) != static_cast<ssize_t>(SHARE)) failures++;
                    // Overlapping everyone else's: the middle of the block.
                    off_t shared = block_offset(k) + 1000;
                    bytes = expected_range(round, shared, 2000);
                    if (store::write_range(shared, bytes.data(), 2000) != 2000) failures++;
                }
            });
        }
        for (auto &thread : threads) thread.join();
        ASSERT_EQ(failures, 0);

        EXPECT_EQ(store::testing_hooks::block_count(), static_cast<uint64_t>(BLOCKS));
        std::set<int64_t> slots;
        for (int64_t entry : test::index_entries(index_path()))
            if (entry != 0) {
                EXPECT_TRUE(slots.insert(entry).second) << "slot " << entry << " named twice";
            }
        EXPECT_EQ(slots.size(), static_cast<size_t>(BLOCKS));
        for (int k = 0; k < BLOCKS; k++) {
            std::string buf(4096, '\0');
            ASSERT_EQ(store::read_range(block_offset(k), buf.data(), 4096), 4096);
            EXPECT_EQ(buf, expected_range(round, block_offset(k), 4096)) << "block " << block_offset(k) / 4096;
        }
    }
}

// Writers store whole blocks of words that name their own offset and their
// request, in requests of up to 80 blocks that cross the store's steps;
// readers beside them, reading from any word, check that every word they
// see sits where it belongs, that every block they see comes whole from one
// request, and that every word acknowledged before their read began is
// there. A transfer from the wrong slot, a run merged across slots that are
// not neighbours, or a block given two slots shows as a misplaced or missing
// word; a read that sees part of a concurrent write as a torn block. The
// area is small, so that readers and writers meet on the same blocks.
TEST_F(StoreTest, ReadersBesideWriters) {
    constexpr off_t BLOCKS = 96;
    constexpr off_t BLOCK_WORDS = 4096 / 8;
    constexpr off_t WORDS = BLOCKS * BLOCK_WORDS;
    constexpr int WRITERS = 4;
    constexpr int READERS = 4;
    constexpr int REQUESTS = 400;
    constexpr uint64_t OFFSET_BITS = (uint64_t{1} << 40) - 1;
    // Slots from 250 on, so that runs of slots wrap around the stripe locks.
    open_store_on("", data_file(250 * 4096));
    std::vector<std::atomic<bool>> acknowledged(WORDS);
    std::atomic<int> writers_left = WRITERS;
    std::atomic<int> misplaced = 0, missing = 0, torn = 0, failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; t++) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            std::vector<uint64_t> words;
            for (int r = 0; r < REQUESTS; r++) {
                off_t first = static_cast<off_t>(rng() % BLOCKS) * BLOCK_WORDS;
                off_t count = std::min<off_t>(WORDS - first, (1 + static_cast<off_t>(rng() % 80)) * BLOCK_WORDS);
                words.resize(static_cast<size_t>(count));
                // The low 40 bits name the word's offset; the rest, the request.
                for (off_t k = 0; k < count; k++)
                    words[k] = static_cast<uint64_t>((first + k) * 8) | (uint64_t(t * REQUESTS + r + 1) << 40);
                if (store::write_range(first * 8, reinterpret_cast<const char *>(words.data()), count * 8) != count * 8)
                    failures++;
                for (off_t k = 0; k < count; k++) acknowledged[first + k] = true;
            }
            writers_left--;
        });
    }
    for (int t = 0; t < READERS; t++) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            std::vector<uint64_t> words;
            std::vector<bool> known;
            while (writers_left > 0) {
                off_t first = static_cast<off_t>(rng() % WORDS);
                off_t count = std::min<off_t>(WORDS - first, 1 + static_cast<off_t>(rng() % (8 * BLOCK_WORDS)));
                known.assign(static_cast<size_t>(count), false);
                for (off_t k = 0; k < count; k++) known[k] = acknowledged[first + k];
                words.assign(static_cast<size_t>(count), 0);
                if (store::read_range(first * 8, reinterpret_cast<char *>(words.data()), count * 8) != count * 8) {
                    failures++;
                    continue;
                }
                for (off_t k = 0; k < count; k++) {
                    if (words[k] == 0) {
                        if (known[k]) missing++;
                    } else if ((words[k] & OFFSET_BITS) != static_cast<uint64_t>((first + k) * 8)) {
                        misplaced++;
                    }
                    // Within a block, every word comes from the request of the first one seen.
                    bool block_start = k == 0 || (first + k) % BLOCK_WORDS == 0;
                    if (!block_start && (words[k] & ~OFFSET_BITS) != (words[k - 1] & ~OFFSET_BITS)) torn++;
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(torn, 0);
    std::set<int64_t> slots;
    for (int64_t entry : test::index_entries(index_path()))
        if (entry != 0) {
            EXPECT_TRUE(slots.insert(entry).second) << "slot " << entry << " named twice";
        }
    std::vector<uint64_t> words(WORDS);
    ASSERT_EQ(store::read_range(0, reinterpret_cast<char *>(words.data()), WORDS * 8), WORDS * 8);
    for (off_t k = 0; k < WORDS; k++) {
        if (acknowledged[k]) {
            ASSERT_EQ(words[k] & ((uint64_t{1} << 40) - 1), static_cast<uint64_t>(k * 8)) << "word " << k;
        }
    }
}
