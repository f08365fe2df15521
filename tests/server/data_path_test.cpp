// Byte ranges of the served file, read and written directly over fresh
// backing files, and the adapter's path checks.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "server/view.h"
#include "store_fixture.h"
#include "store_handle.h"

using test::encode_entries;
using test::index_entries;

namespace {

std::string zeros(size_t count) { return std::string(count, '\0'); }

std::string read_range(off_t offset, size_t size, ssize_t *result) {
    std::string buf(size, '\x55');
    *result = store::read_range(offset, buf.data(), size);
    return buf;
}

ssize_t write_range(off_t offset, const std::string &bytes) {
    return store::write_range(offset, bytes.data(), bytes.size());
}

std::string slot_bytes(char fill) { return std::string(4096, fill); }

// An open of the served file through the adapter's table, as the library
// makes one, released on every exit.
class TableOpen {
   public:
    TableOpen() { EXPECT_EQ(view::operations.open(view::SERVED_PATH, &info_), 0); }
    ~TableOpen() { view::operations.release(view::SERVED_PATH, &info_); }
    TableOpen(const TableOpen &) = delete;
    TableOpen &operator=(const TableOpen &) = delete;
    fuse_file_info *info() { return &info_; }

   private:
    fuse_file_info info_{};
};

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
        ssize_t result;
        std::vector<int64_t> index;                      // the index afterwards
        off_t data_length;                               // the data file's length afterwards
        std::function<void(const std::string &)> check;  // more checks of the data file
    };
    const std::vector<int64_t> two = {4096, 8192};
    const std::vector<int64_t> three = {4096, 8192, 12288};
    const std::vector<int64_t> four = {4096, 8192, 12288, 20480};
    const std::vector<Step> steps = {
        {"read of size 0", Op::read, 0, "", 0, {}, 0, nullptr},
        {"write of size 0", Op::write, 0, "", 0, {}, 0, nullptr},
        {"write across a block boundary", Op::write, 4090, "ABCDEFGHIJ", 10, two, 8196,
         [](const std::string &data) {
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
            EXPECT_EQ(store::testing_hooks::block_count(), 4u);
        } else if (step.op == Op::write) {
            EXPECT_EQ(write_range(step.offset, step.bytes), step.result);
        } else {
            ssize_t result;
            EXPECT_EQ(read_range(step.offset, step.bytes.size(), &result), step.bytes);
            EXPECT_EQ(result, step.result);
        }
        EXPECT_EQ(index_entries(index_path()), step.index);
        EXPECT_EQ(test::file_size(data_path()), step.data_length);
        if (step.check) step.check(data_bytes());
    }
    EXPECT_EQ(store::testing_hooks::block_count(), 5u);

    // Just past the reported size: stored like any other block.
    EXPECT_EQ(write_range(store::VOLUME_SIZE, "z"), 1);
    EXPECT_EQ(test::file_size(index_path()), 2097160);
    EXPECT_EQ(index_entries(index_path()).back(), 6 * 4096);
    ssize_t result;
    EXPECT_EQ(read_range(store::VOLUME_SIZE, 2, &result), std::string("z\0", 2));

    // Through the adapter, which looks at no path here.
    TableOpen file;
    EXPECT_EQ(view::operations.flush("/anything", file.info()), 0);
    EXPECT_EQ(view::operations.fsync("/", 0, file.info()), 0);
    EXPECT_EQ(view::operations.fsync("/quorlet.fs", 1, file.info()), 0);
}

// The adapter answers a path outside the namespace itself; the store refuses
// negative offsets.
TEST_F(StoreTest, RequestsOutsideTheFileTouchNothing) {
    open_store();
    ASSERT_EQ(write_range(0, "keep"), 4);
    const std::string index = index_bytes();
    const std::string data = data_bytes();
    std::string buf(10, '\0');
    for (const char *path : {"/", "/quorlet.fs/", "/QUORLET.FS", "quorlet.fs", "//quorlet.fs", ""}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(view::operations.read(path, buf.data(), buf.size(), 0, nullptr), -ENOENT);
        EXPECT_EQ(view::operations.write(path, "0123456789", 10, 0, nullptr), -ENOENT);
    }
    for (off_t offset : {off_t{-1}, off_t{-4096}}) {
        SCOPED_TRACE(offset);
        ssize_t result;
        read_range(offset, 10, &result);
        EXPECT_EQ(result, -EINVAL);
        EXPECT_EQ(write_range(offset, "0123456789"), -EINVAL);
    }
    EXPECT_EQ(index_bytes(), index);
    EXPECT_EQ(data_bytes(), data);
    EXPECT_EQ(view::operations.read(view::SERVED_PATH, buf.data(), 4, 0, nullptr), 4);
    EXPECT_EQ(buf.substr(0, 4), "keep");
}

