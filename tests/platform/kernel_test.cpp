#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

TEST(Kernel, PageSizeIsPowerOfTwo) {
    const size_t page = platform::PageSize();
    EXPECT_NE(page, 0u);
    EXPECT_EQ(page & (page - 1), 0u);
}
