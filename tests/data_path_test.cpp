// read, write, flush and fsync called directly over fresh backing files.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "store_fixture.h"

using test::encode_entries;
using test::index_entries;

namespace {

const char *const FILE_PATH = "/quorlet.fs";

std::string zeros(size_t count) { return std::string(count, '\0'); }

// The buffer starts full of 0x55, so zeros in the returned string were put there by the read;
// bytes that the store left alone show up as U instead of passing for a never-written block.
std::string read_range(off_t offset, size_t size, int *result, const char *path = FILE_PATH) {
    std::string buf(size, '\x55');
    *result = store::read(path, buf.data(), size, offset, nullptr);
    return buf;
}

// Gives back the store's own result: the number of bytes written or a negated errno.
int write_range(off_t offset, const std::string &bytes, const char *path = FILE_PATH) {
    return store::write(path, bytes.data(), bytes.size(), offset, nullptr);
}

}  // namespace

// One sequence over a store whose backing files start empty; each step
// checks its result and what the backing files then hold.
TEST_F(StoreTest, WorkedSequence) {
    open_store();
    enum class Op { read, write, restart };
    struct Step {
        const char *what;
        Op op;
        off_t offset;
        std::string bytes;  // written, or expected back; a read's size is its length
        int result;
        std::vector<int64_t> index;                      // the index afterwards
        off_t data_length;                               // the data file's length afterwards
        std::function<void(const std::string &)> check;  // more checks of the data file
    };
    // Entries stand in block order and each is the byte position of that block's slot in the data
    // file. Slots are given out from 4096 on, since position 0 would read as an entry of a block
    // never written.
    const std::vector<int64_t> two = {4096, 8192};
    const std::vector<int64_t> three = {4096, 8192, 12288};
    const std::vector<int64_t> four = {4096, 8192, 12288, 20480};
    // Steps build on each other: each one's index and data length are also the starting state of
    // the next, so moving or inserting a step changes the numbers in those that follow.
    const std::vector<Step> steps = {
        {"read of size 0", Op::read, 0, "", 0, {}, 0, nullptr},
        {"write of size 0", Op::write, 0, "", 0, {}, 0, nullptr},
        {"write across a block boundary", Op::write, 4090, "ABCDEFGHIJ", 10, two, 8196,
         [](const std::string &data) {
             // Block 0 has slot 4096, so offset 4090 lands at 4096 + 4090 = 8186. ABCDEF fills
             // that slot up to 8192, and GHIJ opens block 1's slot there, which ends the file at
             // 8196.
             EXPECT_EQ(data.substr(8186), "ABCDEFGHIJ");
             EXPECT_EQ(data.substr(0, 8186), zeros(8186));
         }},
        {"read it back", Op::read, 4090, "ABCDEFGHIJ", 10, two, 8196, nullptr},
        {"read beyond the index", Op::read, 50000, zeros(100), 100, two, 8196, nullptr},
        {"read of a slot that ends early", Op::read, 4096, "GHIJ" + zeros(4092), 4096, two, 8196, nullptr},
        {"read of a whole slot", Op::read, 0, zeros(4090) + "ABCDEF", 4096, two, 8196, nullptr},
        {"read of three pieces", Op::read, 2048, zeros(2042) + "ABCDEFGHIJ" + zeros(2044), 4096, two, 8196, nullptr},
        {"overwrite inside a slot", Op::write, 4092, "xyz", 3, two, 8196,
         [](const std::string &data) { EXPECT_EQ(data.substr(8186), "ABxyzFGHIJ"); }},
        {"write of a whole block", Op::write, 8192, std::string(4096, 'q'), 4096, three, 16384,
         [](const std::string &data) { EXPECT_EQ(data.substr(12288), std::string(4096, 'q')); }},
        {"restart on a data file of whole slots", Op::restart, 0, "", 0, three, 16384, nullptr},
        {"the slot at the end is skipped", Op::write, 12288, "r", 1, four, 20481,
         [](const std::string &data) {
             // The restart found 16384 bytes, so the slot that begins at 16384 is passed over and
             // block 3 gets 20480. The gap reads as zeros, and the single byte makes the length
             // 20481.
             EXPECT_EQ(data.substr(16384, 4096), zeros(4096));
             EXPECT_EQ(data.substr(20480), "r");
         }},
        {"what came before the restart", Op::read, 4090, "ABxyzFGHIJ" + zeros(4092) + std::string(4096, 'q') + "r",
         8199, four, 20481, nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.op == Op::restart) {
            restart();
            // Three blocks are stored, yet the count is 4: the slot at the end of the data file,
            // 16384 / 4096 = 4, is counted as taken, so the next one given out is number 5.
            EXPECT_EQ(store::block_count, 4u);
        } else if (step.op == Op::write) {
            EXPECT_EQ(write_range(step.offset, step.bytes), step.result);
        } else {
            int result;
            EXPECT_EQ(read_range(step.offset, step.bytes.size(), &result), step.bytes);
            EXPECT_EQ(result, step.result);
        }
        // Both files are examined by path after every step, reads included, so a read that added
        // an entry or lengthened a file would fail here.
        EXPECT_EQ(index_entries(index_path()), step.index);
        EXPECT_EQ(test::file_size(data_path()), step.data_length);
        if (step.check) step.check(data_bytes());
    }
    EXPECT_EQ(store::block_count, 5u);

    // Just past the reported size: stored like any other block.
    EXPECT_EQ(write_range(store::VOLUME_SIZE, "z"), 1);
    // The entry for this block is the last in the index and sets its length: 2097160 / 8 = 262145
    // entries, so the block is number 262144.
    EXPECT_EQ(test::file_size(index_path()), 2097160);
    EXPECT_EQ(index_entries(index_path()).back(), 6 * 4096);
    int result;
    // The length is given because a string made from the bare literal would stop at the zero byte.
    // The second byte was never written and must read as zero.
    EXPECT_EQ(read_range(store::VOLUME_SIZE, 2, &result), std::string("z\0", 2));

    // Neither call depends on the path: names that read and write would refuse still give 0.
    EXPECT_EQ(store::flush("/anything", nullptr), 0);
    EXPECT_EQ(store::fsync("/", 0, nullptr), 0);
    EXPECT_EQ(store::fsync("/quorlet.fs", 1, nullptr), 0);
}

