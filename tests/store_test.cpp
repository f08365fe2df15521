// The block index: start values, lookup and slot allocation, checked byte
// for byte in the backing files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fixture.h"

using test::encode_entries;
using test::index_entries;

namespace {

// The tests prepare the two backing files, start the store, and compare block_count, the entries
// returned and the raw index bytes. An entry is the byte offset of a block's slot in the data
// file, kept as 8 little-endian bytes at block number times 8; 0 means that the block has no slot.
// This helper and allocate require success and hand the entry back, starting from -1 so that a
// result never filled in cannot pass for 0.
off_t lookup(off_t offset) {
    off_t entry = -1;
    EXPECT_EQ(store::lookup_block(offset, &entry), 0) << "offset " << offset;
    return entry;
}

// Takes any byte offset within the block, not only its start. A call that gives out a slot changes
// both block_count and the index, so the order of calls in a test decides the entries expected.
off_t allocate(off_t offset) {
    off_t entry = -1;
    EXPECT_EQ(store::allocate_slot(offset, &entry), 0) << "offset " << offset;
    return entry;
}

}  // namespace

// No header is written to either file, and with nothing in them the count of taken slots starts at
// 0.
TEST_F(StoreTest, StartCreatesMissingFilesEmpty) {
    open_store();
    EXPECT_EQ(test::file_size(data_path()), 0);
    EXPECT_EQ(test::file_size(index_path()), 0);
    EXPECT_EQ(store::block_count, 0u);
}

// The next slot follows the data file's length; a length that is a whole
// number of slots skips the slot that begins at the end of the file.
TEST_F(StoreTest, StartValueFollowsDataFileLength) {
    // block_count is the length divided by 4096, rounded down, and the next entry is (block_count
    // + 1) * 4096. For 8196 bytes that is 2 whole slots and entry 12288; for 4095 it is 0 and
    // 4096. The 3 GiB case needs offsets wider than 32 bits.
    struct Case {
        off_t length;
        uint64_t block_count;
        off_t next_entry;
    };
    const off_t three_gib = off_t{3} << 30;
    for (const Case &c : std::vector<Case>{{0, 0, 4096},
                                           {4095, 0, 4096},
                                           {4096, 1, 8192},
                                           {8196, 2, 12288},
                                           {16384, 4, 20480},
                                           {three_gib, 786432, three_gib + 4096}}) {
        SCOPED_TRACE(c.length);
        store::stop();
        // With an empty index, only the data file's length can decide the start value.
        test::write_file(index_path(), "");
        int fd = ::open(data_path().c_str(), O_WRONLY | O_CREAT, 0644);
        // Sets the length without writing data, so the 3 GiB case stays cheap where the file
        // system supports holes.
        ASSERT_EQ(ftruncate(fd, c.length), 0);
        close(fd);
        open_store();
        EXPECT_EQ(store::block_count, c.block_count);
        EXPECT_EQ(allocate(0), c.next_entry);
        EXPECT_EQ(index_entries(index_path()), std::vector<int64_t>{c.next_entry});
    }
}

// After an abnormal end the index can name slots whose bytes never reached
// the data file; those slots are taken, whatever the data file's length.
TEST_F(StoreTest, StartValueCoversSlotsTheIndexNames) {
    // The expected count is the larger of the data file's whole slots and the highest slot named
    // by a valid entry. With 8192 bytes and an entry of 10 * 4096, that is 10 rather than 2.
    // Entries that are negative, not a multiple of 4096 or too large count for nothing. Slot
    // 600000 starts at 2457600000, past what a signed 32-bit offset holds.
    struct Case {
        const char *what;
        off_t length;
        std::vector<int64_t> entries;
        uint64_t block_count;
    };
    for (const Case &c : std::vector<Case>{
             {"slot beyond the end", 8192, {4096, 0, 10 * 4096}, 10},
             {"slot at the end", 8192, {2 * 4096}, 2},
             {"data file longer", 40960, {4096, 2 * 4096}, 10},
             {"corrupt entries ignored", 0, {-4096, 4097, 1, int64_t{1} << 62 | 1, int64_t{1} << 50}, 0},
             {"slot beyond 2^31", 0, {int64_t{600000} * 4096}, 600000},
         }) {
        SCOPED_TRACE(c.what);
        store::stop();
        test::write_file(index_path(), encode_entries(c.entries));
        test::write_file(data_path(), std::string(static_cast<size_t>(c.length), 'd'));
        open_store();
        EXPECT_EQ(store::block_count, c.block_count);
    }
}

