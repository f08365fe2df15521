// Sections: the command line; the volume, its regions and trees; names and
// paths; the walk.
#include "img/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "img/file.h"

namespace img {

// -- the command line ----------------------------------------------------------------

bool volume_option(int code, const std::string &value, VolumeArguments &args, const std::string &command) {
    if (code == 'f') {
        args.raw = raw_format(value, command + ": ");
        return true;
    }
    if (code == 'U') {
        args.force_share = true;
        return true;
    }
    // False tells the caller that the option was not taken here and that args is unchanged.
    return false;
}

std::vector<std::string> volume_paths(const VolumeArguments &args, std::vector<std::string> &operands,
                                      const std::string &command) {
    // A raw image is one file, a volume is a pair.
    const size_t count = args.raw ? 1 : 2;
    if (operands.size() < count)
        throw Error(command + ": expects " + (args.raw ? "IMAGE" : "INDEX DATA") + " first (see --help)");
    std::vector<std::string> paths(operands.begin(), operands.begin() + static_cast<ptrdiff_t>(count));
    // What stays in operands belongs to the command itself: from INDEX DATA 1:/etc only 1:/etc is
    // left.
    operands.erase(operands.begin(), operands.begin() + static_cast<ptrdiff_t>(count));
    return paths;
}

// -- the volume, its regions and trees ----------------------------------------------------

namespace {

bool is_ext(const std::string &type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

// The reader of files for a type that libblkid names.
std::unique_ptr<fs::FileTree> open_tree(const fs::Bytes &bytes, const FoundRegion &region) {
    const std::string &type = region.type;
    if (is_ext(type)) return fs::ext_tree(bytes, region.label);
    if (type == "vfat") return fs::vfat_tree(bytes);
    if (type == "btrfs") return fs::btrfs_tree(bytes);
    if (type == "xfs") return fs::xfs_tree(bytes);
    // Thrown as Refused rather than Error, so that tree() can put the volume's name and the
    // region's label in front.
    if (type == "LVM2_member")
        throw fs::Refused("an LVM2 physical volume: name one of its logical volumes (quorletfs-img ls lists them)");
    if (type.empty()) throw fs::Refused("no filesystem found");
    throw fs::Refused(type + ": reading files is not supported");
}

}  // namespace

// disk_ reads through source_ and find_regions reads through disk_, so the class has to declare
// the three members in this order, which is the order in which they are initialised.
VolumeFiles::VolumeFiles(const VolumeArguments &args, const std::vector<std::string> &paths)
    : source_(args.raw, paths, args.force_share), disk_(source_, 0, source_.size()), regions_(find_regions(disk_)) {
    if (args.force_share) warn_unlocked("read");
}

// Opens the tree of the region that path names, or returns the one already open. The reference
// holds only until a call for another region, which destroys that tree.
const fs::FileTree &VolumeFiles::tree(const FilePath &path) {
    const FoundRegion *found = nullptr;
    // A region answers to its short or its long name. An empty path.region is compared with short
    // names only, as it would otherwise match a region that has no long name.
    for (const FoundRegion &region : regions_.regions)
        if (region.name == path.region || (!path.region.empty() && region.long_name == path.region)) found = &region;
    if (!found) {
        std::string names;
        for (const FoundRegion &region : regions_.regions) names += (names.empty() ? "" : ", ") + region.name;
        if (path.region.empty())
            throw Error(source_.name() + ": holds a partition table: give a region before the path, as in 1:" +
                        path.shown() + " (regions: " + names + ")");
        throw Error(source_.name() + ": no region " + path.region + " (regions: " + names + ")");
    }
    // Compared by the short name found, not by what was typed, so that both names of a region
    // reach the same open tree.
    if (tree_ && open_region_ == found->name) return *tree_;
    if (!found->not_inspected.empty()) throw Error(source_.name() + ": " + found->label + ": " + found->not_inspected);
    // One tree at a time: the old one goes before the next one opens.
    tree_.reset();
    // The tree was opened on *bytes_, so the bytes may go only after it.
    bytes_.reset();
    // If opening fails below, no name is left that claims an open tree.
    open_region_.clear();
    bytes_ = std::make_unique<PieceBytes>(disk_, found->pieces);
    try {
        tree_ = open_tree(*bytes_, *found);
    } catch (const fs::Refused &refusal) {
        throw Error(source_.name() + ": " + found->label + ": " + refusal.what());
    }
    open_region_ = found->name;
    return *tree_;
}

// Goes down from the root one name at a time, listing each directory on the way. For /etc/fstab it
// lists the root, finds etc, lists that and finds fstab. file.path grows along and shows in an
// error how far the search came.
FoundFile VolumeFiles::find(const FilePath &path) {
    const fs::FileTree &tree = this->tree(path);
    const std::string prefix = path.region.empty() ? "" : path.region + ":";
    FoundFile file;
    file.path = "/";
    try {
        file.id = tree.root();
        file.stat = tree.stat(file.id);
        for (const std::string &name : path.names) {
            // Tested before each further name, so only the last one may be something other than a
            // directory.
            if (!S_ISDIR(file.stat.mode))
                throw Error(prefix + file.path + " is " + type_phrase(file.stat.mode) + ", not a directory" +
                            (S_ISLNK(file.stat.mode) ? " (symbolic links are not followed)" : ""));
            const std::vector<fs::NamedFile> entries = tree.list(file.id);
            const auto named = std::find_if(entries.begin(), entries.end(),
                                            [&name](const fs::NamedFile &e) { return e.name == name; });
            // file.name is empty only at the root, whose path already ends in a slash. The path is
            // extended before the test below, so that the error names the missing entry.
            file.path += (file.name.empty() ? "" : "/") + name;
            if (named == entries.end()) throw Error(prefix + file.path + ": no such file or directory");
            file.name = name;
            file.id = named->id;
            file.stat = tree.stat(file.id);
        }
        // Reached for the last name alone: a link there is described by its target, not followed.
        if (S_ISLNK(file.stat.mode)) file.target = tree.link_target(file.id);
    } catch (const fs::Refused &refusal) {
        throw Error(prefix + file.path + ": " + refusal.what());
    }
    return file;
}

// -- names and paths ---------------------------------------------------------------

std::string bad_name(const std::string &name) {
    // The result is the reason for refusing the name, or an empty string when it can be used.
    if (name.empty()) return "an empty name";
    if (name == "." || name == "..") return "a name that is " + name;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass; as negative chars they would count
    // as below 0x20.
    for (const unsigned char c : name) {
        if (c == '/') return "a name holding '/'";
        if (c == 0) return "a name holding NUL";
        if (c < 0x20 || c == 0x7f) return "a name holding a control character";
    }
    return "";
}

std::string shown_name(const std::string &name) {
    std::string out;
    for (const unsigned char c : name) {
        // The backslash is escaped too, which keeps the output unambiguous: a newline shows as
        // \x0a, a real backslash as \x5c.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string FilePath::shown() const {
    std::string path;
    for (const std::string &name : names) path += "/" + name;
    if (path.empty()) path = "/";
    return region.empty() ? path : region + ":" + path;
}

FilePath parse_file_path(const std::string &operand) {
    FilePath out;
    std::string path = operand;
    // A leading slash means no region, even if a colon follows later in the path.
    if (operand.empty() || operand[0] != '/') {
        const size_t colon = operand.find(':');
        if (colon == std::string::npos || colon == 0)
            throw Error(operand + ": give REGION:PATH (1:/etc/fstab), or /PATH for a disk that is one filesystem");
        // Only the first colon separates: 1:/a:b is the path /a:b in region 1. Nothing after the
        // colon means the root.
        out.region = operand.substr(0, colon);
        path = operand.substr(colon + 1);
    }
    size_t at = 0;
    while (at <= path.size()) {
        // Without a further slash, find gives npos and min makes it the path's end; at then
        // becomes size + 1 and ends the loop.
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Resolved on the text alone, before any tree is read: 1:/etc/../usr//bin gives usr
            // and bin, and .. at the root stays there.
            if (!out.names.empty()) out.names.pop_back();
            continue;
        }
        out.names.push_back(name);
    }
    return out;
}

const char *type_phrase(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFIFO:
            return "a fifo";
        case S_IFSOCK:
            return "a socket";
        default:
            return "a file of no known type";
    }
}

// -- the walk ------------------------------------------------------------------------

namespace {

// The state of one walk. It holds references to the tree and the visitor, so it must not outlive
// the call to walk().
struct Walk {
    const fs::FileTree &tree;
    const WalkVisitor &visitor;
    bool recursive;
    // Every directory met so far, as an entry or the start: a tree names
    // each once.
    std::set<fs::FileId> directories;