TEST_F(StoreTest, RequestsOutsideTheFileTouchNothing) {
    open_store();
    ASSERT_EQ(write_range(0, "keep"), 4);
    // Taken after a successful write, so that the comparison at the end covers an entry and stored
    // bytes, not two empty files.
    const std::string index = index_bytes();
    const std::string data = data_bytes();
    struct Case {
        const char *path;
        off_t offset;
        int result;
    };
    for (const Case &c : std::vector<Case>{{"/", 0, -ENOENT},
                                           {"/quorlet.fs/", 0, -ENOENT},
                                           {"/QUORLET.FS", 0, -ENOENT},
                                           {"quorlet.fs", 0, -ENOENT},
                                           {"//quorlet.fs", 0, -ENOENT},
                                           {"", 0, -ENOENT},
                                           {FILE_PATH, -1, -EINVAL},
                                           {FILE_PATH, -4096, -EINVAL}}) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
        int result;
        read_range(c.offset, 10, &result, c.path);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(write_range(c.offset, "0123456789", c.path), c.result);
    }
    EXPECT_EQ(index_bytes(), index);
    EXPECT_EQ(data_bytes(), data);
}

// Offsets from 2^40 on are never stored, so the index stays below 2 GiB.
TEST_F(StoreTest, OffsetLimit) {
    open_store();
    const off_t limit = store::OFFSET_LIMIT;
    // These four bytes end exactly at the limit. The next write starts at the same place but is
    // one byte longer, and is refused whole: the read below still finds "last", not "past".
    EXPECT_EQ(write_range(limit - 4, "last"), 4);
    EXPECT_EQ(write_range(limit - 4, "past!"), -EFBIG);
    EXPECT_EQ(write_range(limit, "x"), -EFBIG);
    int result;
    EXPECT_EQ(read_range(limit - 4, 8, &result), "last" + zeros(4));
    EXPECT_EQ(result, 8);
    // The request ends exactly at the largest off_t, the furthest that offset plus size can reach
    // without overflowing.
    EXPECT_EQ(read_range(std::numeric_limits<off_t>::max() - 10, 10, &result), zeros(10));
    EXPECT_EQ(result, 10);
    // The last block below the limit has the last entry: 2^40 / 4096 * 8 = 2^31 bytes. The refused
    // writes added nothing beyond it.
    EXPECT_EQ(test::file_size(index_path()), limit / 4096 * 8);
}

TEST_F(StoreTest, CorruptEntryFailsReadAndWrite) {
    // The first value is a multiple of 4096 but negative; the other two are positive but not
    // multiples of 4096.
    for (int64_t corrupt : {int64_t{-8192}, int64_t{4100}, int64_t{7}}) {
        SCOPED_TRACE(corrupt);
        store::stop();
        test::write_file(index_path(), encode_entries({4096, corrupt}));
        test::write_file(data_path(), std::string(8192, 'd'));
        open_store();
        int result;
        read_range(4096, 10, &result);
        EXPECT_EQ(result, -EIO);
        // A request that starts in a healthy block fails at the corrupt one.
        read_range(4000, 200, &result);
        EXPECT_EQ(result, -EIO);
        EXPECT_EQ(write_range(4096, "x"), -EIO);
        EXPECT_EQ(write_range(5000, "x"), -EIO);
        // A corrupt entry is kept as it was: a write must not replace it with a new slot, as it
        // would a zero entry.
        EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4096, corrupt}));
        EXPECT_EQ(data_bytes(), std::string(8192, 'd'));
    }
}

