// A region that is a whole file, or a stretch of one, for the readers' tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "region.h"

namespace test {

class FileBytes : public img::fs::Bytes {
   public:
    explicit FileBytes(const std::string &path, off_t start = 0, off_t length = -1)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), start_(start), length_(length) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        if (length_ < 0) length_ = lseek(fd_, 0, SEEK_END) - start_;
    }
    ~FileBytes() override { close(fd_); }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;

    off_t length() const override { return length_; }
    void read(off_t position, void *buf, size_t count) const override {
        ssize_t got = pread(fd_, buf, count, start_ + position);
        if (got < 0) throw std::runtime_error("read failed");
        // Past the end of the file: zeros, as a sparse image's tail.
        if (static_cast<size_t>(got) < count)
            memset(static_cast<char *>(buf) + got, 0, count - static_cast<size_t>(got));
    }

   private:
    int fd_;
    off_t start_, length_;
};

}  // namespace test
