/*
 * Includes the logger header and registers one test with an empty body.
 */
#include "app/C_Logger.h"
#include <gtest/gtest.h>
TEST(Log, Placeholder) {}