// /dev/full accepts positioning and refuses every write with ENOSPC.
TEST_F(StoreTest, DataWriteFailureEndsTheWrite) {
    open_store();
    FILE *healthy = store::data_stream;
    store::data_stream = fopen("/dev/full", "r+");
    ASSERT_NE(store::data_stream, nullptr);
    // The 10000 bytes make three pieces, 4096, 4096 and 1808. The error comes back instead of a
    // count, and later pieces are not tried, or the index would hold more than one entry.
    EXPECT_EQ(write_range(0, std::string(10000, 'w')), -ENOSPC);
    EXPECT_EQ(write_range(100, "again"), -ENOSPC);
    EXPECT_EQ(store::fsync(FILE_PATH, 0, nullptr), -EINVAL) << "/dev/full cannot be synced";
    fclose(store::data_stream);
    store::data_stream = healthy;
    // The first write stopped at its first piece: one slot, no bytes.
    EXPECT_EQ(index_entries(index_path()), std::vector<int64_t>{4096});
    EXPECT_EQ(test::file_size(data_path()), 0);
    // The entry left by the failed write is used again, so the block needs no second slot once the
    // stream works.
    EXPECT_EQ(write_range(100, "again"), 5);
    int result;
    EXPECT_EQ(read_range(100, 5, &result), "again");
}

TEST_F(StoreTest, FailedEntryWriteStoresNoBytes) {
    open_store();
    FILE *healthy = store::index_stream;
    // Reading /dev/full gives zeros, so block 0 looks never written and the store goes on to give
    // it a slot; writing the entry then fails. As entries go out before data, the data file must
    // stay empty.
    store::index_stream = fopen("/dev/full", "r+");
    ASSERT_NE(store::index_stream, nullptr);
    EXPECT_EQ(write_range(0, "lost"), -ENOSPC);
    fclose(store::index_stream);
    store::index_stream = healthy;
    EXPECT_EQ(test::file_size(data_path()), 0);
}

// A transfer that fails is an error, not zeros: here the streams can only
// be written.
TEST_F(StoreTest, ReadErrorsAreNotZeros) {
    open_store();
    // Block 0 needs an entry, or the read would have no reason to reach the data stream.
    ASSERT_EQ(write_range(0, "data"), 4);
    for (FILE **stream : {&store::data_stream, &store::index_stream}) {
        const std::string path = stream == &store::data_stream ? data_path() : index_path();
        SCOPED_TRACE(path);
        // Unlike fopen, fdopen with "w" does not truncate, so the stored bytes survive the swap
        // and the last read of each pass can find them.
        FILE *healthy = *stream;
        *stream = fdopen(::open(path.c_str(), O_WRONLY), "w");
        ASSERT_NE(*stream, nullptr);
        int result;
        read_range(0, 4, &result);
        EXPECT_EQ(result, -EIO);
        fclose(*stream);
        *stream = healthy;
        EXPECT_EQ(read_range(0, 4, &result), "data");
    }
}

// Index files of random bytes, some entries zeroed: the store serves, every
// corrupt entry fails with EIO, never-written blocks work, and the data file
// is only ever extended past its old end.
TEST_F(StoreTest, RandomIndexBytes) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(seed);
        store::stop();
        std::string index = test::random_bytes(8 * 512 + seed, seed);
        // Zeroes every fourth entry, at blocks 0, 4, 8 and so on. The last turn, at byte 4096,
        // meets only the seed's 1 to 4 extra bytes; cutting the zeros to what remains keeps the
        // index from growing.
        for (size_t i = 0; i < index.size(); i += 32) index.replace(i, 8, zeros(8).substr(0, index.size() - i));
        const std::string data = test::random_bytes(64 << 10, seed + 100);
        test::write_file(index_path(), index);
        test::write_file(data_path(), data);
        open_store();
        // Taken before the loop, whose writes fill in the zero entries. Every other entry is
        // expected to be corrupt, so a new seed must not yield one that the store accepts, such as
        // 8192.
        const std::vector<int64_t> entries = index_entries(index_path());
        for (size_t block = 0; block < entries.size(); block++) {
            const off_t offset = static_cast<off_t>(block) * 4096 + 100;
            int result;
            std::string got = read_range(offset, 200, &result);
            int written = write_range(offset, "fresh");
            if (entries[block] == 0) {
                EXPECT_EQ(result, 200);
                EXPECT_EQ(got, zeros(200));
                EXPECT_EQ(written, 5);
                EXPECT_EQ(read_range(offset, 5, &result), "fresh");
            } else {
                EXPECT_EQ(result, -EIO) << "block " << block;
                EXPECT_EQ(written, -EIO) << "block " << block;
            }
        }
        // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of random bytes.
        EXPECT_TRUE(data_bytes().substr(0, data.size()) == data);
        const std::vector<int64_t> after = index_entries(index_path());
        for (size_t block = 0; block + 1 < entries.size(); block++) {
            if (entries[block] != 0) {
                EXPECT_EQ(after[block], entries[block]) << "block " << block;
            }
        }
    }
}
