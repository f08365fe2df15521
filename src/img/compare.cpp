// quorletfs-img compare: whether two volumes or raw images serve the same
// bytes. Sections: arguments; comparing the common part; the rest of the
// larger image; the command.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "img/commands.h"
#include "img/options.h"
#include "img/progress.h"
#include "img/reader.h"
#include "volume/format.h"

namespace img {

namespace {

// Opens two images and compares the bytes they serve in steps of up to 1 MiB, jumping over
// stretches that neither stores. run() settles the strict size test, lets compare_common() cover
// the length both have, and only if that matches has check_rest() require zeros in the rest of the
// larger image. The first difference ends the work, and its Outcome carries the message to print.
constexpr const char *HELP =
    "usage: quorletfs-img compare [-f FORMAT] [-F FORMAT] [-s] [-p|-q] [-U] A B\n"
    "Compares what two images serve: volumes (FORMAT quorlet: INDEX DATA, the 1 GiB\n"
    "file that quorletfs serves) or raw images (FORMAT raw: one file). -f gives the\n"
    "format of A, -F that of B; by default two files are two raw images, four are\n"
    "two volumes, and three are a volume and then a raw image (-f raw, or -F quorlet,\n"
    "says the raw image comes first).\n"
    "Prints \"Images are identical.\" or the first 512-byte sector that differs, as\n"
    "\"Content mismatch at offset N!\". Of images of different sizes, the common part\n"
    "is compared and the rest of the larger must read as zeros. Blocks that neither\n"
    "image stores are skipped without being read.\n"
    "-s (strict) also fails on different sizes, and where one image stores a block\n"
    "and the other does not. -p shows a progress bar, -q prints nothing; -U reads\n"
    "without the locks, beside a running server.\n"
    "Exit status: 0 identical, 1 different, 2 an error.\n";

constexpr int IDENTICAL = 0, DIFFERENT = 1, FAILED = 2;

// Blocks compared per step: 1 MiB of each image.
constexpr size_t CHUNK_BLOCKS = 256;

// qemu-img reports the first sector that differs.
constexpr off_t SECTOR = 512;

struct Arguments {
    bool raw[2] = {true, true};
    std::vector<std::string> paths[2];
    bool strict = false, progress = false, quiet = false, force_share = false;
    bool guessed_order = false;  // three files, and neither -f nor -F
};

// A raw image is one file; a volume is its index and its data file.
size_t file_count(bool raw) { return raw ? 1 : 2; }

// The formats of A and B from -f, -F and the number of files, n.
void choose_formats(const std::string &first, const std::string &second, size_t n, Arguments &args) {
    if (!first.empty()) args.raw[0] = raw_format(first, "");
    if (!second.empty()) args.raw[1] = raw_format(second, "");
    if (first.empty() && second.empty()) {
        // Without formats the count decides: 2 files give two raw images, 3 a volume and then a
        // raw image, 4 two volumes. parse_arguments has already refused other counts.
        args.raw[0] = n == 2;
        args.raw[1] = n != 4;
        args.guessed_order = n == 3;
    } else if (first.empty()) {
        // The side with a known format takes its files, and this one is raw if exactly one is
        // left: -F quorlet with 3 files leaves 1. With only 2 files it leaves 0, A is taken for a
        // volume, and the sum below fails, as 2 + 2 is not 2.
        args.raw[0] = n - file_count(args.raw[1]) == 1;
    } else if (second.empty()) {
        args.raw[1] = n - file_count(args.raw[0]) == 1;
    }
    // Also the only check of the count when both formats are given: -f raw -F raw with 3 files
    // ends here.
    if (file_count(args.raw[0]) + file_count(args.raw[1]) != n)
        throw Error("expects " + std::string(args.raw[0] ? "IMAGE" : "INDEX DATA") + " and then " +
                    (args.raw[1] ? "IMAGE" : "INDEX DATA") + ", not " + std::to_string(n) + " files");
}

// Returns nothing when --help was answered.
std::optional<Arguments> parse_arguments(int argc, char *argv[]) {
    OptionParser parser(argc, argv, "f:F:hpqsU", {{"force-share", no_argument, 'U'}, {"help", no_argument, 'h'}});
    Arguments args;
    std::string first, second;
    for (int c; (c = parser.next()) != -1;) {
        switch (c) {
            case 'f':
                first = parser.value();
                break;
            case 'F':
                second = parser.value();
                break;
            case 'p':
                args.progress = true;
                break;
            case 'q':
                args.quiet = true;
                break;
            case 's':
                args.strict = true;
                break;
            case 'U':
                args.force_share = true;
                break;
            case 'h':
                fputs(HELP, stdout);
                return std::nullopt;
            default:
                throw Error(parser.unknown());
        }
    }
    if (args.progress && args.quiet) throw Error(PROGRESS_AND_QUIET);
    std::vector<std::string> operands = parser.operands();
    if (operands.size() < 2 || operands.size() > 4) throw Error("expects two images: A B");
    choose_formats(first, second, operands.size(), args);
    // Relies on choose_formats having matched the formats to the number of operands, so that split
    // lies inside the list and B gets exactly its own files.
    const auto split = operands.begin() + static_cast<ptrdiff_t>(file_count(args.raw[0]));
    args.paths[0].assign(operands.begin(), split);
    args.paths[1].assign(split, operands.end());
    return args;
}

// Where a comparison ends, if it fails.
struct Outcome {
    bool differs = false;
    std::string message;
};

// Rounds down to the start of the sector, but not below floor: offset 1300 gives 1024, or 1100 if
// floor is 1100.
Outcome content_mismatch(off_t offset, off_t floor) {
    offset = std::max(floor, offset / SECTOR * SECTOR);
    return {true, "Content mismatch at offset " + std::to_string(offset) + "!"};
}

// The first byte of [a, a + count) that differs from b, or -1.
off_t first_difference(const char *a, const char *b, size_t count) {
    // Settles the usual case of equal blocks quickly. It also guarantees that the loop below meets
    // a difference, which is why that loop needs no bound.
    if (memcmp(a, b, count) == 0) return -1;
    size_t i = 0;
    while (a[i] == b[i]) i++;
    return static_cast<off_t>(i);
}

// Buffers and readers of both images.
struct Sides {
    Sides(const Source &a, const Source &b) : readers{Reader(a), Reader(b)} {}
    Reader readers[2];
    std::vector<char> bytes[2] = {std::vector<char>(CHUNK_BLOCKS * store::BLOCK_SIZE),
                                  std::vector<char>(CHUNK_BLOCKS *store::BLOCK_SIZE)};
    // One flag per block of the last read, in the same order as the blocks in bytes.
    std::vector<char> stored[2];
};

// Compares the first common bytes of both images, in served-file order: in
// strict mode the first block that one stores and the other does not
// counts, like the first that differs.
Outcome compare_common(Sides &sides, off_t common, bool strict, Progress &progress) {
    // Rounds up so that a partial last block is compared too: with blocks of 4096 bytes, a common
    // length of 5000 gives 2.
    const auto end = static_cast<uint64_t>((common + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
    for (uint64_t block = 0; block < end;) {
        // Takes the nearer of the two next stored blocks, so only blocks that neither image stores
        // are skipped. If A stores block 10 next and B block 300, both are read from block 10 on,
        // up to 256 blocks, and the next search starts at 266.
        block = std::min(sides.readers[0].next_stored(block, end), sides.readers[1].next_stored(block, end));
        if (block >= end) break;
        size_t count = static_cast<size_t>(std::min<uint64_t>(CHUNK_BLOCKS, end - block));
        for (int side = 0; side < 2; side++)
            sides.readers[side].read(block, count, sides.bytes[side].data(), sides.stored[side]);
        for (size_t i = 0; i < count; i++) {
            const off_t offset = static_cast<off_t>(block + i) * store::BLOCK_SIZE;
            // Tested before the bytes, so in strict mode a stored block of zeros against a hole
            // fails, although both read the same.
            if (strict && sides.stored[0][i] != sides.stored[1][i])
                return {true, "Strict mode: Offset " + std::to_string(offset) + " block status mismatch!"};
            // Stops at the common length: at 5000 bytes, the second block is compared over 904
            // bytes only.
            size_t length = static_cast<size_t>(std::min(store::BLOCK_SIZE, common - offset));
            size_t at = i * store::BLOCK_SIZE;
            off_t differs = first_difference(&sides.bytes[0][at], &sides.bytes[1][at], length);
            if (differs >= 0) return content_mismatch(offset + differs, 0);
        }
        block += count;
        progress.update(block);
    }
    return {};
}

// Whether the larger image reads as zeros from common to its end.
Outcome check_rest(Reader &reader, const Source &image, off_t common, std::vector<char> &bytes,
                   std::vector<char> &stored, Progress &progress) {
    const auto end = static_cast<uint64_t>((image.size() + store::BLOCK_SIZE - 1) / store::BLOCK_SIZE);
    // Starts at the block that contains common, rounded down, because the bytes behind common in
    // that block have not been compared yet.
    for (auto block = static_cast<uint64_t>(common / store::BLOCK_SIZE); block < end;) {
        block = reader.next_stored(block, end);
        if (block >= end) break;
        size_t count = static_cast<size_t>(std::min<uint64_t>(CHUNK_BLOCKS, end - block));
        reader.read(block, count, bytes.data(), stored);
        for (size_t i = 0; i < count; i++) {
            const off_t offset = static_cast<off_t>(block + i) * store::BLOCK_SIZE;
            // Cuts the block to the part between common and the image's end. With common at 5000,
            // the block at 4096 is checked from 5000 on.
            const off_t from = std::max(offset, common), to = std::min(image.size(), offset + store::BLOCK_SIZE);
            const char *at = &bytes[static_cast<size_t>(from - static_cast<off_t>(block) * store::BLOCK_SIZE)];
            if (all_zero(at, static_cast<size_t>(to - from))) continue;
            off_t nonzero = 0;
            while (at[nonzero] == 0) nonzero++;
            // With common as the floor, the offset never points into the part that matched: a
            // nonzero byte at 5050 lies in the sector at 4608, but 5000 is reported.
            return content_mismatch(from + nonzero, common);
        }
        block += count;
        progress.update(block);
    }
    return {};
}

int run(const Arguments &args) {
    if (args.force_share && !args.quiet) warn_unlocked("compared");
    const Source images[2] = {Source(args.raw[0], args.paths[0], args.force_share),
                              Source(args.raw[1], args.paths[1], args.force_share)};
    const off_t common = std::min(images[0].size(), images[1].size());
    const off_t larger = std::max(images[0].size(), images[1].size());
    auto say = [&args](const std::string &line) {
        if (!args.quiet) printf("%s\n", line.c_str());
    };
    // Different sizes alone decide a strict comparison, before any block is compared.
    if (args.strict && images[0].size() != images[1].size()) {
        say("Strict mode: Image size mismatch!");
        return DIFFERENT;
    }
    Sides sides(images[0], images[1]);
    for (Reader &reader : sides.readers) reader.read_ahead();
    // Declared outside the block below because progress ends with that block, before the verdict
    // is printed.
    Outcome outcome;
    {
        Progress progress("comparing", static_cast<uint64_t>(larger / store::BLOCK_SIZE), args.progress);
        outcome = compare_common(sides, common, args.strict, progress);
        // Without -s a different size is only a warning; the result then depends on whether the
        // extra part reads as zeros.
        if (!outcome.differs && common != larger) {
            say("Warning: Image size mismatch!");
            int side = images[0].size() > common ? 0 : 1;
            outcome =
                check_rest(sides.readers[side], images[side], common, sides.bytes[side], sides.stored[side], progress);
        }
        // Skipped stretches at the end of the images do not move the progress, so this brings it
        // to the full size.
        if (!outcome.differs) progress.update(static_cast<uint64_t>(larger / store::BLOCK_SIZE));
    }
    say(outcome.differs ? outcome.message : "Images are identical.");
    return outcome.differs ? DIFFERENT : IDENTICAL;
}

}  // namespace

// Catches its own exceptions because main would end with status 1, which here means that the
// images differ. Parsing has a separate handler, so only its errors point to --help, and args
// lives outside both so that the second handler can read it.
int compare(int argc, char *argv[]) {
    std::optional<Arguments> args;
    try {
        args = parse_arguments(argc, argv);
        if (!args) return IDENTICAL;
    } catch (const std::exception &error) {
        fprintf(stderr, "quorletfs-img compare: %s (see --help)\n", error.what());
        return FAILED;
    }
    try {
        return run(*args);
    } catch (const std::exception &error) {
        fprintf(stderr, "quorletfs-img: %s\n", error.what());
        // Set only for three files without -f or -F, where A has two paths and B one, so the
        // indexes below exist.
        if (args->guessed_order)
            fprintf(stderr,
                    "quorletfs-img: compare read %s %s as a volume and %s as a raw image; -f raw says the raw "
                    "image comes first\n",
                    args->paths[0][0].c_str(), args->paths[0][1].c_str(), args->paths[1][0].c_str());
    }
    return FAILED;
}

}  // namespace img
