// Placeholder replaced by the WebSocket tests.
#include <gtest/gtest.h>
