// The store's own cost per request, without FUSE: store::read_range and
// store::write_range called directly over backing files in a temporary
// directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/store.h"

namespace {

constexpr off_t WORKING_SET = off_t{256} << 20;

// A fresh store over new backing files, removed again at the end.
class TempStore {
   public:
    TempStore() {
        char pattern[] = "/var/tmp/quorlet-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (store::start((dir_ + "/idx").c_str(), (dir_ + "/dat").c_str()) != 0)
            throw std::runtime_error("store::start failed");
    }
    ~TempStore() {
        store::testing_hooks::stop();
        std::filesystem::remove_all(dir_);
    }
    TempStore(const TempStore &) = delete;
    TempStore &operator=(const TempStore &) = delete;

   private:
    std::string dir_;
};

// Writes the whole working set once, so that every later request finds its
// blocks stored.
void fill(size_t size) {
    std::vector<char> buf(size, 'q');
    for (off_t offset = 0; offset < WORKING_SET; offset += static_cast<off_t>(size))
        store::write_range(offset, buf.data(), size);
}

// Requests walk the working set in strides of 4099 requests, so that
// consecutive ones are far apart, as random I/O would be.
off_t next_offset(off_t offset, size_t size) {
    off_t count = WORKING_SET / static_cast<off_t>(size);
    return (offset / static_cast<off_t>(size) + 4099) % count * static_cast<off_t>(size);
}

void BM_Write(benchmark::State &state) {
    auto size = static_cast<size_t>(state.range(0));
    TempStore volume;
    fill(size);
    std::vector<char> buf(size, 'w');
    off_t offset = 0;
    for (auto _ : state) {
        if (store::write_range(offset, buf.data(), size) != static_cast<ssize_t>(size)) {
            state.SkipWithError("write failed");
            break;
        }
        offset = next_offset(offset, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Read(benchmark::State &state) {
    auto size = static_cast<size_t>(state.range(0));
    TempStore volume;
    fill(size);
    std::vector<char> buf(size);
    off_t offset = 0;
    for (auto _ : state) {
        if (store::read_range(offset, buf.data(), size) != static_cast<ssize_t>(size)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
        offset = next_offset(offset, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Write)->Arg(4096)->Arg(128 * 1024);
BENCHMARK(BM_Read)->Arg(4096)->Arg(128 * 1024);

}  // namespace

BENCHMARK_MAIN();
