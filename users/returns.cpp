// Who a user is from one file to the next, and which users a text names:
// what bringing one user back and telling a user's history both rest on.
#include <algorithm>
#include <cstdio>
#include <set>

#include "users/users.hpp"

namespace users {
namespace {

// Lower case for ASCII and the Latin-1 letters, in UTF-8; every other
// character as it is.
std::string Folded(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + ('a' - 'A'));
        } else if (c == 0xC3 && i + 1 < out.size()) {
            auto next = static_cast<unsigned char>(out[i + 1]);
            // U+00C0..U+00DE, but U+00D7 (the multiplication sign).
            if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return out;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

}  // namespace

std::string DataOf(const userfiles::RecordArea& record) {
    return std::string(record.begin() + 2, record.begin() + userfiles::kLastDateOffset);
}

std::vector<userfiles::RecordArea> RecordsOf(std::string_view bytes) {
    std::vector<userfiles::RecordArea> records;
    for (std::size_t at = 0; at < bytes.size(); at += userfiles::kRecordLength) {
        userfiles::RecordArea record{};
        const std::size_t take = std::min(userfiles::kRecordLength, bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), take, record.begin());
        records.push_back(record);
    }
    return records;
}

std::string StoredDate(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%02u-%02u-%04d", static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
    return text;
}

std::vector<std::size_t> Matching(std::string_view text, const std::vector<userfiles::RecordArea>& records,
                                  textout::CodePage page) {
    const std::string wanted = Folded(text);
    if (wanted.find_first_not_of(' ') == std::string::npos) return {};
    std::vector<std::size_t> whole, within;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string data = Folded(ShownData(records[i], page));
        const std::vector<std::string_view> words = Words(data);
        if (data == wanted || std::find(words.begin(), words.end(), wanted) != words.end()) {
            whole.push_back(i);
        } else if (data.find(wanted) != std::string::npos) {
            within.push_back(i);
        }
    }
    return whole.empty() ? within : whole;
}

std::vector<std::size_t> Lacking(const std::vector<userfiles::RecordArea>& from,
                                 const std::vector<userfiles::RecordArea>& other) {
    // A user of `other` stands for the one of `from` with the same data and
    // date first, so that of two users of the same data the one that is not
    // there is the one found lacking; then for any one of the same data.
    auto dated = [](const userfiles::RecordArea& r) { return std::string(r.begin() + 2, r.end()); };
    std::multiset<std::string> exact, same;
    for (const userfiles::RecordArea& r : other) exact.insert(dated(r));
    std::vector<bool> matched(from.size(), false);
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (auto found = exact.find(dated(from[i])); found != exact.end()) {
            exact.erase(found);
            matched[i] = true;
        }
    }
    for (const std::string& left : exact) same.insert(left.substr(0, userfiles::kLastDateOffset - 2));
    std::vector<std::size_t> lacking;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (matched[i]) continue;
        if (auto found = same.find(DataOf(from[i])); found != same.end()) {
            same.erase(found);
        } else {
            lacking.push_back(i);
        }
    }
    return lacking;
}

std::optional<std::vector<std::size_t>> RemovedBy(const BackupName& change,
                                                  const std::vector<userfiles::RecordArea>& before, Store* store,
                                                  const std::vector<BackupName>& way) {
    if (change.legacy || change.pending) return std::nullopt;
    if (change.by == "purge" && change.days) {
        const std::chrono::sys_days named = std::chrono::sys_days(std::chrono::year_month_day(
            std::chrono::year(std::stoi(change.stamp.substr(0, 4))),
            std::chrono::month(static_cast<unsigned>(std::stoi(change.stamp.substr(4, 2)))),
            std::chrono::day(static_cast<unsigned>(std::stoi(change.stamp.substr(6, 2))))));
        auto removed_on = [&](std::chrono::sys_days ran) {
            std::vector<std::size_t> removed;
            for (std::size_t i = 0; i < before.size(); ++i) {
                const auto age = maintenance::AgeInDays(userfiles::LastDateText(before[i]), ran);
                if (!maintenance::Survives(age, static_cast<std::int16_t>(*change.days))) removed.push_back(i);
            }
            return removed;
        };
        // The name carries the time the purge set out; its pass judged the
        // ages on the day it read the clock, the next one when it ran over
        // midnight. The count in the name tells which.
        std::vector<std::size_t> removed = removed_on(named);
        if (change.removed && static_cast<long>(removed.size()) != *change.removed) {
            std::vector<std::size_t> next = removed_on(named + std::chrono::days(1));
            if (static_cast<long>(next.size()) == *change.removed) removed = std::move(next);
        }
        return removed;
    }
    if (change.by == "restore" && store != nullptr) {
        for (const BackupName& b : way) {
            if (!b.legacy && b.seq == change.target) {
                const std::string content = ReadBackup(store->handle(), b.Name(), b.Name(), true);
                return Lacking(before, RecordsOf(content));
            }
        }
    }
    return std::nullopt;
}

std::string RemovedByName(const BackupName& change) {
    if (change.by == "purge" && change.days) return "purge-" + std::to_string(*change.days);
    if (change.by == "restore") return "restore-" + std::to_string(change.target);
    return change.by;
}

}  // namespace users
