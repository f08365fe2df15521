// An index write of a new entry that stores only part of its 8 bytes: the
// bytes that did reach the index must not name a slot.
#include "store_fixture.h"

namespace {

std::string block_of(char fill) { return std::string(4096, fill); }

std::string read_block(off_t block) {
    std::string buf(4096, '\x55');
    EXPECT_EQ(store::read_range(block * 4096, buf.data(), buf.size()), 4096) << "block " << block;
    return buf;
}

}  // namespace

// Block 0 lives in slot 1 of a data file of 256 slots, so block 1's new
// entry is slot 257 (the slot at the end is skipped), 0x101000: its first
// two bytes alone read as 0x1000, block 0's slot. A file-size limit lets 1
// to 7 of the entry's bytes reach the index; the write fails, and the index
// is as before, or holds zeros past its old end.
TEST_F(StoreTest, TornEntryWriteNamesNoSlot) {
    const std::string index = test::encode_entries({4096});
    std::string data = data_file(256 * 4096, 'r');
    data.replace(4096, 4096, block_of('a'));
    for (size_t stored = 1; stored < 8; stored++) {
        SCOPED_TRACE(std::to_string(stored) + " of the entry's 8 bytes stored");
        open_store_on(index, data);
        {
            FileSizeLimit limit(index.size() + stored);
            EXPECT_LT(store::write_range(4096, block_of('n').data(), 4096), 0);
        }
        const std::string after = index_bytes();
        EXPECT_EQ(after.substr(0, index.size()), index);
        EXPECT_EQ(after.substr(index.size()), std::string(after.size() - index.size(), '\0'))
            << "a partial entry is left";
        EXPECT_TRUE(read_block(1) == block_of('\0')) << "the block reads as never written";
        EXPECT_TRUE(read_block(0) == block_of('a'));

        restart();
        EXPECT_TRUE(read_block(1) == block_of('\0'));
        ASSERT_EQ(store::write_range(4096, block_of('n').data(), 4096), 4096);
        EXPECT_TRUE(read_block(0) == block_of('a')) << "writing block 1 changed block 0";
        EXPECT_TRUE(read_block(1) == block_of('n'));
        std::vector<int64_t> entries = test::index_entries(index_path());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_NE(entries[1], entries[0]) << "block 1 shares block 0's slot";
        EXPECT_TRUE(data_bytes().substr(0, data.size()) == data);
    }
}
