// The LVM2 physical volume with text metadata, as LVM2 defines it in
// lib/label/label.h (label_header), lib/format_text/layout.h (pv_header,
// mda_header, raw_locn) and lib/format_text/format-text.h (disk_locn); every
// field little-endian, offsets in bytes:
//
// label_header, in one of the first four 512-byte sectors:
//   0   id[8]          "LABELONE"
//   8   sector_xl      u64, the sector it lies in
//   16  crc_xl         u32, calc_crc of bytes 20..511 of that sector
//   20  offset_xl      u32, where the pv_header begins in the sector (32)
//   24  type[8]        "LVM2 001"
// pv_header, at offset_xl in the same sector:
//   0   pv_uuid[32]    the volume's id, as the metadata's id without dashes
//   32  device_size_xl u64
//   40  disk_locn[]    {offset u64, size u64}: the data areas (the first
//                      one's offset is where the extents begin), ended by a
//                      zero entry; then the metadata areas (at the start, and
//                      a second one at the end), ended by a zero entry
// mda_header, the first 512 bytes of each metadata area:
//   0   checksum_xl    u32, calc_crc of bytes 4..511
//   4   magic[16]      " LVM2 x[5A%r0N*>"
//   20  version        u32, 1
//   24  start          u64, the area's offset in the volume
//   32  size           u64, the area's size
//   40  raw_locn[]     {offset u64, size u64, checksum u32, flags u32}, ended
//                      by a zero offset. Slot 0 holds the committed metadata:
//                      size bytes (a NUL last) at offset from the area's
//                      start, checksum their calc_crc, flag 1 "ignored".
//                      The text is a circular buffer after the header: what
//                      runs past the area's end continues 512 bytes into it.
// calc_crc (lib/misc/crc.c): CRC-32 over zlib's reflected polynomial
// 0xedb88320, started at 0xf597a6cf and not inverted at the end; crc.c walks
// a table of 16 (or 256) entries, as here.
//
// The metadata text (lib/format_text/export.c writes it, libdm-config.c
// reads it): `key = value` and `name { ... }`; values are integers, "strings"
// (\" and \\ escaped) and [ lists ] of them; # starts a comment. Its one
// section is the volume group (lib/format_text/import_vsn1.c):
//   extent_size = sectors per extent
//   physical_volumes { pvN { id, pe_start (sectors), pe_count, dev_size } }
//   logical_volumes { name { status = [... "VISIBLE" ...], segment_count,
//     segmentN { start_extent, extent_count, type,
//       "striped": stripe_count, stripes = ["pvN", first extent, ...]
//       "mirror":  mirror_count, mirrors = ["pvN" or a volume, first, ...]
//       every other type names its sub-volumes (thin_pool, origin, raids) }}}
// An area's name is a physical volume's where it is one, a logical volume's
// otherwise. A striped area spans extent_count / stripe_count extents, a
// mirror's extent_count.
//
// The two readings: the segment map (the extents of this volume that the
// segments use, which must lie inside its extent count and not overlap) and
// the extent count with pe_start (which must fit the region, the device size
// and the data area of the pv_header). An extent is dropped only when it is
// one of the pe_count and no segment uses it.
//
// Neither reading can tell metadata that is whole but old from the newest:
// a header from before the last change (a lost write of its one sector)
// names the text of a group without the volumes made since, and vgck calls
// it clean. LVM writes each new text after the last one in the ring, at a
// 512-byte boundary, before it writes the header that names it; so every
// text of the same group (its id) in the ring must be of a seqno no higher
// than the header's, and every area's copy must be the same text. A text
// begins `NAME {\nid = "ID"\nseqno = N\n`, as lib/format_text/export.c
// writes it.
#include "lvm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace img::fs {

namespace {

constexpr off_t SECTOR = 512;
constexpr int LABEL_SECTORS = 4;
constexpr uint32_t INITIAL_CRC = 0xf597a6cf;
constexpr const char LABEL_ID[] = "LABELONE";
constexpr const char LABEL_TYPE[] = "LVM2 001";
constexpr const char MDA_MAGIC[] = " LVM2 x[5A%r0N*>";
constexpr size_t MDA_MAGIC_LENGTH = sizeof(MDA_MAGIC) - 1;
constexpr off_t MDA_HEADER_SIZE = 512;
constexpr uint32_t RAW_LOCN_IGNORED = 1;
constexpr size_t UUID_LENGTH = 32;
constexpr size_t MAX_METADATA_AREAS = 2;

// What hostile metadata may make this reader hold or walk: LVM's own
// metadata of a few thousand volumes is well inside these.
constexpr uint64_t MAX_METADATA = 16 << 20;
constexpr int MAX_DEPTH = 16;
constexpr size_t MAX_ITEMS = 1 << 18;
constexpr int64_t MAX_AREAS = 128;
// A ring larger than this is not looked through, and the volume is kept
// whole: pvcreate's default is 1 MiB.
constexpr uint64_t MAX_RING = 64 << 20;
constexpr size_t TEXT_ALIGNMENT = 512;
// Enough of a text's beginning for its name, id and seqno.
constexpr size_t TEXT_HEAD = 256;

constexpr std::array<uint32_t, 256> CRC_TABLE = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
        table[i] = crc;
    }
    return table;
}();