// Offsets from 2^40 on are never stored, so the index stays below 2 GiB. A
// write across the limit stores what lies below it, and says so.
TEST_F(StoreTest, OffsetLimit) {
    open_store();
    const off_t limit = store::OFFSET_LIMIT;
    EXPECT_EQ(write_range(limit - 4, "last"), 4);
    // A write that crosses the limit stores nothing.
    EXPECT_EQ(write_range(limit - 3, "PAST!"), -EFBIG);
    EXPECT_EQ(write_range(limit, "x"), -EFBIG);
    EXPECT_EQ(write_range(limit + 4096, "x"), -EFBIG);
    ssize_t result;
    EXPECT_EQ(read_range(limit - 4, 8, &result), "last" + zeros(4));
    EXPECT_EQ(result, 8);
    EXPECT_EQ(read_range(std::numeric_limits<off_t>::max() - 10, 10, &result), zeros(10));
    EXPECT_EQ(result, 10);
    EXPECT_EQ(test::file_size(index_path()), limit / 4096 * 8);
}

// Requests over several blocks: each run of consecutive slots moves in one
// transfer, and a failure part-way fails the whole request.
TEST_F(StoreTest, Runs) {
    const int64_t corrupt = 4096 + 17;
    const std::string slots = zeros(4096) + slot_bytes('a') + slot_bytes('b') + slot_bytes('c');
    struct Case {
        const char *what;
        std::vector<int64_t> index;
        std::string data;
        off_t offset;
        std::string bytes;  // a write's bytes; empty for a read
        size_t size;        // a read's size
        ssize_t result;
        std::string expected;  // what a read returns, or the served bytes after a write
    };
    const std::vector<Case> cases = {
        {"consecutive slots",
         {4096, 8192, 12288},
         slots,
         100,
         "",
         3 * 4096 - 200,
         3 * 4096 - 200,
         std::string(3996, 'a') + slot_bytes('b') + std::string(3996, 'c')},
        {"a broken run",
         {12288, 4096, 8192},
         slots,
         4000,
         "",
         8288,
         8288,
         std::string(96, 'c') + slot_bytes('a') + slot_bytes('b')},
        {"slots in reverse",
         {12288, 8192, 4096},
         slots,
         0,
         "",
         3 * 4096,
         3 * 4096,
         slot_bytes('c') + slot_bytes('b') + slot_bytes('a')},
        {"a hole", {4096, 0, 8192}, slots, 0, "", 3 * 4096, 3 * 4096, slot_bytes('a') + zeros(4096) + slot_bytes('b')},
        {"a short last slot",
         {4096, 8192},
         zeros(4096) + slot_bytes('a') + "bb",
         4000,
         "",
         4196,
         4196,
         std::string(96, 'a') + "bb" + zeros(4098)},
        {"a slot past the end of the data file", {4096, 5 * 4096}, slots, 4090, "", 12, 12, "aaaaaa" + zeros(6)},
        {"a corrupt entry mid-request fails a read", {4096, corrupt, 8192}, slots, 0, "", 3 * 4096, -EIO, ""},
        {"a write over a corrupt entry fails whole",
         {4096, corrupt, 8192},
         slots,
         4000,
         std::string(5000, 'w'),
         0,
         -EIO,
         std::string(96, 'w')},
        {"a write fails at a corrupt first block", {corrupt, 4096}, slots, 100, std::string(5000, 'w'), 0, -EIO, ""},
        {"a write over consecutive slots",
         {4096, 8192, 12288},
         slots,
         5000,
         std::string(6000, 'w'),
         0,
         6000,
         std::string(6000, 'w')},
        {"a first write over a run of new blocks",
         {4096, 0, 0, 0, 8192},
         slots,
         4096,
         std::string(3 * 4096, 'n'),
         0,
         3 * 4096,
         std::string(3 * 4096, 'n')},
        {"a request of several steps",
         {},
         "",
         7,
         std::string(100 * 4096, 'm'),
         0,
         100 * 4096,
         std::string(100 * 4096, 'm')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_store_on(encode_entries(c.index), c.data);
        if (c.bytes.empty()) {
            ssize_t result;
            std::string got = read_range(c.offset, c.size, &result);
            EXPECT_EQ(result, c.result);
            if (result >= 0) {
                EXPECT_TRUE(got == c.expected);
            }
            EXPECT_EQ(data_bytes(), c.data) << "a read changes nothing";
            continue;
        }
        EXPECT_EQ(write_range(c.offset, c.bytes), c.result);
        // A failed write may have stored the blocks before the failing one.
        EXPECT_TRUE(test::stored_bytes(index_path(), data_path(), c.offset, c.expected.size()) == c.expected);
    }
    // The last case: blocks new in one request get consecutive slots in
    // block order.
    std::vector<int64_t> entries = index_entries(index_path());
    EXPECT_EQ(entries.size(), 101u);
    for (size_t block = 0; block < entries.size(); block++) EXPECT_EQ(entries[block], int64_t(block + 1) * 4096);
}

// A full disk part-way through a request fails the whole request, never a
// short count, whatever the blocks before the failure hold; nothing after it
// changes, and a retry once there is room stores everything.
TEST_F(StoreTest, WriteFailingPartWayFailsWhole) {
    open_store_on(encode_entries({4096, 5 * 4096, 8192}), zeros(4096) + slot_bytes('a') + slot_bytes('b'));
    const std::string bytes = std::string(3 * 4096, 'w');
    StoreHandle handle;
    {
        // Slot 1 fits, slot 5 (the second block) does not.
        FileSizeLimit limit(3 * 4096);
        EXPECT_EQ(write_range(0, bytes), -EFBIG);
    }
    // The next sync reports it too, once: a loop device may have taken the
    // kernel's short count for success.
    EXPECT_EQ(handle.sync(), -EFBIG);
    EXPECT_EQ(handle.sync(), 0);
    EXPECT_EQ(data_bytes().substr(8192), slot_bytes('b'));
    // A transfer cut short inside a run is continued, then fails.
    open_store_on("", "");
    {
        FileSizeLimit limit(4096 + 6000);
        EXPECT_EQ(write_range(0, bytes), -EFBIG);
    }
    EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4096, 8192, 12288}));
    EXPECT_EQ(write_range(0, bytes), static_cast<ssize_t>(bytes.size()));
    ssize_t result;
    EXPECT_EQ(read_range(0, bytes.size(), &result), bytes);
}

