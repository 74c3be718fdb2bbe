// Want of memory at start: this test program replaces operator new so that
// the run's buffers cannot be had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "maintenance/maintenance.hpp"
#include "test_host.hpp"
#include "userfiles/user_files.hpp"

namespace {
// Set only while Main runs, so allocations made by the test framework itself are not affected.
bool refuse_buffers = false;
}  // namespace

// Refuses any request of kChunkBytes or more while the flag is set; a size of 0 is raised to 1
// because malloc(0) may return null.
void* operator new(std::size_t size) {
    if (refuse_buffers && size >= userfiles::kChunkBytes) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc, so both delete forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(StartUp, NoRoomForTheRunsStorageIsOutOfMemoryBeforeAnyStep) {
    testing_support::TestHost host;
    testing_support::ScratchFolder folder;
    testing_support::WriteFile("MORVANE.USE", testing_support::Record(1, "alice", "01-01-2020"));
    const char* argv[] = {"morvane-maint", "30"};
    // The flag is cleared right after Main returns, before any assertion allocates.
    refuse_buffers = true;
    int status = maintenance::Main(2, argv);
    refuse_buffers = false;
    EXPECT_EQ(status, 7);
    const std::string start = "\r\nOut of memory in module M-MAINT  at address ";
    ASSERT_EQ(host.output.substr(0, start.size()), start);
    // The four characters after the prefix are skipped, and the rest must end the line.
    EXPECT_EQ(host.output.substr(start.size() + 4), ":0000\r\n");
    // Running out of memory at start must leave the user file as it was.
    EXPECT_EQ(testing_support::ReadFile("MORVANE.USE"), testing_support::Record(1, "alice", "01-01-2020"));
}

}  // namespace