uint32_t calc_crc(uint32_t crc, const unsigned char *buf, size_t count) {
    for (size_t i = 0; i < count; ++i) crc = crc >> 8 ^ CRC_TABLE[(crc ^ buf[i]) & 0xff];
    return crc;
}

std::string str(uint64_t n) { return std::to_string(n); }

// --- The label and the metadata areas ---

struct PvHeader {
    std::string uuid;
    uint64_t device_size = 0;
    uint64_t data_offset = 0;
    std::vector<Range> metadata_areas;
};

PvHeader read_label(const Bytes &bytes) {
    unsigned char sectors[LABEL_SECTORS * SECTOR];
    read_checked(bytes, 0, sectors, sizeof(sectors), "lvm: the label sectors");
    PvHeader pv;
    bool found = false;
    for (int s = 0; s < LABEL_SECTORS; ++s) {
        const unsigned char *sector = sectors + s * SECTOR;
        if (memcmp(sector, LABEL_ID, 8) != 0) continue;
        const std::string where = "lvm: the label in sector " + str(s);
        if (found) throw Refused(where + " is a second label");
        if (le64(sector + 8) != static_cast<uint64_t>(s)) throw Refused(where + " names another sector");
        if (le32(sector + 16) != calc_crc(INITIAL_CRC, sector + 20, SECTOR - 20))
            throw Refused(where + " has a wrong checksum: run vgck first");
        if (memcmp(sector + 24, LABEL_TYPE, 8) != 0) throw Refused(where + " is not of type LVM2 001");
        const uint32_t header = le32(sector + 20);
        if (header < 32 || header > SECTOR - 40) throw Refused(where + " puts its pv_header outside the sector");
        found = true;
        pv.uuid.assign(reinterpret_cast<const char *>(sector + header), UUID_LENGTH);
        pv.device_size = le64(sector + header + 32);
        // The two lists of disk_locn, each ended by a zero offset, and
        // bounded by the sector that holds them.
        size_t at = header + 40;
        auto next = [&](uint64_t &offset, uint64_t &size) {
            if (at + 16 > SECTOR) throw Refused(where + ": the pv_header's areas run past the sector");
            offset = le64(sector + at);
            size = le64(sector + at + 8);
            at += 16;
            return offset != 0;
        };
        uint64_t offset, size;
        if (!next(offset, size)) throw Refused(where + ": the pv_header has no data area");
        pv.data_offset = offset;
        while (next(offset, size)) {
        }
        while (next(offset, size)) {
            if (pv.metadata_areas.size() == MAX_METADATA_AREAS)
                throw Refused(where + ": the pv_header lists more than two metadata areas");
            const uint64_t length = static_cast<uint64_t>(bytes.length());
            if (offset > length || size > length - offset)
                throw Refused("lvm: the metadata area at byte " + str(offset) + " lies outside the region");
            pv.metadata_areas.push_back({static_cast<off_t>(offset), static_cast<off_t>(size)});
        }
    }
    if (!found) throw Refused("lvm: no LABELONE label in the first four sectors");
    return pv;
}

struct MetadataText {
    bool present = false;  // false: in no volume group, or ignored
    std::string text;
    uint64_t offset = 0;  // of the text, in the area
};

