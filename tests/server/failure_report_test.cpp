// Failed writes and syncs as each open file hears of them: once each, at its
// next sync, whoever syncs first; a write refused whole is not heard of, nor
// a failed write-back of cached pages, which the kernel tells each open file
// of itself.
#include <memory>

#include "store_fixture.h"
#include "store_handle.h"

namespace {

// The failing operations set up their fault inside a scope of their own, so it ends with the step
// and later steps meet an ordinary data file.
enum class Op {
    open,                // a new handle, the next number
    write_too_big,       // block 0's slot lies past a file-size limit: EFBIG
    write_disk_full,     // the data file refuses every write: ENOSPC
    write_back_too_big,  // as write_too_big, from the page cache
    // Starts 100 bytes below the store's offset limit, so the 4096-byte block runs 3996 bytes over
    // it: EFBIG.
    write_past_limit,
    write_negative,
    write_good,
    sync_fails,  // the data file cannot be forced: EINVAL
    sync,
};

struct Step {
    Op op;
    // Counts from 0 in the order of the open steps. The writes ignore it: store::write_range is
    // given no handle, so a failed write is news to all of them.
    int handle = 0;  // which handle syncs
    // A negated errno on failure, 4096 for a good write, 0 for a good sync; open steps leave it
    // unread.
    int result = 0;  // what the write or the sync returns
};

struct Case {
    const char *what;
    std::vector<Step> steps;
};

}  // namespace

TEST_F(StoreTest, EachHandleHearsOfAFailureOnce) {
    const std::string block(4096, 'b');
    // In the first case handle 1 gets EFBIG at its first sync and 0 at its second, yet handle 0
    // still gets EFBIG afterwards: hearing of a failure uses it up for that handle alone. A handle
    // opened later hears of it only if no sync has reported it yet.
    const std::vector<Case> cases = {
        {"two handles, a write fails: each hears of it once",
         {{Op::open},
          {Op::open},
          {Op::write_too_big, 0, -EFBIG},
          {Op::sync, 1, -EFBIG},
          {Op::sync, 1, 0},
          {Op::sync, 0, -EFBIG},
          {Op::sync, 0, 0}}},
        {"a good write after the failed one does not hide it",
         {{Op::open},
          {Op::open},
          {Op::write_too_big, 0, -EFBIG},
          {Op::write_good, 0, 4096},
          {Op::sync, 0, -EFBIG},
          {Op::sync, 1, -EFBIG}}},
        {"a write across 2^40, refused whole, is not heard of again",
         {{Op::open}, {Op::open}, {Op::write_past_limit, 0, -EFBIG}, {Op::sync, 1, 0}, {Op::sync, 0, 0}}},
        {"nor is one at a negative offset", {{Op::open}, {Op::write_negative, 0, -EINVAL}, {Op::sync, 0, 0}}},
        {"a handle opened after a failure that nobody heard of hears of it",
         {{Op::open}, {Op::write_too_big, 0, -EFBIG}, {Op::open}, {Op::sync, 1, -EFBIG}, {Op::sync, 0, -EFBIG}}},
        {"a handle opened after the failure was heard of does not",
         {{Op::open}, {Op::write_too_big, 0, -EFBIG}, {Op::sync, 0, -EFBIG}, {Op::open}, {Op::sync, 1, 0}}},
        {"two failures before a sync: the latest, once",
         {{Op::open},
          {Op::write_too_big, 0, -EFBIG},
          {Op::write_disk_full, 0, -ENOSPC},
          {Op::sync, 0, -ENOSPC},
          {Op::sync, 0, 0}}},
        {"a failure after one was heard of is heard of too",
         {{Op::open},
          {Op::write_too_big, 0, -EFBIG},
          {Op::sync, 0, -EFBIG},
          {Op::write_disk_full, 0, -ENOSPC},
          {Op::sync, 0, -ENOSPC}}},
        {"a failed write-back is the kernel's to tell",
         {{Op::open}, {Op::open}, {Op::write_back_too_big, 0, -EFBIG}, {Op::sync, 0, 0}, {Op::sync, 1, 0}}},
        {"and leaves a failed write before it to tell",
         {{Op::open},
          {Op::write_too_big, 0, -EFBIG},
          {Op::write_back_too_big, 0, -EFBIG},
          {Op::sync, 0, -EFBIG},
          {Op::sync, 0, 0}}},
        {"a failed sync: the other handles hear of it once",
         {{Op::open},
          {Op::open},
          {Op::open},
          {Op::sync_fails, 0, -EINVAL},
          {Op::sync, 0, 0},
          {Op::sync, 1, -EINVAL},
          {Op::sync, 1, 0},
          {Op::sync, 2, -EINVAL}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_store_on("", "");
        // Declared inside the loop, so the handles of one case are gone before the next opens its
        // store. Each sits behind a pointer, so it stays in place when the vector grows.
        std::vector<std::unique_ptr<StoreHandle>> handles;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            auto write = [&](off_t offset) { return store::write_range(offset, block.data(), block.size()); };
            switch (step.op) {
                case Op::open:
                    handles.push_back(std::make_unique<StoreHandle>());
                    break;
                case Op::write_too_big: {
                    // Block 0's slot begins at byte 4096 of the data file, so a limit of 4096
                    // bytes leaves room for none of it.
                    FileSizeLimit limit(4096);
                    EXPECT_EQ(write(0), step.result);
                    break;
                }
                case Op::write_back_too_big: {
                    FileSizeLimit limit(4096);
                    // The last argument, true, marks the write as coming from the page cache. It
                    // fails with the same EFBIG, but the syncs after it return 0 unless an earlier
                    // failure is still to be told.
                    EXPECT_EQ(store::write_range(0, block.data(), block.size(), true), step.result);
                    break;
                }
                case Op::write_disk_full: {
                    // /dev/full opens normally and answers every write with ENOSPC; it takes the
                    // place of the data file until this scope ends.
                    SwappedDescriptor full(store::testing_hooks::data_descriptor(), "/dev/full", O_RDWR);
                    EXPECT_EQ(write(0), step.result);
                    break;
                }
                case Op::write_past_limit:
                    EXPECT_EQ(write(store::OFFSET_LIMIT - 100), step.result);
                    break;
                case Op::write_negative:
                    EXPECT_EQ(write(-4096), step.result);
                    break;
                case Op::write_good:
                    EXPECT_EQ(write(0), step.result);
                    break;
                case Op::sync_fails: {
                    // Here /dev/full serves because fdatasync on it gives EINVAL. The handle that
                    // syncs learns of the failure from the return value, so its next sync gets 0
                    // while the others still get EINVAL.
                    SwappedDescriptor full(store::testing_hooks::data_descriptor(), "/dev/full", O_RDWR);
                    EXPECT_EQ(handles.at(static_cast<size_t>(step.handle))->sync(), step.result);
                    break;
                }
                case Op::sync:
                    EXPECT_EQ(handles.at(static_cast<size_t>(step.handle))->sync(), step.result);
                    break;
            }
        }
    }
}