// The missing high-order bytes count as zero, both in the scan at start and in a lookup. If start
// passed over this entry, later allocations would reach slot 5 and give it to a second block.
TEST_F(StoreTest, StartCountsAPartialLastEntry) {
    // Three bytes of 00 50 00: slot 5, the high-order bytes missing.
    test::write_file(index_path(), encode_entries({4096}) + std::string("\x00\x50\x00", 3));
    open_store();
    EXPECT_EQ(store::block_count, 5u);
    EXPECT_EQ(lookup(4096), 5 * 4096);
    EXPECT_EQ(allocate(8192), 6 * 4096);
}

TEST_F(StoreTest, LookupReadsTheEntryOfTheBlock) {
    open_store();
    EXPECT_EQ(lookup(0), 0);
    // This is block 2^27, whose entry would lie 1 GiB into the index. Reading past the end of the
    // index means no slot, not an error.
    EXPECT_EQ(lookup(off_t{1} << 39), 0);
    EXPECT_EQ(index_bytes(), "") << "a lookup never writes";

    store::stop();
    test::write_file(index_path(), encode_entries({4096, 8192}));
    open_store();
    struct Case {
        off_t offset;
        off_t entry;
    };
    // Offsets on both sides of a block boundary: 4095 still belongs to block 0, and 4096 is the
    // first byte of block 1. Block 2's entry would begin at byte 16, just where the index ends, so
    // it reads as 0.
    for (const Case &c : std::vector<Case>{{0, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {8192, 0}}) {
        EXPECT_EQ(lookup(c.offset), c.entry) << "offset " << c.offset;
    }
    EXPECT_EQ(index_bytes().size(), 16u);
}

TEST_F(StoreTest, AllocateHandsOutSlotsInOrder) {
    open_store();
    EXPECT_EQ(allocate(0), 4096);
    EXPECT_EQ(allocate(4096), 8192);
    EXPECT_EQ(store::block_count, 2u);
    // Fixes the format on disk: 4096 is 0x1000, stored low byte first as 00 10, and 8192 follows
    // as 00 20.
    EXPECT_EQ(index_bytes(), std::string("\x00\x10\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00", 16));
    EXPECT_EQ(test::file_size(data_path()), 0) << "allocation leaves the data file to the caller";
}

TEST_F(StoreTest, FirstSlotToBlock100) {
    open_store();
    // Slots go out in order of allocation, whatever the block number, so block 100 gets the first
    // one. Its entry fills bytes 800 to 807, and the gap before it must read as zeros so that
    // blocks 0 to 99 stay without slots.
    EXPECT_EQ(allocate(100 * 4096 + 17), 4096);
    std::string bytes = index_bytes();
    ASSERT_EQ(bytes.size(), 808u);
    EXPECT_EQ(bytes.substr(0, 800), std::string(800, '\0'));
    EXPECT_EQ(bytes.substr(800), encode_entries({4096}));
    for (off_t block = 0; block < 100; block++) EXPECT_EQ(lookup(block * 4096), 0) << "block " << block;
    EXPECT_EQ(lookup(100 * 4096), 4096);
}

// A block that gained a slot since the caller looked it up keeps that slot.
TEST_F(StoreTest, AllocateKeepsASlotAlreadyGiven) {
    open_store();
    ASSERT_EQ(allocate(0), 4096);
    std::string before = index_bytes();
    EXPECT_EQ(allocate(100), 4096);
    EXPECT_EQ(store::block_count, 1u);
    EXPECT_EQ(index_bytes(), before);
}

// The values cover negative, unaligned and out-of-range entries; 1 << 44 is aligned but too large.
// Allocation must fail as lookup does, without replacing the entry or using up a slot.
TEST_F(StoreTest, CorruptEntriesAreErrorsAndStayAsTheyAre) {
    for (int64_t corrupt : {int64_t{-4096}, int64_t{-1}, int64_t{4097}, int64_t{1}, int64_t{12345}, int64_t{1} << 44}) {
        SCOPED_TRACE(corrupt);
        store::stop();
        test::write_file(index_path(), encode_entries({corrupt}));
        test::write_file(data_path(), "");
        open_store();
        off_t entry;
        EXPECT_EQ(store::lookup_block(0, &entry), -EIO);
        EXPECT_EQ(store::allocate_slot(0, &entry), -EIO);
        EXPECT_EQ(index_entries(index_path()), std::vector<int64_t>{corrupt});
        EXPECT_EQ(store::block_count, 0u);
    }
}

// The last slot that an entry can name is handed out; after it, none.
TEST_F(StoreTest, AllocateStopsAtTheLastNameableSlot) {
    // The index alone puts the store one slot short of the end, with no huge data file needed. The
    // next entry is ENTRY_LIMIT - 4096; the one after would equal ENTRY_LIMIT, which is already
    // out of range.
    const int64_t last = store::ENTRY_LIMIT - 2 * 4096;
    test::write_file(index_path(), encode_entries({last}));
    open_store();
    EXPECT_EQ(allocate(4096), last + 4096);
    off_t entry = 0;
    EXPECT_EQ(store::allocate_slot(8192, &entry), -ENOSPC);
    // The refused allocation must leave no entry for block 2, not even a zero one that lengthens
    // the index.
    EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{last, last + 4096}));
    EXPECT_EQ(lookup(4096), last + 4096);
}