MetadataText read_metadata(const Bytes &bytes, const Range &area) {
    const std::string where = "lvm: the metadata area at byte " + str(area.start);
    if (area.length <= MDA_HEADER_SIZE) throw Refused(where + " is too small for its header");
    unsigned char header[MDA_HEADER_SIZE];
    read_checked(bytes, area.start, header, sizeof(header), "lvm: the metadata area header");
    if (le32(header) != calc_crc(INITIAL_CRC, header + 4, sizeof(header) - 4))
        throw Refused(where + " has a wrong header checksum: run vgck first");
    if (memcmp(header + 4, MDA_MAGIC, MDA_MAGIC_LENGTH) != 0) throw Refused(where + " has no metadata magic");
    if (le32(header + 20) != 1) throw Refused(where + " is of an unknown version");
    if (le64(header + 24) != static_cast<uint64_t>(area.start))
        throw Refused(where + " says it starts at byte " + str(le64(header + 24)));
    const uint64_t size = le64(header + 32);
    if (size != static_cast<uint64_t>(area.length))
        throw Refused(where + " is " + str(size) + " bytes by its header but " + str(area.length) +
                      " by the pv_header: run vgck first");
    const unsigned char *slot = header + 40;
    const uint64_t offset = le64(slot), length = le64(slot + 8);
    if (offset == 0) return {};
    if (le32(slot + 20) & RAW_LOCN_IGNORED) return {};
    if (offset < static_cast<uint64_t>(MDA_HEADER_SIZE) || offset >= size)
        throw Refused(where + " puts its metadata at offset " + str(offset) + ", outside the area");
    if (length == 0 || length > MAX_METADATA)
        throw Refused(where + " holds " + str(length) + " bytes of metadata, not 1 to " + str(MAX_METADATA));
    const uint64_t wrap = offset + length > size ? offset + length - size : 0;
    if (wrap > offset - MDA_HEADER_SIZE)
        throw Refused(where + ": its metadata of " + str(length) + " bytes is larger than the circular buffer");
    std::string text(length, '\0');
    read_checked(bytes, area.start + static_cast<off_t>(offset), text.data(), length - wrap, "lvm: the metadata");
    read_checked(bytes, area.start + MDA_HEADER_SIZE, text.data() + (length - wrap), wrap, "lvm: the metadata");
    if (calc_crc(INITIAL_CRC, reinterpret_cast<const unsigned char *>(text.data()), length) != le32(slot + 16))
        throw Refused(where + " holds metadata with a wrong checksum: run vgck first");
    // LVM's parser ends at the NUL that ends the text.
    text.resize(std::min(text.size(), text.find('\0')));
    return {true, std::move(text), offset};
}

// A text's beginning in the ring: `NAME {\nid = "ID"\nseqno = N\n`, its
// id and seqno, or false.
bool text_head(std::string_view head, std::string &id, int64_t &seqno) {
    const size_t open = head.find(" {\nid = \"");
    if (open == 0 || open == std::string_view::npos || open > 128) return false;
    for (size_t i = 0; i < open; ++i)
        if (!isalnum(static_cast<unsigned char>(head[i])) && strchr("+_.-", head[i]) == nullptr) return false;
    const size_t id_at = open + 9, id_end = head.find('"', id_at);
    if (id_end == std::string_view::npos) return false;
    const std::string_view rest = head.substr(id_end + 1);
    if (!rest.starts_with("\nseqno = ")) return false;
    seqno = 0;
    size_t digits = 0;
    for (const char c : rest.substr(9)) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        if (++digits > 18) return false;
        seqno = seqno * 10 + (c - '0');
    }
    if (digits == 0) return false;
    id.assign(head.substr(id_at, id_end - id_at));
    return true;
}

// Refuses a text of the group id in the ring of area with a seqno higher
// than the header's text has; false where the ring is too large to look
// through.
bool check_ring(const Bytes &bytes, const Range &area, uint64_t named, const std::string &id, int64_t seqno) {
    const uint64_t ring = static_cast<uint64_t>(area.length - MDA_HEADER_SIZE);
    if (ring > MAX_RING) return false;
    std::string buffer(ring, '\0');
    read_checked(bytes, area.start + MDA_HEADER_SIZE, buffer.data(), ring, "lvm: the metadata area's ring");
    std::string head;
    for (uint64_t at = 0; at < ring; at += TEXT_ALIGNMENT) {
        // A text that runs past the end continues after the header.
        head.assign(buffer, at, TEXT_HEAD);
        if (head.size() < TEXT_HEAD) head.append(buffer, 0, TEXT_HEAD - head.size());
        std::string found;
        int64_t found_seqno = 0;
        if (!text_head(head, found, found_seqno) || found != id || found_seqno <= seqno) continue;
        throw Refused("lvm: the metadata area at byte " + str(area.start) + " names metadata of seqno " + str(seqno) +
                      " at its byte " + str(named) + ", but its ring holds seqno " + str(found_seqno) +
                      " of the same volume group at its byte " + str(at + MDA_HEADER_SIZE) +
                      ", a header older than the metadata: run vgck first");
    }
    return true;
}

