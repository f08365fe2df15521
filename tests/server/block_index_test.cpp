// The block index: start values, lookup and slot allocation, checked byte
// for byte in the backing files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "store_fixture.h"

using test::encode_entries;
using test::index_entries;

namespace {

off_t lookup(off_t offset) {
    off_t entry = -1;
    EXPECT_EQ(store::lookup_block(offset, &entry), 1) << "offset " << offset;
    return entry;
}

off_t allocate(off_t offset) {
    off_t entry = -1;
    EXPECT_EQ(store::allocate_slot(offset, &entry), 1) << "offset " << offset;
    return entry;
}

}  // namespace

TEST_F(StoreTest, StartCreatesMissingFilesEmpty) {
    open_store();
    EXPECT_EQ(test::file_size(data_path()), 0);
    EXPECT_EQ(test::file_size(index_path()), 0);
    EXPECT_EQ(store::testing_hooks::block_count(), 0u);
}

// The next slot follows the data file's length; a length that is a whole
// number of slots skips the slot that begins at the end of the file.
TEST_F(StoreTest, StartValueFollowsDataFileLength) {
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
        store::testing_hooks::stop();
        test::write_file(index_path(), "");
        int fd = ::open(data_path().c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, c.length), 0);
        close(fd);
        open_store();
        EXPECT_EQ(store::testing_hooks::block_count(), c.block_count);
        EXPECT_EQ(allocate(0), c.next_entry);
        EXPECT_EQ(index_entries(index_path()), std::vector<int64_t>{c.next_entry});
    }
}

// After an abnormal end the index can name slots whose bytes never reached
// the data file; those slots are taken, whatever the data file's length.
TEST_F(StoreTest, StartValueCoversSlotsTheIndexNames) {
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
             {"corrupt entries ignored", 0, {-4096, 4097, 4096, 1, int64_t{1} << 62 | 1, int64_t{1} << 50}, 1},
             {"slot beyond 2^31", 0, {int64_t{600000} * 4096}, 600000},
         }) {
        SCOPED_TRACE(c.what);
        store::testing_hooks::stop();
        test::write_file(index_path(), encode_entries(c.entries));
        test::write_file(data_path(), data_file(static_cast<size_t>(c.length)));
        open_store();
        EXPECT_EQ(store::testing_hooks::block_count(), c.block_count);
    }
}

TEST_F(StoreTest, StartCountsAPartialLastEntry) {
    // Three bytes of 00 50 00: slot 5, the high-order bytes missing.
    test::write_file(index_path(), encode_entries({4096}) + std::string("\x00\x50\x00", 3));
    test::write_file(data_path(), "");
    open_store();
    EXPECT_EQ(store::testing_hooks::block_count(), 5u);
    EXPECT_EQ(lookup(4096), 5 * 4096);
    EXPECT_EQ(allocate(8192), 6 * 4096);
}

TEST_F(StoreTest, LookupReadsTheEntryOfTheBlock) {
    open_store();
    EXPECT_EQ(lookup(0), 0);
    EXPECT_EQ(lookup(off_t{1} << 39), 0);
    EXPECT_EQ(index_bytes(), "") << "a lookup never writes";

    store::testing_hooks::stop();
    test::write_file(index_path(), encode_entries({4096, 8192}));
    open_store();
    struct Case {
        off_t offset;
        off_t entry;
    };
    for (const Case &c : std::vector<Case>{{0, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {8192, 0}}) {
        EXPECT_EQ(lookup(c.offset), c.entry) << "offset " << c.offset;
    }
    EXPECT_EQ(index_bytes().size(), 16u);
}

TEST_F(StoreTest, AllocateHandsOutSlotsInOrder) {
    open_store();
    EXPECT_EQ(allocate(0), 4096);
    EXPECT_EQ(allocate(4096), 8192);
    EXPECT_EQ(store::testing_hooks::block_count(), 2u);
    EXPECT_EQ(index_bytes(), std::string("\x00\x10\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00", 16));
    EXPECT_EQ(test::file_size(data_path()), 0) << "allocation leaves the data file to the caller";
}

TEST_F(StoreTest, FirstSlotToBlock100) {
    open_store();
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
    EXPECT_EQ(store::testing_hooks::block_count(), 1u);
    EXPECT_EQ(index_bytes(), before);
}

TEST_F(StoreTest, CorruptEntriesAreErrorsAndStayAsTheyAre) {
    for (int64_t corrupt : {int64_t{-4096}, int64_t{-1}, int64_t{4097}, int64_t{1}, int64_t{12345}, int64_t{1} << 44}) {
        SCOPED_TRACE(corrupt);
        store::testing_hooks::stop();
        test::write_file(index_path(), encode_entries({4096, corrupt}));
        test::write_file(data_path(), "");
        open_store();
        off_t entry;
        EXPECT_EQ(store::lookup_block(4096, &entry), -EIO);
        EXPECT_EQ(store::allocate_slot(4096, &entry), -EIO);
        EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4096, corrupt}));
        EXPECT_EQ(store::testing_hooks::block_count(), 1u);
    }
}

