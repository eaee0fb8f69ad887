// A replacement allocator for the test_nosan_* binaries: it fails one chosen
// allocation with ENOMEM and counts the blocks that are live, so a test can
// walk a failure path and check that it released everything it took.
#pragma once

namespace parvel_test::failing_allocator {

// The allocation after `successful` more have succeeded fails; -1 disarms.
void fail_after(int successful);
// Blocks obtained minus blocks released since the process started.
long live_blocks();

}  // namespace parvel_test::failing_allocator
