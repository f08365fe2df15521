// Sections: the probe's copy of a region; probing.
#include "img/partitions.h"

#include <blkid/blkid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "img/file.h"
#include "volume/format.h"

namespace img {

namespace {

// What libblkid reads at the start of a disk or a partition: the tables and
// the superblocks it knows lie within the first 256 KiB (ZFS's labels last).
constexpr off_t PROBED = 256 * 1024;
// A GPT whose primary header is lost has a backup in the disk's last sectors,
// and RAID members keep their superblocks in a region's last 128 KiB.
constexpr off_t TAIL = 1024 * 1024;
// A logical partition's table sits between the one before and itself: fdisk
// and sfdisk put it one alignment (1 MiB) before its partition, older tools
// right after the one before.
constexpr off_t CHAIN = 2 * 1024 * 1024;

// A sparse file in memory as long as a region, holding the blocks copied
// so far.
class ProbeCopy {
   public:
    explicit ProbeCopy(const fs::Bytes &bytes)
        : bytes_(bytes), loaded_(static_cast<size_t>((bytes.length() + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE)) {
        fd_ = Fd(memfd_create("quorletfs-img-probe", MFD_CLOEXEC));
        if (fd_.get() < 0 || ftruncate(fd_.get(), bytes.length()) != 0)
            throw Error(std::string("cannot make a copy for libblkid: ") + strerror(errno));
    }

    int fd() const { return fd_.get(); }
    off_t length() const { return bytes_.length(); }

    // Copies the blocks of [start, start + length) not copied yet; returns
    // whether there were any.
    bool load(off_t start, off_t length) {
        const off_t end = std::min(bytes_.length(), start + length);
        bool added = false;
        std::vector<char> block(store::BLOCK_SIZE);
        for (off_t b = std::max<off_t>(0, start) / store::BLOCK_SIZE; b * store::BLOCK_SIZE < end; b++) {
            if (loaded_[static_cast<size_t>(b)]) continue;
            loaded_[static_cast<size_t>(b)] = true;
            added = true;
            const off_t at = b * store::BLOCK_SIZE;
            const auto count = static_cast<size_t>(std::min<off_t>(store::BLOCK_SIZE, bytes_.length() - at));
            bytes_.read(at, block.data(), count);
            if (!all_zero(block.data(), count)) write_at(fd_.get(), "the copy for libblkid", block.data(), count, at);
        }
        return added;
    }

   private:
    const fs::Bytes &bytes_;
    Fd fd_;
    std::vector<bool> loaded_;
};

struct ProbeDeleter {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

Probe new_probe(const ProbeCopy &copy, off_t start, off_t length, bool partitions) {
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), copy.fd(), start, length) != 0)
        throw Error("libblkid cannot probe the copy of the served file");
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(probe.get(), partitions ? 1 : 0);
    return probe;
}

std::string value(const Probe &probe, const char *name) {
    const char *text = nullptr;
    if (blkid_probe_lookup_value(probe.get(), name, &text, nullptr) != 0 || text == nullptr) return "";
    return text;
}

// The filesystem type in a stretch; "" when libblkid finds none, or finds
// two and cannot tell which holds. A RAID member's superblock may lie at its
// end, over a filesystem that seems to begin at its start.
std::string filesystem_type(ProbeCopy &copy, off_t start, off_t length) {
    copy.load(start, std::min(length, PROBED));
    copy.load(start + length - std::min(length, TAIL), std::min(length, TAIL));
    Probe probe = new_probe(copy, start, length, false);
    if (blkid_do_safeprobe(probe.get()) != 0) return "";
    return value(probe, "TYPE");
}

struct Found {
    std::string table, type;
    std::vector<Partition> partitions;
    std::vector<std::pair<off_t, off_t>> extended;  // (start, length)
};

Found probe_disk(const ProbeCopy &copy) {
    Found found;
    Probe probe = new_probe(copy, 0, copy.length(), true);
    if (blkid_do_safeprobe(probe.get()) != 0) return found;
    found.type = value(probe, "TYPE");
    found.table = value(probe, "PTTYPE");
    if (found.table.empty()) return found;
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    int count = list != nullptr ? blkid_partlist_numof_partitions(list) : 0;
    for (int i = 0; i < count; i++) {
        blkid_partition partition = blkid_partlist_get_partition(list, i);
        // libblkid counts in 512-byte sectors whatever the disk's.
        off_t start = blkid_partition_get_start(partition) * 512, length = blkid_partition_get_size(partition) * 512;
        if (blkid_partition_is_extended(partition)) {
            found.extended.emplace_back(start, length);
        } else {
            found.partitions.push_back({start, length, blkid_partition_get_partno(partition), ""});
        }
    }
    return found;
}

}  // namespace

Layout find_layout(const fs::Bytes &disk) {
    ProbeCopy copy(disk);
    copy.load(0, PROBED);
    Found found = probe_disk(copy);
    if (found.table.empty() && found.type.empty() && copy.load(disk.length() - TAIL, TAIL)) found = probe_disk(copy);
    // Logical partitions are chained: each table found shows the next one's
    // place only once it is copied in.
    for (;;) {
        bool added = false;
        for (const auto &[start, length] : found.extended) added |= copy.load(start, std::min(length, PROBED));
        for (const Partition &partition : found.partitions)
            if (std::any_of(found.extended.begin(), found.extended.end(), [&partition](const auto &extended) {
                    return partition.start >= extended.first && partition.start < extended.first + extended.second;
                }))
                added |= copy.load(partition.start + partition.length, CHAIN);
        if (!added) break;
        found = probe_disk(copy);
    }
    Layout layout;
    layout.table = found.table;
    if (found.table.empty()) {
        layout.partitions.push_back({0, disk.length(), 0, filesystem_type(copy, 0, disk.length())});
        return layout;
    }
    for (Partition &partition : found.partitions) {
        // The disk ends where its bytes do (a served file at 1 GiB), whatever
        // the table says.
        partition.length = std::min(partition.length, disk.length() - std::min(partition.start, disk.length()));
        if (partition.length <= 0) continue;
        partition.type = filesystem_type(copy, partition.start, partition.length);
        layout.partitions.push_back(partition);
    }
    std::sort(layout.partitions.begin(), layout.partitions.end(),
              [](const Partition &a, const Partition &b) { return a.start < b.start; });
    return layout;
}

std::string region_type(const fs::Bytes &region) {
    ProbeCopy copy(region);
    return filesystem_type(copy, 0, region.length());
}

}  // namespace img