// The index stream refuses every write: allocation fails, and the slot is
// not handed out again.
TEST_F(StoreTest, FailedEntryWriteIsReported) {
    open_store();
    FILE *healthy = store::index_stream;
    // On Linux, /dev/full reads as zeros and fails writes with ENOSPC. The block therefore looks
    // as if it has no slot, and the failure comes only when the new entry is written.
    store::index_stream = fopen("/dev/full", "r+");
    ASSERT_NE(store::index_stream, nullptr);
    off_t entry = 0;
    EXPECT_EQ(store::allocate_slot(0, &entry), -ENOSPC);
    EXPECT_EQ(entry, 0);
    fclose(store::index_stream);
    // The real stream has to be back before the next allocation and before TearDown stops the
    // store.
    store::index_stream = healthy;
    // Slot 1 was used up by the failed attempt, so the same block now gets slot 2.
    EXPECT_EQ(allocate(0), 8192);
}

// A backing file that cannot be opened, or opens but cannot be positioned:
// start-up refuses it.
TEST_F(StoreTest, StartRefusesUnusableFiles) {
    // fifo and directory name what to create in place of a backing file before the start; null
    // creates nothing.
    struct Case {
        const char *what;
        const char *index;
        const char *data;
        const char *fifo;
        const char *directory;
    };
    for (const Case &c : std::vector<Case>{
             {"data file is a FIFO", "quorlet.idx", "quorlet.dat", "quorlet.dat", nullptr},
             {"index is a FIFO", "quorlet.idx", "quorlet.dat", "quorlet.idx", nullptr},
             {"data file is a directory", "quorlet.idx", "quorlet.dat", nullptr, "quorlet.dat"},
             {"index is a directory", "quorlet.idx", "quorlet.dat", nullptr, "quorlet.idx"},
             {"index in a missing directory", "missing/quorlet.idx", "quorlet.dat", nullptr, nullptr},
             {"data file in a missing directory", "quorlet.idx", "missing/quorlet.dat", nullptr, nullptr},
         }) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case keeps one case's FIFO or directory out of the next.
        test::TempDir here;
        if (c.fifo != nullptr) {
            ASSERT_EQ(mkfifo((here / c.fifo).c_str(), 0644), 0);
        }
        if (c.directory != nullptr) {
            ASSERT_EQ(mkdir((here / c.directory).c_str(), 0755), 0);
        }
        EXPECT_NE(store::start((here / c.index).c_str(), (here / c.data).c_str()), 0);
        store::stop();
    }
}

TEST_F(StoreTest, StartRefusesFilesLockedByAnotherServer) {
    test::write_file(data_path(), "");
    test::write_file(index_path(), "");
    // Locking one file at a time shows that start checks both; a lock on either is enough to
    // refuse.
    for (const std::string &locked : {data_path(), index_path()}) {
        SCOPED_TRACE(locked);
        // flock is per open file: this descriptor stands for another process.
        int fd = ::open(locked.c_str(), O_RDWR);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(store::start(index_path().c_str(), data_path().c_str()), 0);
        store::stop();
        close(fd);
    }
    // With the test's own locks gone, this start succeeds only if the refused ones left no lock
    // behind.
    open_store();
}
