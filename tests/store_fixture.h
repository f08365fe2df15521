// A store opened over fresh backing files in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store.h"
#include "support.h"

// Each test gets its own temporary directory and calls open_store itself, so it can first write
// the backing files it needs. A restart reuses the same two paths, so only what reached the files
// carries over.
class StoreTest : public ::testing::Test {
   protected:
    void TearDown() override { store::stop(); }

    std::string index_path() const { return dir / "quorlet.idx"; }
    std::string data_path() const { return dir / "quorlet.dat"; }

    void open_store() { ASSERT_EQ(store::start(index_path().c_str(), data_path().c_str()), 0); }
    void restart() {
        store::stop();
        open_store();
    }

    std::string index_bytes() const { return test::read_file(index_path()); }
    std::string data_bytes() const { return test::read_file(data_path()); }

    test::TempDir dir;
};
