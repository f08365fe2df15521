// The namespace operations called directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/view.h"

namespace {

// memcmp covers every byte, so after the callers' 0xa5 fill this holds only if the call under test
// cleared the whole struct.
bool all_zero(const struct stat &st) {
    static const struct stat zero {};
    return memcmp(&st, &zero, sizeof(st)) == 0;
}

struct Listing {
    std::vector<std::string> names;
    bool with_attributes = false;
    bool with_offsets = false;
};

// Takes the place of the library's filler function; returning 0 says the buffer has room, so the
// listing goes on. The flags are or-ed, so a single entry with attributes or an offset sets them
// for good.
int collect(void *buf, const char *name, const struct stat *st, off_t next) {
    auto *listing = static_cast<Listing *>(buf);
    listing->names.emplace_back(name);
    listing->with_attributes |= st != nullptr;
    listing->with_offsets |= next != 0;
    return 0;
}

}  // namespace

TEST(ViewTest, AttributesOfTheTwoPaths) {
    struct stat st;
    memset(&st, 0xa5, sizeof(st));
    ASSERT_EQ(view::getattr("/", &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040755));
    EXPECT_EQ(st.st_nlink, 2u);
    // Fields already checked are set to 0 so that all_zero can judge the rest.
    st.st_mode = 0;
    st.st_nlink = 0;
    EXPECT_TRUE(all_zero(st)) << "every other field of / is 0";

    memset(&st, 0xa5, sizeof(st));
    ASSERT_EQ(view::getattr("/quorlet.fs", &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 1073741824);
    st.st_mode = 0;
    st.st_nlink = 0;
    st.st_size = 0;
    EXPECT_TRUE(all_zero(st)) << "every other field of /quorlet.fs is 0";
}

TEST(ViewTest, EveryOtherPathIsMissing) {
    // Near misses of the two valid paths: a trailing or doubled slash, other letter case, no
    // leading slash, a prefix, a longer name. Paths must match exactly, with no normalizing.
    for (const char *path : {"/quorlet.fs/", "/QUORLET.FS", "/Quorlet.fs", "quorlet.fs", "//quorlet.fs",
                             "/quorlet.fs/x", "/quorlet.fs/.", "//", "", "/quorlet", "/quorlet.fsx", "/other", "/."}) {
        SCOPED_TRACE(path);
        struct stat st;
        memset(&st, 0xa5, sizeof(st));
        EXPECT_EQ(view::getattr(path, &st), -ENOENT);
        // A failed getattr still clears the struct: none of the 0xa5 bytes remain.
        EXPECT_TRUE(all_zero(st));
        EXPECT_EQ(view::open(path, nullptr), -ENOENT);
        Listing listing;
        EXPECT_EQ(view::readdir(path, &listing, collect, 0, nullptr), -ENOENT);
        EXPECT_TRUE(listing.names.empty());
    }
}

TEST(ViewTest, ListingAndOpen) {
    Listing listing;
    ASSERT_EQ(view::readdir("/", &listing, collect, 0, nullptr), 0);
    EXPECT_EQ(listing.names, (std::vector<std::string>{".", "..", "quorlet.fs"}));
    EXPECT_FALSE(listing.with_attributes);
    EXPECT_FALSE(listing.with_offsets);

    Listing of_file;
    // Listing a file is answered as if it were missing, not with ENOTDIR; opening the directory
    // below gives ENOENT too.
    EXPECT_EQ(view::readdir("/quorlet.fs", &of_file, collect, 0, nullptr), -ENOENT);
    EXPECT_TRUE(of_file.names.empty());

    EXPECT_EQ(view::open("/quorlet.fs", nullptr), 0);
    EXPECT_EQ(view::open("/", nullptr), -ENOENT);
}
