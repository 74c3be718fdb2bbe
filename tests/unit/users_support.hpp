// What the in-process tests of morvane-users share: a run, and its output
// read back as lines and as CSV rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "users/users.hpp"

namespace testing_support {

inline int Users(std::vector<const char*> args) {
    args.insert(args.begin(), "morvane-users");
    return users::Main(static_cast<int>(args.size()), args.data());
}

// The one line a purge or a restore that failed with `status` leaves on
// standard output, at the test host's time, in `folder` (its full path).
inline std::string FailedLine(const std::string& folder, int status) {
    return platform::HostLines("2026-12-12T12:00:00 folder=" + folder + " status=failed error=" +
                               std::to_string(status) + "\n");
}

// Output read as lines: each must end the host's way (CR LF on Windows).
inline std::string Lines(const std::string& output) {
    std::string lines;
    const std::string_view end = platform::LineEnd();
    for (std::size_t at = 0; at < output.size();) {
        if (output.compare(at, end.size(), end) == 0) {
            lines += '\n';
            at += end.size();
        } else {
            EXPECT_NE(output[at], '\n') << "a line ended otherwise: " << output;
            lines += output[at++];
        }
    }
    return lines;
}

// RFC 4180 rows of what the tool wrote, enough for what it writes; its lines
// must end the host's way.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& output) {
    const std::string text = Lines(output);
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    EXPECT_FALSE(quoted);
    if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
    return rows;
}

}  // namespace testing_support
