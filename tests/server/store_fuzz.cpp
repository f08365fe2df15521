// Differential fuzzing of the store: the input is decoded into write, read,
// fsync and restart steps over fresh backing files, and every read is
// compared with an in-memory model of the sparse served file.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "server/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

namespace {

using Block = std::array<char, store::BLOCK_SIZE>;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// The blocks where steps start: neighbours, so that requests cross block
// boundaries and share blocks, and a few far away; a request from the last
// block of the volume runs past the reported size.
constexpr std::array<off_t, 16> BLOCKS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 63, 64, 100, 262143};

class Input {
   public:
    Input(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool empty() const { return position_ >= size_; }
    unsigned byte() { return position_ < size_ ? bytes_[position_++] : 0; }
    unsigned word() { return byte() | byte() << 8; }

   private:
    const uint8_t *bytes_;
    size_t size_;
    size_t position_ = 0;
};

// Made once and removed at exit; never destroyed, so the exit handler can
// still use it.
const std::string &directory() {
    static const std::string &path = *new std::string([] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorlet-fuzz-XXXXXX").string();
        CHECK(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }());
    return path;
}

void remove_directory() { std::filesystem::remove_all(directory()); }

void open_store(const std::string &index, const std::string &data) {
    CHECK(store::start(index.c_str(), data.c_str()) == 0);
}

// Every block has its own slot, and no slot is handed out again.
void check_index(const std::string &index) {
    FILE *file = fopen(index.c_str(), "rb");
    CHECK(file != nullptr);
    std::string bytes;
    char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, count);
    fclose(file);
    std::set<uint64_t> slots;
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t entry = 0;
        for (size_t k = 0; k < 8 && i + k < bytes.size(); k++)
            entry |= uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
        if (entry == 0) continue;
        CHECK(entry % store::BLOCK_SIZE == 0);
        CHECK(entry / store::BLOCK_SIZE <= store::testing_hooks::block_count());
        CHECK(slots.insert(entry).second);
    }
}

const Block ZEROS{};

// Calls visit(block, offset within it, bytes before it, length) for each
// block that a request covers.
template <typename Visit>
void for_each_piece(off_t offset, size_t count, Visit visit) {
    for (size_t done = 0; done < count;) {
        off_t at = offset + static_cast<off_t>(done);
        auto within = static_cast<size_t>(at % store::BLOCK_SIZE);
        size_t piece = std::min(count - done, static_cast<size_t>(store::BLOCK_SIZE) - within);
        visit(at / store::BLOCK_SIZE, within, done, piece);
        done += piece;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static bool registered = atexit(remove_directory) == 0;
    CHECK(registered);
    const std::string index = directory() + "/quorlet.idx";
    const std::string data = directory() + "/quorlet.dat";
    for (const std::string &path : {index, data}) {
        FILE *file = fopen(path.c_str(), "w");
        CHECK(file != nullptr);
        fclose(file);
    }
    open_store(index, data);

    std::map<off_t, Block> model;  // blocks written, by block number
    store::Handle *handle = store::open_handle();
    CHECK(handle != nullptr);
    std::string buf;
    Input input(bytes, size);
    while (!input.empty()) {
        unsigned op = input.byte() % 8;
        off_t offset = BLOCKS[input.byte() % BLOCKS.size()] * store::BLOCK_SIZE + input.word() % store::BLOCK_SIZE;
        size_t count = input.word() % (3 * store::BLOCK_SIZE + 1);
        if (op <= 2) {
            unsigned fill = input.byte();
            buf.resize(count);
            for (size_t i = 0; i < count; i++) buf[i] = static_cast<char>(fill ^ (i * 31));
            CHECK(store::write_range(offset, buf.data(), count) == static_cast<ssize_t>(count));
            for_each_piece(offset, count, [&](off_t block, size_t within, size_t done, size_t piece) {
                auto [it, added] = model.try_emplace(block);
                if (added) it->second.fill('\0');
                memcpy(it->second.data() + within, buf.data() + done, piece);
            });
        } else if (op <= 5) {
            buf.assign(count, '\x55');
            CHECK(store::read_range(offset, buf.data(), count) == static_cast<ssize_t>(count));
            for_each_piece(offset, count, [&](off_t block, size_t within, size_t done, size_t piece) {
                auto it = model.find(block);
                const char *want = it == model.end() ? ZEROS.data() : it->second.data() + within;
                CHECK(memcmp(buf.data() + done, want, piece) == 0);
            });
        } else if (op == 6) {
            CHECK((offset % 2 == 0 ? store::sync(handle, count % 2 != 0) : store::flush()) == 0);
        } else {
            store::testing_hooks::stop();
            open_store(index, data);
        }
    }
    check_index(index);
    store::close_handle(handle);
    store::testing_hooks::stop();
    return 0;
}
