// A store opened over fresh backing files in a temporary directory, and
// fault seams on its descriptors and on file sizes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "server/store.h"
#include "support.h"

// A data file of length bytes as the store leaves it: slot 0 never written,
// fill everywhere after it.
inline std::string data_file(size_t length, char fill = 'd') {
    return std::string(std::min<size_t>(length, 4096), '\0') + std::string(length > 4096 ? length - 4096 : 0, fill);
}

class StoreTest : public ::testing::Test {
   protected:
    void TearDown() override { store::testing_hooks::stop(); }

    std::string index_path() const { return dir / "quorlet.idx"; }
    std::string data_path() const { return dir / "quorlet.dat"; }

    void open_store() { ASSERT_EQ(store::start(index_path().c_str(), data_path().c_str()), 0); }
    void restart() {
        store::testing_hooks::stop();
        open_store();
    }
    // Writes both backing files and starts on them.
    void open_store_on(const std::string &index, const std::string &data) {
        store::testing_hooks::stop();
        test::write_file(index_path(), index);
        test::write_file(data_path(), data);
        open_store();
    }

    std::string index_bytes() const { return test::read_file(index_path()); }
    std::string data_bytes() const { return test::read_file(data_path()); }

    test::TempDir dir;
};

// Puts another file (opened with flags) under one of the store's descriptors,
// and the real file back on destruction, so a failing assertion never leaves
// the store on the wrong file.
class SwappedDescriptor {
   public:
    SwappedDescriptor(int fd, const std::string &path, int flags) : fd_(fd), saved_(dup(fd)) {
        int other = ::open(path.c_str(), flags);
        EXPECT_GE(other, 0) << path;
        EXPECT_EQ(dup2(other, fd_), fd_);
        close(other);
    }
    ~SwappedDescriptor() {
        dup2(saved_, fd_);
        close(saved_);
    }
    SwappedDescriptor(const SwappedDescriptor &) = delete;
    SwappedDescriptor &operator=(const SwappedDescriptor &) = delete;

   private:
    int fd_;
    int saved_;
};

// Lets writes reach only the first limit bytes of any file, as a full disk
// would, for as long as it lives.
class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit a write fails with EFBIG instead of a signal.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = {limit, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

   private:
    rlimit saved_;
    sighandler_t old_handler_;
};
