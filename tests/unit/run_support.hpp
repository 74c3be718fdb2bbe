// What the in-process run tests share: the run itself, a small user base
// before and after a purge of 30 days, and the report's last line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "test_host.hpp"

namespace testing_support {

inline int RunWith(std::vector<const char*> args) {
    args.insert(args.begin(), "morvane-maint");
    return maintenance::Main(static_cast<int>(args.size()), args.data());
}

// Three users seen 10, 40 and 29 days before 12-12-2026, and one without a
// readable date between them.
inline std::string OldUsers() {
    return Record(7, "alice", "12-02-2026") + Record(8, "bob", "11-02-2026") +
           Record(9, "carol", "          ") + Record(10, "dave", "11-13-2026");
}

// The same after `morvane-maint 30`.
inline std::string NewUsers() {
    return Record(1, "alice", "12-02-2026") + Record(2, "carol", "          ") + Record(3, "dave", "11-13-2026");
}

// The report's last line: the message of `number` and the offset of `step`.
inline void ExpectReport(const std::string& output, int number, failure::Step step) {
    char offset[8];
    std::snprintf(offset, sizeof offset, ":%04X", failure::OffsetOf(step));
    std::string head = "\r\n" + std::string(failure::MessageText(number)) + " in module M-MAINT  at address ";
    auto at = output.rfind(head);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.substr(at + head.size() + 4), std::string(offset) + "\r\n") << output;
}

}  // namespace testing_support