// --- The text format ---

struct Value {
    enum class Kind { integer, string, list } kind = Kind::integer;
    int64_t integer = 0;
    std::string string;
    std::vector<Value> items;
};

struct Node {
    std::string key;
    bool is_section = false;
    Value value;                 // a key's
    std::vector<Node> children;  // a section's
};

class Parser {
   public:
    explicit Parser(std::string_view text) : text_(text) {}

    Node parse() {
        Node root;
        root.is_section = true;
        items(root, 0);
        if (at_ < text_.size()) fail("a '}' that closes no section");
        return root;
    }

   private:
    [[noreturn]] void fail(const std::string &what) const {
        throw Refused("lvm: metadata text, byte " + str(at_) + ": " + what);
    }

    void skip_space() {
        while (at_ < text_.size()) {
            if (text_[at_] == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else if (isspace(static_cast<unsigned char>(text_[at_]))) {
                ++at_;
            } else {
                break;
            }
        }
    }

    void count() {
        if (++items_ > MAX_ITEMS) fail("more than " + str(MAX_ITEMS) + " items");
    }

    static bool ends_token(char c) {
        return isspace(static_cast<unsigned char>(c)) || strchr("#={}[],\"'", c) != nullptr;
    }

    void items(Node &section, int depth) {
        std::set<std::string_view> keys;
        for (;;) {
            skip_space();
            if (at_ == text_.size() || text_[at_] == '}') return;
            const size_t begin = at_;
            while (at_ < text_.size() && !ends_token(text_[at_])) ++at_;
            if (at_ == begin) fail("expected a key");
            const std::string_view key = text_.substr(begin, at_ - begin);
            if (!keys.insert(key).second) fail("a second " + std::string(key) + " in the same section");
            count();
            Node node;
            node.key = key;
            skip_space();
            if (at_ < text_.size() && text_[at_] == '{') {
                if (depth + 1 > MAX_DEPTH) fail("sections nested more than " + str(MAX_DEPTH) + " deep");
                ++at_;
                node.is_section = true;
                items(node, depth + 1);
                if (at_ == text_.size()) fail("a section that is never closed");
                ++at_;
            } else if (at_ < text_.size() && text_[at_] == '=') {
                ++at_;
                node.value = value();
            } else {
                fail("expected '=' or '{' after a key");
            }
            section.children.push_back(std::move(node));
        }
    }

    Value value() {
        skip_space();
        if (at_ < text_.size() && text_[at_] == '[') {
            ++at_;
            Value list;
            list.kind = Value::Kind::list;
            for (;;) {
                skip_space();
                if (at_ == text_.size()) fail("a list that is never closed");
                if (text_[at_] == ']') break;
                list.items.push_back(scalar());
                skip_space();
                if (at_ < text_.size() && text_[at_] == ',') ++at_;
            }
            ++at_;
            return list;
        }
        return scalar();
    }

    Value scalar() {
        count();
        Value v;
        if (at_ < text_.size() && text_[at_] == '"') {
            v.kind = Value::Kind::string;
            // dm_unescape_double_quotes: a backslash escapes a quote or a
            // backslash and stands for itself before anything else.
            for (++at_;; ++at_) {
                if (at_ == text_.size()) fail("a string that is never closed");
                const char c = text_[at_];
                if (c == '"') break;
                if (c == '\\' && at_ + 1 < text_.size()) {
                    const char escaped = text_[at_ + 1];
                    if (escaped == '"' || escaped == '\\') {
                        v.string += escaped;
                        ++at_;
                        continue;
                    }
                }
                v.string += c;
            }
            ++at_;
            return v;
        }
        const size_t begin = at_;
        if (at_ < text_.size() && (text_[at_] == '-' || text_[at_] == '+')) ++at_;
        const size_t digits = at_;
        uint64_t magnitude = 0;
        while (at_ < text_.size() && isdigit(static_cast<unsigned char>(text_[at_]))) {
            const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
            if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
                fail("an integer too large");
            magnitude = magnitude * 10 + digit;
            ++at_;
        }
        // LVM reads a leading 0 as octal and a '.' as a float; it writes
        // neither, so neither is taken here.
        if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1) ||
            (at_ < text_.size() && !ends_token(text_[at_]))) {
            at_ = begin;
            fail("expected an integer, a string or a list");
        }
        v.integer = text_[begin] == '-' ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return v;
    }

    std::string_view text_;
    size_t at_ = 0;
    size_t items_ = 0;
};

// --- The volume group ---

