// quorletfs-img: the one writer of new files. It copies what a reader
// yields into a new raw image or a new pair, and puts it in place so that no
// interruption leaves an index beside a data file it was not written for.
//
// Each new file is written under NAME.convert-tmp and, once complete and
// synced, renamed to NAME.convert-new: the data file first, then the index.
// The old index is then removed, the new data file renamed into place, and
// the new index last. A data file without an index, beside a completed
// INDEX.convert-new, is an interrupted convert; so are both new files
// waiting beside the old pair. complete_earlier() finishes it. Before the
// old index goes, the old volume is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "img/file.h"
#include "img/progress.h"
#include "img/reader.h"

namespace img {

// The same command again completes an interrupted convert into the pair
// (its new index waits beside a data file with no index, or the whole new
// pair beside the old one), and does only that: the source may be the very
// pair that was replaced. Says so on standard error unless quiet, and
// returns whether there was one. Throws when INDEX.convert-new is the index
// of an interrupted convert whose data file is already in place but an index
// has appeared beside it since (a server started on the pair): removing it
// would lose the only map of that data file.
bool complete_earlier(const std::string &index_path, const std::string &data_path, bool quiet);

// A file that an ended convert into the pair left behind, which the next
// convert (or sparsify) into it removes: NAME.convert-tmp of either file, or
// a new data file that waits with no new index beside the index.
struct Leftover {
    std::string path;
    off_t length = 0;
    off_t disk_size = 0;  // what its blocks take
};

std::vector<Leftover> convert_leftovers(const std::string &index_path, const std::string &data_path);

// A destination file: written under NAME.convert-tmp, which a signal
// removes, and locked, so that no server starts on it before the convert
// ends.
struct Output {
    Output() = default;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string path;  // the final name, links followed
    Fd fd;
    Fd old;                 // the file it replaces, locked
    bool replaces = false;  // something is at path now
    int slot = -1;          // its place in the names a signal removes
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the files being written. Call it
// before the first open_output.
void remove_on_signal();

// Creates the file that will become path (slot 0 or 1). An existing file is
// replaced only with force; it is locked exclusively unless held_by_us (it
// is a source this process has locked), and its mode and owner carry over.
// Leftovers of an earlier convert that was ended are removed; a file of an
// interrupted convert that waits beside path (its new index, or its new
// data file beside NAME.idx's) is refused, naming the command that
// completes it.
void open_output(Output &out, const std::string &path, int slot, bool force, bool held_by_us);

// Copies the blocks that reader yields and that are not all zeros into a
// new volume (index and data, from open_output), in served-file order from
// slot 1 on, calling added (if given) for each block written. progress
// counts blocks of the served file, up to the source's.
void copy_to_volume(Reader &reader, Output &index, Output &data, Progress &progress,
                    const std::function<void(uint64_t block)> &added = nullptr);

// Copies them into a new raw image of VOLUME_SIZE bytes, whose holes are
// the blocks of zeros. Returns the blocks that hold bytes beyond the 1 GiB
// that a raw image holds, which were left out.
uint64_t copy_to_raw(Reader &reader, Output &image, Progress &progress);

// Syncs the finished files and puts them in place. From the first rename on,
// the signals above wait until the process ends. A destination that did not
// exist when open_output ran is never renamed over: where one was created
// since, it is left as it is, the new files are removed (but a new index
// whose data file has replaced the old one, which waits) and an Error names
// it.
void install_raw(Output &image);
void install_volume(Output &index, Output &data);

}  // namespace img