TEST_F(StoreTest, CorruptEntryFailsReadAndWrite) {
    for (int64_t corrupt : {int64_t{-8192}, int64_t{4100}, int64_t{7}}) {
        SCOPED_TRACE(corrupt);
        open_store_on(encode_entries({4096, corrupt}), data_file(8192));
        ssize_t result;
        read_range(4096, 10, &result);
        EXPECT_EQ(result, -EIO);
        // A request that starts in a healthy block fails at the corrupt one.
        read_range(4000, 200, &result);
        EXPECT_EQ(result, -EIO);
        EXPECT_EQ(write_range(4096, "x"), -EIO);
        EXPECT_EQ(write_range(5000, "x"), -EIO);
        EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4096, corrupt}));
        EXPECT_EQ(data_bytes(), data_file(8192));
    }
}

// /dev/full accepts positioning and refuses every write with ENOSPC.
TEST_F(StoreTest, DataWriteFailureEndsTheWrite) {
    open_store();
    {
        TableOpen file;
        SwappedDescriptor full(store::testing_hooks::data_descriptor(), "/dev/full", O_RDWR);
        EXPECT_EQ(write_range(0, std::string(10000, 'w')), -ENOSPC);
        EXPECT_EQ(write_range(100, "again"), -ENOSPC);
        EXPECT_EQ(view::operations.fsync(view::SERVED_PATH, 0, file.info()), -EINVAL) << "/dev/full cannot be synced";
    }
    // The blocks got their slots before the transfer failed; no bytes.
    EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4096, 8192, 12288}));
    EXPECT_EQ(test::file_size(data_path()), 0);
    EXPECT_EQ(write_range(100, "again"), 5);
    ssize_t result;
    EXPECT_EQ(read_range(100, 5, &result), "again");
}