    void fail(const std::string &path, const std::string &why) const {
        // Without a failure callback, what is skipped goes unreported.
        if (visitor.failure) visitor.failure(path + ": " + why);
    }

    // Gathers and sorts a directory's entries, hands them to the visitor in one call and only then
    // enters the subdirectories, so a directory is listed before what lies below it.
    void list(const FoundFile &directory, int depth) {
        std::vector<FoundFile> entries;
        try {
            for (const fs::NamedFile &named : tree.list(directory.id)) {
                const std::string path = directory.path + (directory.path.back() == '/' ? "" : "/") + named.name;
                if (std::string why = bad_name(named.name); !why.empty()) {
                    // Reported under the directory's path, with the name escaped, as the raw name
                    // could garble the message.
                    fail(directory.path, "skipped an entry named \"" + shown_name(named.name) + "\": " + why);
                    continue;
                }
                FoundFile file{named.name, path, named.id, {}, {}};
                try {
                    file.stat = tree.stat(file.id);
                    if (S_ISLNK(file.stat.mode)) file.target = tree.link_target(file.id);
                } catch (const fs::Refused &refusal) {
                    // Costs this one entry only. A refusal by tree.list reaches the outer catch
                    // instead, and the directory is then not passed to listing at all.
                    fail(path, refusal.what());
                    continue;
                }
                // insert() reports false for an id already in the set. Such an entry is left out
                // of the listing too, not merely not entered.
                if (S_ISDIR(file.stat.mode) && !directories.insert(file.id).second) {
                    fail(path, "a directory met a second time (a cycle, or a hard link to a directory): not entered");
                    continue;
                }
                entries.push_back(std::move(file));
            }
        } catch (const fs::Refused &refusal) {
            fail(directory.path, refusal.what());
            return;
        }
        // Gives the visitor an order that does not depend on how the tree stores its entries.
        std::sort(entries.begin(), entries.end(),
                  [](const FoundFile &a, const FoundFile &b) { return a.name < b.name; });
        visitor.listing(directory, entries);
        if (!recursive) return;
        for (const FoundFile &file : entries) {
            // Without a descend callback every subdirectory is entered.
            if (!S_ISDIR(file.stat.mode) || (visitor.descend && !visitor.descend(file))) continue;
            // Bounds the recursion. The start has depth 0, so a directory at depth MAX_DEPTH is
            // still listed; one below it appears in that listing but is not entered.
            if (depth + 1 > MAX_DEPTH) {
                fail(file.path, "lies deeper than " + std::to_string(MAX_DEPTH) + " directories: not entered");
                continue;
            }
            list(file, depth + 1);
        }
    }
};

}  // namespace

void walk(const fs::FileTree &tree, const FoundFile &start, bool recursive, const WalkVisitor &visitor) {
    // The start is in the set from the beginning, so an entry that leads back to it is caught as
    // well.
    Walk state{tree, visitor, recursive, {start.id}};
    state.list(start, 0);
}

}  // namespace img
