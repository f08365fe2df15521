/*
 * Redraws a single line on standard error by returning the cursor, only when the whole percentage
 * changes, and ends that line on destruction if anything was drawn.
 */
#include "img/progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace img {

Progress::Progress(std::string label, uint64_t total, bool shown)
    : label_(std::move(label)), total_(total), shown_(shown && total > 0) {}

Progress::~Progress() {
    if (shown_ && percent_ >= 0) fputc('\n', stderr);
}

void Progress::update(uint64_t done) {
    if (!shown_) return;
    // total_ is above 0 here, since shown_ implies it.
    int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == percent_) return;
    percent_ = percent;
    std::string bar(static_cast<size_t>(percent / 2), '#');
    fprintf(stderr, "\r%s [%-50s] %3d%%", label_.c_str(), bar.c_str(), percent);
    fflush(stderr);
}

}  // namespace img