const Node *find(const Node &section, std::string_view key) {
    for (const Node &node : section.children)
        if (node.key == key) return &node;
    return nullptr;
}

const Node &section_of(const Node &section, std::string_view key, const std::string &where) {
    const Node *node = find(section, key);
    if (node == nullptr || !node->is_section) throw Refused("lvm: " + where + " has no section " + std::string(key));
    return *node;
}

const Value &value_of(const Node &section, std::string_view key, Value::Kind kind, const std::string &where) {
    const Node *node = find(section, key);
    if (node == nullptr || node->is_section || node->value.kind != kind)
        throw Refused("lvm: " + where + " has no " + (kind == Value::Kind::integer ? "integer " : "") +
                      std::string(key));
    return node->value;
}

int64_t integer_of(const Node &section, std::string_view key, const std::string &where, int64_t low = 0,
                   int64_t high = std::numeric_limits<int64_t>::max()) {
    const int64_t n = value_of(section, key, Value::Kind::integer, where).integer;
    if (n < low || n > high)
        throw Refused("lvm: " + where + ": " + std::string(key) + " " + std::to_string(n) +
                      (high == std::numeric_limits<int64_t>::max()
                           ? " is below " + std::to_string(low)
                           : " is not in " + std::to_string(low) + ".." + std::to_string(high)));
    return n;
}

// The names LVM allows its volume groups, volumes and sections, and nothing
// that could garble a message or a table.
const std::string &checked_name(const std::string &name, const std::string &where) {
    if (name.empty() || name.size() > 128 || !std::all_of(name.begin(), name.end(), [](char c) {
            return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '.' || c == '-';
        }))
        throw Refused("lvm: " + where + " has a name LVM does not allow");
    return name;
}

struct Area {
    std::string name;  // a physical volume's section, or a logical volume
    int64_t first = 0;
};

struct Segment {
    std::string where;  // "vg0/root/segment1"
    std::string type;
    int64_t extent_count = 0;
    int64_t stripe_count = 1;
    std::vector<Area> areas;           // of "striped" and "mirror"
    int64_t area_length = 0;           // extents of each area
    std::vector<std::string> strings;  // every string it holds: what it names
};

struct Volume {
    std::string name;
    bool visible = false;
    std::vector<Segment> segments;
};

void collect_strings(const Node &section, std::vector<std::string> &strings) {
    for (const Node &node : section.children) {
        if (node.is_section) continue;
        if (node.value.kind == Value::Kind::string) strings.push_back(node.value.string);
        for (const Value &item : node.value.items)
            if (item.kind == Value::Kind::string) strings.push_back(item.string);
    }
}

// A "striped" or "mirror" segment's areas: count pairs of a name and an
// extent in the list under key.
std::vector<Area> areas_of(const Node &segment, std::string_view key, int64_t count, const std::string &where) {
    const Value &list = value_of(segment, key, Value::Kind::list, where);
    if (list.items.size() != static_cast<size_t>(count) * 2)
        throw Refused("lvm: " + where + ": " + std::string(key) + " holds " + str(list.items.size()) + " items, not " +
                      str(static_cast<uint64_t>(count) * 2) + ": run vgck first");
    std::vector<Area> areas;
    for (size_t i = 0; i < list.items.size(); i += 2) {
        const Value &name = list.items[i], &first = list.items[i + 1];
        if (name.kind != Value::Kind::string || first.kind != Value::Kind::integer || first.integer < 0)
            throw Refused("lvm: " + where + ": " + std::string(key) + " is not a list of names and extents");
        areas.push_back({checked_name(name.string, where + "'s area"), first.integer});
    }
    return areas;
}

Segment read_segment(const Node &node, const std::string &where) {
    Segment segment;
    segment.where = where;
    segment.extent_count = integer_of(node, "extent_count", where, 1);
    segment.type = value_of(node, "type", Value::Kind::string, where).string;
    if (segment.type == "striped") {
        segment.stripe_count = integer_of(node, "stripe_count", where, 1, MAX_AREAS);
        if (segment.extent_count % segment.stripe_count != 0)
            throw Refused("lvm: " + where + ": " + str(segment.extent_count) + " extents do not divide into " +
                          str(segment.stripe_count) + " stripes: run vgck first");
        segment.areas = areas_of(node, "stripes", segment.stripe_count, where);
        segment.area_length = segment.extent_count / segment.stripe_count;
    } else if (segment.type == "mirror") {
        segment.areas = areas_of(node, "mirrors", integer_of(node, "mirror_count", where, 1, MAX_AREAS), where);
        segment.area_length = segment.extent_count;
    }
    collect_strings(node, segment.strings);
    return segment;
}

