// A store handle, as each open of the served file gets one, closed on every
// exit.
#pragma once

#include <gtest/gtest.h>

#include "server/store.h"

class StoreHandle {
   public:
    StoreHandle() : handle_(store::open_handle()) { EXPECT_NE(handle_, nullptr); }
    ~StoreHandle() { store::close_handle(handle_); }
    StoreHandle(const StoreHandle &) = delete;
    StoreHandle &operator=(const StoreHandle &) = delete;

    int sync(bool data_only = false) { return store::sync(handle_, data_only); }

   private:
    store::Handle *handle_;
};
