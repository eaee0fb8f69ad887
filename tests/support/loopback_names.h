// The names that the tests of the serving loop, with the server in a child
// process and clients on loopback, use unqualified.
#pragma once

#include "test_support.h"

#include <chrono>

using parvel_test::close_with_reset;
using parvel_test::connect_loopback;
using parvel_test::read_until_close;
using parvel_test::seconds_since;
using parvel_test::send_all;
using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