Volume read_volume(const Node &node, const std::string &vg) {
    Volume volume;
    volume.name = checked_name(node.key, vg + "'s logical volume");
    const std::string where = vg + "/" + volume.name;
    for (const Value &flag : value_of(node, "status", Value::Kind::list, where).items)
        if (flag.kind == Value::Kind::string && flag.string == "VISIBLE") volume.visible = true;
    const int64_t segment_count = integer_of(node, "segment_count", where, 1);
    // Every section of a volume is a segment; in the order of their
    // logical extents they must follow one another from extent 0.
    std::vector<std::pair<int64_t, const Node *>> sections;
    for (const Node &child : node.children)
        if (child.is_section)
            sections.emplace_back(
                integer_of(child, "start_extent", where + "/" + checked_name(child.key, where + "'s segment")), &child);
    if (sections.size() != static_cast<uint64_t>(segment_count))
        throw Refused("lvm: " + where + " has " + str(sections.size()) + " segments but segment_count " +
                      str(segment_count) + ": run vgck first");
    std::sort(sections.begin(), sections.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    int64_t next = 0;
    for (const auto &[start, section] : sections) {
        const std::string segment_where = where + "/" + section->key;
        if (start != next)
            throw Refused("lvm: " + segment_where + " starts at extent " + str(start) + " where extent " + str(next) +
                          " was expected: run vgck first");
        volume.segments.push_back(read_segment(*section, segment_where));
        if (volume.segments.back().extent_count > std::numeric_limits<int64_t>::max() - next)
            throw Refused("lvm: " + where + " has more extents than can be counted");
        next += volume.segments.back().extent_count;
    }
    return volume;
}

// The extents of this volume that a segment uses, for one volume.
struct Use {
    int64_t first, count;
    const Volume *volume;
};

// What kind of volume this is, in the words of a message.
std::string kind_of(const std::string &type) {
    if (type == "thin-pool") return "thin pool";
    if (type == "cache-pool") return "cache pool";
    if (type == "snapshot") return "snapshot";
    return type + " volume";
}

// What the metadata says of this physical volume: the second reading.
struct Extents {
    std::string vg, here;  // "vg0", and this volume's section, "pv0"
    off_t start = 0;       // of extent 0, in bytes
    off_t extent_bytes = 0;
    int64_t pe_count = 0;
    std::set<std::string> pvs;  // every physical volume's section
};

const Node &volume_group(const Node &root) {
    const Node *group = nullptr;
    for (const Node &node : root.children)
        if (node.is_section) {
            if (group != nullptr) throw Refused("lvm: the metadata holds more than one volume group");
            group = &node;
        }
    if (group == nullptr) throw Refused("lvm: the metadata holds no volume group");
    if (value_of(root, "contents", Value::Kind::string, "the metadata").string != "Text Format Volume Group" ||
        integer_of(root, "version", "the metadata") != 1)
        throw Refused("lvm: the metadata is not of the text format's version 1");
    return *group;
}

// This volume's entry in the group, found by its id: its extents, where
// they begin, and that they fit the region, the label, the metadata areas
// and the sizes LVM recorded.
Extents read_extents(const Bytes &bytes, const PvHeader &pv, const Node &group) {
    Extents x;
    x.vg = checked_name(group.key, "the volume group");
    x.extent_bytes = static_cast<off_t>(integer_of(group, "extent_size", x.vg, 1, 1LL << 32)) * SECTOR;
    const Node *self = nullptr;
    for (const Node &node : section_of(group, "physical_volumes", x.vg).children) {
        if (!node.is_section) continue;
        const std::string where = x.vg + "/" + checked_name(node.key, x.vg + "'s physical volume");
        std::string id = value_of(node, "id", Value::Kind::string, where).string;
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        x.pvs.insert(node.key);
        if (id != pv.uuid) continue;
        if (self != nullptr) throw Refused("lvm: " + where + " has the id of " + x.vg + "/" + self->key + " too");
        self = &node;
    }
    if (self == nullptr)
        throw Refused("lvm: this physical volume is not in the metadata of " + x.vg + ": run vgck first");
    x.here = self->key;
    const std::string where = x.vg + "/" + x.here;
    const off_t length = bytes.length();
    x.start = static_cast<off_t>(integer_of(*self, "pe_start", where, 1, length / SECTOR)) * SECTOR;
    x.pe_count = integer_of(*self, "pe_count", where);
    if (static_cast<uint64_t>(x.start) != pv.data_offset)
        throw Refused("lvm: " + where + " begins its extents at byte " + str(x.start) + " but its pv_header at byte " +
                      str(pv.data_offset) + ": run vgck first");
    if (x.pe_count > (length - x.start) / x.extent_bytes)
        throw Refused("lvm: " + where + "'s " + str(x.pe_count) + " extents of " + str(x.extent_bytes) +
                      " bytes after byte " + str(x.start) + " run past the region of " + str(length) +
                      " bytes: run vgck first");
    if (x.pe_count == 0) return x;
    const off_t end = x.start + x.pe_count * x.extent_bytes;
    if (pv.device_size != 0 && static_cast<uint64_t>(end) > pv.device_size)
        throw Refused("lvm: " + where + "'s extents end at byte " + str(end) + ", past its device size " +
                      str(pv.device_size) + ": run vgck first");
    if (const Node *dev_size = find(*self, "dev_size");
        dev_size != nullptr &&
        (dev_size->value.kind != Value::Kind::integer || dev_size->value.integer < 0 ||
         static_cast<uint64_t>(end) > static_cast<uint64_t>(dev_size->value.integer) * static_cast<uint64_t>(SECTOR)))
        throw Refused("lvm: " + where + "'s extents end at byte " + str(end) + ", past its dev_size: run vgck first");
    // Nothing of a volume may lie where LVM looks for its label.
    if (x.start < LABEL_SECTORS * SECTOR)
        throw Refused("lvm: " + where + "'s extents begin in the label's sectors: run vgck first");
    for (const Range &area : pv.metadata_areas)
        if (area.start < end && area.start + area.length > x.start)
            throw Refused("lvm: the metadata area at byte " + str(area.start) + " overlaps " + where +
                          "'s extents: run vgck first");
    return x;
}

// The segments' view of this physical volume: the first reading.
struct SegmentMap {
    std::vector<Use> uses;                       // sorted, inside the extent count, apart
    std::map<std::string, std::string> used_by;  // a volume, and one that names it
    std::set<std::string> reaching;              // volumes on this one, by themselves or what they name
    std::string unknown;                         // a segment that names this volume in a way not understood
};

SegmentMap map_segments(const std::vector<Volume> &volumes, const Extents &x) {
    SegmentMap map;
    std::set<std::string> names;
    for (const Volume &volume : volumes) names.insert(volume.name);
    std::map<std::string, std::vector<std::string>> named_by;
    std::vector<std::string> reached;
    for (const Volume &volume : volumes)
        for (const Segment &segment : volume.segments) {
            for (const Area &area : segment.areas) {
                if (x.pvs.count(area.name) == 0 && names.count(area.name) == 0)
                    throw Refused("lvm: " + segment.where + " names " + area.name +
                                  ", neither a physical nor a logical volume of " + x.vg + ": run vgck first");
                if (area.name != x.here) continue;
                map.uses.push_back({area.first, segment.area_length, &volume});
                reached.push_back(volume.name);
            }
            for (const std::string &name : segment.strings) {
                if (names.count(name) != 0 && name != volume.name) {
                    map.used_by.emplace(name, volume.name);
                    named_by[name].push_back(volume.name);
                }
                if (name == x.here && segment.areas.empty() && map.unknown.empty()) map.unknown = segment.where;
            }
        }
    // A thin volume reaches this one through its pool and the pool's data.
    while (!reached.empty()) {
        std::string name = std::move(reached.back());
        reached.pop_back();
        if (!map.reaching.insert(name).second) continue;
        for (const std::string &user : named_by[name]) reached.push_back(user);
    }
    std::sort(map.uses.begin(), map.uses.end(), [](const Use &a, const Use &b) { return a.first < b.first; });
    const std::string where = x.vg + "/" + x.here;
    int64_t next = 0;
    const Use *previous = nullptr;
    for (const Use &use : map.uses) {
        if (use.first >= x.pe_count || use.count > x.pe_count - use.first)
            throw Refused("lvm: extent " + str(std::max(use.first, x.pe_count)) + " of " + where + ", used by " + x.vg +
                          "/" + use.volume->name + ", lies past its " + str(x.pe_count) + " extents: run vgck first");
        if (use.first < next)
            throw Refused("lvm: extent " + str(use.first) + " of " + where + " is used by both " + x.vg + "/" +
                          previous->volume->name + " and " + x.vg + "/" + use.volume->name + ": run vgck first");
        next = use.first + use.count;
        previous = &use;
    }
    return map;
}

// Why volume, not a linear volume wholly on this one, is kept whole: a
// phrase for not_inspected, or "" for a hidden part of another volume.
std::string why_kept(const Volume &volume, const Extents &x, const SegmentMap &map) {
    const std::string name = x.vg + "/" + volume.name;
    const auto user = map.used_by.find(volume.name);
    if (!volume.visible && user != map.used_by.end()) return "";
    for (const Segment &segment : volume.segments) {
        if (segment.type != "striped") return "lvm: " + kind_of(segment.type) + " " + name + " not understood";
        if (segment.stripe_count > 1) return "lvm: striped volume " + name + " not understood";
    }
    if (user != map.used_by.end()) return "lvm: " + name + " is used by " + x.vg + "/" + user->second + ", kept whole";
    for (const Segment &segment : volume.segments)
        if (segment.areas[0].name != x.here)
            return "lvm: " + name + " does not lie wholly on this physical volume, kept whole";
    return "lvm: hidden volume " + name + " kept whole";
}

Usage read_volume_group(const Bytes &bytes, const PvHeader &pv, const Node &root) {
    const Node &group = volume_group(root);
    const Extents x = read_extents(bytes, pv, group);
    std::vector<Volume> volumes;
    if (const Node *lvs = find(group, "logical_volumes"); lvs != nullptr && lvs->is_section)
        for (const Node &node : lvs->children)
            if (node.is_section) volumes.push_back(read_volume(node, x.vg));
    const SegmentMap map = map_segments(volumes, x);

    Usage usage;
    if (!map.unknown.empty()) {
        usage.not_inspected =
            "lvm: " + map.unknown + " uses " + x.vg + "/" + x.here + " in a way not understood, kept whole";
        return usage;
    }
    for (const Volume &volume : volumes) {
        if (map.reaching.count(volume.name) == 0) continue;
        const bool linear_here = std::all_of(volume.segments.begin(), volume.segments.end(), [&](const Segment &s) {
            return s.type == "striped" && s.stripe_count == 1 && s.areas[0].name == x.here;
        });
        if (volume.visible && linear_here && map.used_by.count(volume.name) == 0) {
            Child child{x.vg + "/" + volume.name, {}, ""};
            for (const Segment &segment : volume.segments)
                child.pieces.push_back(
                    {x.start + segment.areas[0].first * x.extent_bytes, segment.extent_count * x.extent_bytes});
            usage.children.push_back(std::move(child));
        } else if (std::string why = why_kept(volume, x, map); !why.empty()) {
            usage.not_inspected += (usage.not_inspected.empty() ? "" : "; ") + why;
        }
    }
    int64_t free_from = 0;
    for (const Use &use : map.uses) {
        if (use.first > free_from)
            usage.unused.push_back({x.start + free_from * x.extent_bytes, (use.first - free_from) * x.extent_bytes});
        free_from = use.first + use.count;
    }
    if (x.pe_count > free_from)
        usage.unused.push_back({x.start + free_from * x.extent_bytes, (x.pe_count - free_from) * x.extent_bytes});
    return usage;
}

}  // namespace

