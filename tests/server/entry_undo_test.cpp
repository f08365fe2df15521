// A sync that runs while a partial index entry is being undone must not
// take the index for forced. This program defines ftruncate and fdatasync
// itself, passing each to the C library, so that a test can run a sync at
// the moment the store cuts a partial entry away and see which files the
// syncs force; it is a program of its own so that no other test runs beside
// the seam.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "store_fixture.h"
#include "store_handle.h"

namespace {

std::function<void(int fd)> before_truncate;  // run before each ftruncate, when set
std::vector<int> forced;                      // the descriptors given to fdatasync

// Sets before_truncate for as long as it lives.
class TruncateHook {
   public:
    explicit TruncateHook(std::function<void(int fd)> hook) { before_truncate = std::move(hook); }
    ~TruncateHook() { before_truncate = nullptr; }
    TruncateHook(const TruncateHook &) = delete;
    TruncateHook &operator=(const TruncateHook &) = delete;
};

bool index_forced() {
    return std::find(forced.begin(), forced.end(), store::testing_hooks::index_descriptor()) != forced.end();
}

}  // namespace

extern "C" {

int ftruncate(int fd, off_t length) {
    if (before_truncate) before_truncate(fd);
    auto real = reinterpret_cast<int (*)(int, off_t)>(dlsym(RTLD_NEXT, "ftruncate"));
    return real(fd, length);
}

int fdatasync(int fd) {
    forced.push_back(fd);
    auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}
}

// Block 1's new entry reaches the index only in part (a file-size limit), so
// the store cuts the index back to block 0's entry. A sync between the entry
// write and that cut, as another thread's can run, sees the partial entry;
// the next sync must force the index again, or what a crash finds is the
// partial entry, which names block 0's slot.
TEST_F(StoreTest, SyncDuringTheUndoOfAPartialEntryLeavesTheIndexToForce) {
    const std::string index = test::encode_entries({4096});
    std::string data = data_file(256 * 4096, 'r');
    for (size_t stored = 1; stored < 8; stored++) {
        SCOPED_TRACE(std::to_string(stored) + " of the entry's 8 bytes stored");
        open_store_on(index, data);
        StoreHandle handle;
        ASSERT_EQ(handle.sync(), 0);
        int syncs_during_undo = 0;
        {
            TruncateHook hook([&](int fd) {
                if (fd != store::testing_hooks::index_descriptor()) return;
                syncs_during_undo++;
                handle.sync();
            });
            FileSizeLimit limit(index.size() + stored);
            const std::string block(4096, 'n');
            EXPECT_LT(store::write_range(4096, block.data(), block.size()), 0);
        }
        ASSERT_EQ(syncs_during_undo, 1) << "the partial entry was not cut away";
        EXPECT_EQ(index_bytes(), index);
        forced.clear();
        handle.sync();
        EXPECT_TRUE(index_forced()) << "the sync after the undo left the index unforced";
    }
}
