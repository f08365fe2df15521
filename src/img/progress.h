// quorletfs-img: a progress bar on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace img {

class Progress {
   public:
    // Shows "LABEL [###   ]  42%" as done goes from 0 to total, if shown.
    Progress(std::string label, uint64_t total, bool shown);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(uint64_t done);

   private:
    std::string label_;
    uint64_t total_;
    bool shown_;
    int percent_ = -1;
};

}  // namespace img