Usage lvm_usage(const Bytes &bytes) {
    const PvHeader pv = read_label(bytes);
    // Every copy of the metadata on this volume must say the same.
    std::string text;
    std::vector<std::pair<Range, uint64_t>> read;  // each area, and its text's offset
    for (const Range &area : pv.metadata_areas) {
        MetadataText metadata = read_metadata(bytes, area);
        if (!metadata.present) continue;
        if (!read.empty() && metadata.text != text)
            throw Refused("lvm: the metadata areas of this physical volume hold different metadata: run vgck first");
        text = std::move(metadata.text);
        read.emplace_back(area, metadata.offset);
    }
    Usage usage;
    if (read.empty()) {
        usage.not_inspected = "lvm: no metadata of its own on this physical volume, kept whole";
        return usage;
    }
    const Node root = Parser(text).parse();
    const Node &group = volume_group(root);
    const std::string vg = checked_name(group.key, "the volume group");
    const std::string &id = value_of(group, "id", Value::Kind::string, vg).string;
    const int64_t seqno = integer_of(group, "seqno", vg);
    for (const auto &[area, offset] : read)
        if (!check_ring(bytes, area, offset, id, seqno)) {
            usage.not_inspected = "lvm: a metadata area of more than " + str(MAX_RING >> 20) + " MiB, kept whole";
            return usage;
        }
    return read_volume_group(bytes, pv, root);
}

}  // namespace img::fs
