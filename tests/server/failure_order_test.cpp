// A failure is counted before it is logged: a sync that begins while the log
// is being told of another handle's failed write or sync hears of it, even
// though its own fdatasync succeeds (the kernel reports a failed writeback
// to the first caller only). This program defines the log itself, so that a
// test can run a sync at the moment the store logs; it is a program of its
// own so that no other test runs beside the seam.
#include <functional>
#include <optional>

#include "server/log.h"
#include "store_fixture.h"
#include "store_handle.h"

namespace {

std::function<void()> on_failure;  // run as each failure is logged, when set

}  // namespace

namespace logging {

void open() {}

void notice(int, const char *, ...) {}

void failure(const char *, ...) {
    if (on_failure) on_failure();
}

std::string absolute_name(const char *path) { return path; }

}  // namespace logging

// Another handle syncs while the failure is logged, with the data file as
// it should be; then each handle syncs again.
TEST_F(StoreTest, ASyncWhileAFailureIsLoggedHearsOfIt) {
    const std::string block(4096, 'b');
    struct Case {
        const char *what;
        bool sync_fails;  // else a write fails
        int error;
    };
    for (const Case &c : std::vector<Case>{{"a sync fails: /dev/full cannot be forced", true, -EINVAL},
                                           {"a write fails: its slot lies past a file-size limit", false, -EFBIG}}) {
        SCOPED_TRACE(c.what);
        open_store_on("", "");
        StoreHandle failing, other;
        std::optional<SwappedDescriptor> full;
        std::optional<FileSizeLimit> limit;
        int heard_while_logged = 1;
        on_failure = [&] {
            if (heard_while_logged != 1) return;
            full.reset();
            heard_while_logged = other.sync();
        };
        if (c.sync_fails) {
            full.emplace(store::testing_hooks::data_descriptor(), "/dev/full", O_RDWR);
            EXPECT_EQ(failing.sync(), c.error);
        } else {
            limit.emplace(4096);
            EXPECT_EQ(store::write_range(0, block.data(), block.size()), c.error);
            limit.reset();
        }
        on_failure = nullptr;
        EXPECT_EQ(heard_while_logged, c.error) << "the sync that began while the failure was logged";
        EXPECT_EQ(other.sync(), 0) << "heard of twice";
        EXPECT_EQ(failing.sync(), c.sync_fails ? 0 : c.error);
        EXPECT_EQ(failing.sync(), 0);
    }
}