TEST_F(StoreTest, FailedEntryWriteStoresNoBytes) {
    open_store();
    {
        SwappedDescriptor full(store::testing_hooks::index_descriptor(), "/dev/full", O_RDWR);
        EXPECT_EQ(write_range(0, "lost"), -ENOSPC);
    }
    EXPECT_EQ(test::file_size(data_path()), 0);
    EXPECT_EQ(test::file_size(index_path()), 0);
}

// A transfer that fails is an error, not zeros: here the files can only be
// written.
TEST_F(StoreTest, ReadErrorsAreNotZeros) {
    open_store();
    ASSERT_EQ(write_range(0, "data"), 4);
    for (bool data : {true, false}) {
        SCOPED_TRACE(data ? "data file" : "index");
        {
            SwappedDescriptor write_only(
                data ? store::testing_hooks::data_descriptor() : store::testing_hooks::index_descriptor(),
                data ? data_path() : index_path(), O_WRONLY);
            ssize_t result;
            read_range(0, 4, &result);
            EXPECT_EQ(result, -EIO);
        }
        ssize_t result;
        EXPECT_EQ(read_range(0, 4, &result), "data");
    }
}

// Indexes with a few corrupt entries among valid ones: the store serves,
// every corrupt entry fails with EIO, never-written blocks work, and the data
// file is only ever extended past its old end.
TEST_F(StoreTest, AFewCorruptEntries) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(seed);
        std::vector<int64_t> entries(512, 0);
        for (size_t block = 0; block < entries.size(); block += 3) entries[block] = int64_t(block / 3 + 1) * 4096;
        const std::string noise = test::random_bytes(16 * 8, seed);
        for (size_t k = 0; k < 16; k++) {
            int64_t word;
            memcpy(&word, noise.data() + k * 8, 8);
            // Odd, so never a valid entry.
            entries[(k * 37 + seed) % entries.size()] = word | 1;
        }
        const std::string data = test::random_bytes(64 << 10, seed + 100);
        open_store_on(encode_entries(entries), zeros(4096) + data.substr(4096));
        const std::string before = data_bytes();
        for (size_t block = 0; block < entries.size(); block++) {
            const off_t offset = static_cast<off_t>(block) * 4096 + 100;
            ssize_t result;
            std::string got = read_range(offset, 200, &result);
            ssize_t written = write_range(offset, "fresh");
            if (entries[block] == 0) {
                EXPECT_EQ(result, 200);
                EXPECT_EQ(got, zeros(200));
                EXPECT_EQ(written, 5);
                EXPECT_EQ(read_range(offset, 5, &result), "fresh");
            } else if (entries[block] % 2 != 0) {
                EXPECT_EQ(result, -EIO) << "block " << block;
                EXPECT_EQ(written, -EIO) << "block " << block;
            } else {
                EXPECT_EQ(result, 200);
                EXPECT_EQ(written, 5);
            }
        }
        // Inside the old data, only the valid slots changed.
        std::string expected = before;
        for (int64_t entry : entries) {
            if (entry != 0 && entry % 2 == 0 && entry < int64_t(before.size()))
                expected.replace(static_cast<size_t>(entry) + 100, 5, "fresh");
        }
        EXPECT_TRUE(data_bytes().substr(0, before.size()) == expected);
        std::vector<int64_t> stored = index_entries(index_path());
        for (size_t block = 0; block < entries.size(); block++) {
            if (entries[block] != 0) {
                EXPECT_EQ(stored[block], entries[block]) << "block " << block;
            }
        }
    }
}
