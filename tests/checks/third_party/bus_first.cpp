// The order the platform's headers break: libubus.h before GoogleTest. Must
// fail under -Werror here exactly as there, so that CI catches a project
// source written this way.
#include <libubus.h>

#include <gtest/gtest.h>

TEST(BusFirst, Builds)
{
    EXPECT_EQ(UBUS_STATUS_OK, 0);
}