// The last slot that an entry can name is handed out; after it, none.
TEST_F(StoreTest, AllocateStopsAtTheLastNameableSlot) {
    const int64_t last = store::ENTRY_LIMIT - 2 * 4096;
    test::write_file(index_path(), encode_entries({last}));
    test::write_file(data_path(), "");
    open_store();
    EXPECT_EQ(allocate(4096), last + 4096);
    off_t entry = 0;
    EXPECT_EQ(store::allocate_slot(8192, &entry), -ENOSPC);
    EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{last, last + 4096}));
    EXPECT_EQ(lookup(4096), last + 4096);
}

// An entry write that fails is reported, stores no entry (a partial one is
// undone), and gives back the slots of the entries it did not store, while
// they are the last ones handed out: retried a hundred times, as on a full
// disk, it leaves the next block the slot after the last entry stored, so
// the data file's end stays where it was.
TEST_F(StoreTest, FailedEntryWriteGivesItsSlotsBack) {
    struct Case {
        const char *what;
        rlim_t limit;  // a file-size limit; 0: the index refuses every write
        size_t blocks;
        ssize_t result;
        std::vector<int64_t> index;  // the entries stored
    };
    const std::vector<Case> cases = {
        {"the index refuses every write", 0, 1, -ENOSPC, {}},
        {"3 bytes of the entry fit", 3, 1, -EFBIG, {}},
        {"of three entries the first fits, and 3 bytes of the second", 8 + 3, 3, 1, {4096}},
        {"of three entries two fit", 16, 3, 2, {4096, 8192}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_store_on("", "");
        for (int attempt = 0; attempt < 100; attempt++) {
            std::vector<off_t> entries(c.blocks, -1);
            auto allocate_all = [&] { return store::allocate_slot(0, entries.data(), c.blocks); };
            if (c.limit == 0) {
                SwappedDescriptor full(store::testing_hooks::index_descriptor(), "/dev/full", O_RDWR);
                ASSERT_EQ(allocate_all(), c.result);
            } else {
                FileSizeLimit limit(c.limit);
                ASSERT_EQ(allocate_all(), c.result);
            }
        }
        EXPECT_EQ(index_entries(index_path()), c.index);
        EXPECT_EQ(store::testing_hooks::block_count(), c.index.size());
        EXPECT_EQ(allocate(100 * 4096), static_cast<off_t>(c.index.size() + 1) * 4096);
    }
}

// Several blocks at once, as a request uses them: entries read in one go,
// slots given in block order to those without one, and a count that stops
// before the first corrupt entry.
TEST_F(StoreTest, RunsOfBlocks) {
    test::write_file(index_path(), encode_entries({0, 3 * 4096, 0, 0, 4097, 0}));
    test::write_file(data_path(), data_file(3 * 4096));
    open_store();
    std::vector<off_t> entries(6, -1);
    EXPECT_EQ(store::lookup_block(0, entries.data(), 4), 4);
    EXPECT_EQ(entries, (std::vector<off_t>{0, 3 * 4096, 0, 0, -1, -1}));
    EXPECT_EQ(store::lookup_block(100, entries.data(), 6), 4) << "stops before the corrupt entry";
    EXPECT_EQ(store::lookup_block(4 * 4096, entries.data(), 2), -EIO);
    EXPECT_EQ(store::lookup_block(5 * 4096, entries.data(), 3), 3) << "past the end of the index";
    EXPECT_EQ(entries[0], 0);

    EXPECT_EQ(store::allocate_slot(0, entries.data(), 6), 4);
    EXPECT_EQ(std::vector<off_t>(entries.begin(), entries.begin() + 4),
              (std::vector<off_t>{4 * 4096, 3 * 4096, 5 * 4096, 6 * 4096}));
    EXPECT_EQ(index_entries(index_path()), (std::vector<int64_t>{4 * 4096, 3 * 4096, 5 * 4096, 6 * 4096, 4097, 0}));
    EXPECT_EQ(store::allocate_slot(4 * 4096, entries.data(), 2), -EIO);
    EXPECT_EQ(store::testing_hooks::block_count(), 6u);
}

// Files that cannot serve as backing files, and files that are not this
// store's (the pair swapped, or someone else's): start-up refuses them
// without changing a byte of either.
TEST_F(StoreTest, StartRefusesUnusableFiles) {
    const std::string volume_data = std::string(4096, '\0') + test::random_bytes(2 * 4096, 1);
    const std::string volume_index = encode_entries({4096, 8192});
    // A volume whose first 512 blocks were never written: its index starts
    // with 4096 zero bytes, as a data file does.
    const std::string high_index = std::string(4096, '\0') + encode_entries({4096, 8192});
    std::string mbr(4096, '\0');
    mbr[510] = '\x55';
    mbr[511] = '\xaa';
    std::string text;
    while (text.size() < 8192) text += "the quick brown fox jumps over the lazy dog\n";
    struct Case {
        const char *what;
        std::string index = "quorlet.idx";  // paths in the case's directory, or absolute
        std::string data = "quorlet.dat";
        std::function<void(const test::TempDir &)> setup = nullptr;
    };
    auto files = [](const std::string &index, const std::string &data) {
        return [=](const test::TempDir &here) {
            test::write_file(here / "quorlet.idx", index);
            test::write_file(here / "quorlet.dat", data);
        };
    };
    auto fifo = [](const char *name) {
        return [=](const test::TempDir &here) { mkfifo((here / name).c_str(), 0644); };
    };
    auto directory = [](const char *name) {
        return [=](const test::TempDir &here) { std::filesystem::create_directory(here / name); };
    };
    for (const Case &c : std::vector<Case>{
             {"data file is a FIFO", "quorlet.idx", "quorlet.dat", fifo("quorlet.dat")},
             {"index is a FIFO", "quorlet.idx", "quorlet.dat", fifo("quorlet.idx")},
             {"data file is a directory", "quorlet.idx", "quorlet.dat", directory("quorlet.dat")},
             {"index is a directory", "quorlet.idx", "quorlet.dat", directory("quorlet.idx")},
             {"data file is /dev/null", "quorlet.idx", "/dev/null"},
             {"index is /dev/zero", "/dev/zero", "quorlet.dat"},
             {"index in a missing directory", "missing/quorlet.idx", "quorlet.dat"},
             {"data file in a missing directory", "quorlet.idx", "missing/quorlet.dat"},
             {"the pair swapped", "quorlet.dat", "quorlet.idx", files(volume_index, volume_data)},
             {"the pair swapped, low blocks never written", "quorlet.dat", "quorlet.idx",
              files(high_index, volume_data)},
             {"a raw disk image as the data file", "quorlet.idx", "quorlet.dat", files("", mbr)},
             {"a text file as the index", "quorlet.idx", "quorlet.dat", files(text, "")},
         }) {
        SCOPED_TRACE(c.what);
        test::TempDir here;
        if (c.setup) c.setup(here);
        std::map<std::string, std::string> before;
        for (const auto &entry : std::filesystem::directory_iterator(here.path()))
            if (entry.is_regular_file()) before[entry.path()] = test::read_file(entry.path());
        auto path = [&](const std::string &name) { return name[0] == '/' ? name : here / name; };
        EXPECT_NE(store::start(path(c.index).c_str(), path(c.data).c_str()), 0);
        store::testing_hooks::stop();
        for (const auto &[file, bytes] : before) EXPECT_TRUE(test::read_file(file) == bytes) << file;
    }
}

// What quorletfs-img convert writes is this store's: it starts, and serves
// the raw image's bytes.
TEST_F(StoreTest, StartServesConvertOutput) {
    std::string raw = test::random_bytes(5 * 4096, 3);
    raw.replace(2 * 4096, 4096, std::string(4096, '\0'));
    test::write_file(dir / "disk.img", raw);
    test::Result converted = test::img({"convert", "-O", "quorlet", dir / "disk.img", index_path(), data_path()});
    ASSERT_EQ(converted.status, 0) << converted.err;
    open_store();
    std::string back(raw.size(), '\x55');
    EXPECT_EQ(store::read_range(0, back.data(), back.size()), static_cast<ssize_t>(raw.size()));
    EXPECT_TRUE(back == raw);
}

// Only the first 2 GiB of the index can name a block below OFFSET_LIMIT; the
// rest is never read, and holes are skipped, so a huge sparse index starts
// at once.
TEST_F(StoreTest, StartReadsOnlyTheIndexThatCanBeUsed) {
    const off_t reachable = off_t{1} << 30;  // an entry 1 GiB into the index
    const off_t beyond = off_t{3} << 30;     // one past the 2 GiB that can be read
    test::write_sparse(index_path(), off_t{64} << 30);
    test::write_at(index_path(), encode_entries({7 * 4096}), reachable);
    test::write_at(index_path(), encode_entries({1000 * 4096}), beyond);
    test::write_file(data_path(), "");
    open_store();
    EXPECT_EQ(store::testing_hooks::block_count(), 7u);
    EXPECT_EQ(lookup(reachable / 8 * 4096), 7 * 4096);
    EXPECT_EQ(allocate(0), 8 * 4096);
}

TEST_F(StoreTest, StartRefusesFilesLockedByAnotherServer) {
    test::write_file(data_path(), "");
    test::write_file(index_path(), "");
    for (const std::string &locked : {data_path(), index_path()}) {
        SCOPED_TRACE(locked);
        // flock is per open file: this descriptor stands for another process.
        int fd = ::open(locked.c_str(), O_RDWR);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(store::start(index_path().c_str(), data_path().c_str()), 0);
        store::testing_hooks::stop();
        close(fd);
    }
    open_store();
}
