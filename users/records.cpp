#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

using Json = nlohmann::ordered_json;
using userfiles::RecordArea;

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

std::string DateOf(std::chrono::sys_days day) {
    std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

std::string Pad(std::string text, std::size_t width, bool right) {
    if (text.size() >= width) return text;
    std::string blanks(width - text.size(), ' ');
    return right ? blanks + text : text + blanks;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string AgeText(const std::optional<std::int16_t>& age) { return age ? std::to_string(*age) : ""; }
std::string FateText(const std::optional<bool>& keep) {
    if (!keep) return "";
    return *keep ? "keep" : "remove";
}

Json RowJson(const Row& row) {
    Json j;
    j["position"] = row.position;
    j["number"] = row.number;
    j["last_date"] = row.last_date;
    j["age"] = row.age ? Json(*row.age) : Json(nullptr);
    j["fate"] = row.keep ? Json(FateText(row.keep)) : Json(nullptr);
    j["data"] = row.data;
    j["data_hex"] = row.data_hex;
    return j;
}

std::string TextHeader(bool fate) {
    return Pad("position", 8, true) + " " + Pad("number", 6, true) + " " + Pad("last_date", 10, false) + " " +
           Pad("age", 6, true) + " " + (fate ? Pad("fate", 6, false) + " " : "") + "data\n";
}

std::string TextLine(const Row& row, bool fate) {
    std::string line = Pad(std::to_string(row.position), 8, true) + " " + Pad(std::to_string(row.number), 6, true) +
                       " " + Pad(row.last_date, 10, false) + " " + Pad(AgeText(row.age), 6, true) + " ";
    if (fate) line += Pad(FateText(row.keep), 6, false) + " ";
    line += row.data;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

std::string Dump(const Json& j) { return j.dump(2) + "\n"; }

}  // namespace

std::optional<std::int16_t> StrictDays(std::string_view text) {
    std::optional<int> days = StrictCount(text, 32767);
    if (!days || *days == 0) return std::nullopt;
    return static_cast<std::int16_t>(*days);
}

std::optional<int> StrictCount(std::string_view text, int limit) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > limit) return std::nullopt;
    return value;
}

std::string ShownDate(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        if (!Printable(static_cast<unsigned char>(c))) c = '.';
    }
    return text;
}

std::string ShownData(const RecordArea& record) {
    std::string text;
    text.reserve(userfiles::kLastDateOffset - 2);
    for (std::size_t i = 2; i < userfiles::kLastDateOffset; ++i) {
        text += Printable(record[i]) ? static_cast<char>(record[i]) : '.';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}

std::string DataHex(const RecordArea& record) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(2 * (userfiles::kLastDateOffset - 2), '0');
    for (std::size_t i = 2; i < userfiles::kLastDateOffset; ++i) {
        hex[2 * (i - 2)] = kDigits[record[i] >> 4];
        hex[2 * (i - 2) + 1] = kDigits[record[i] & 15];
    }
    return hex;
}

Users ReadUsers(userfiles::Folder& folder) {
    Users users;
    users.source = folder.Find(userfiles::kUserFileName);
    if (!users.source) {
        // With no user file a run takes up a plain leftover scratch file.
        for (const std::string& leftover : folder.FindAll(userfiles::kScratchFileName)) {
            platform::EntryInfo info;
            if (platform::Host().LookUp(folder.handle(), leftover, &info).ok() &&
                info.kind == platform::EntryKind::kFile) {
                users.source = leftover;
                break;
            }
        }
    }
    if (!users.source) return users;
    userfiles::UserFile file(folder, users.source, std::vector<unsigned char>(userfiles::kChunkBytes));
    users.length = file.Length();
    // The run's own count, partial record and overflow included.
    const std::int16_t count =
        maintenance::ToInt16(static_cast<double>(users.length) / static_cast<double>(userfiles::kRecordLength));
    users.records.resize(static_cast<std::size_t>(std::max<std::int16_t>(count, 0)));
    for (std::int32_t n = 1; n <= count; ++n) file.ReadRecord(n, users.records[static_cast<std::size_t>(n - 1)]);
    file.Close();
    return users;
}

Row MakeRow(std::int32_t position, const RecordArea& record, std::chrono::sys_days today,
            std::optional<std::int16_t> keep_days) {
    Row row;
    row.position = position;
    row.number = userfiles::UserNumber(record);
    row.last_date = ShownDate(userfiles::LastDateText(record));
    row.age = maintenance::AgeInDays(userfiles::LastDateText(record), today);
    if (keep_days) row.keep = maintenance::Survives(row.age, *keep_days);
    row.data = ShownData(record);
    row.data_hex = DataHex(record);
    return row;
}

std::string CsvHeader() { return "position,number,last_date,age,fate,data\n"; }

std::string CsvLine(const Row& row) {
    return std::to_string(row.position) + "," + std::to_string(row.number) + "," + CsvField(row.last_date) + "," +
           AgeText(row.age) + "," + FateText(row.keep) + "," + CsvField(row.data) + "\n";
}

std::string FormatList(const std::vector<Row>& rows, Format format, bool fate) {
    std::string out;
    switch (format) {
        case Format::kText:
            out = TextHeader(fate);
            for (const Row& row : rows) out += TextLine(row, fate);
            return out;
        case Format::kCsv:
            out = CsvHeader();
            for (const Row& row : rows) out += CsvLine(row);
            return out;
        case Format::kJson: {
            Json array = Json::array();
            for (const Row& row : rows) array.push_back(RowJson(row));
            return Dump(array);
        }
    }
    return out;
}

Preview MakePreview(const std::vector<RecordArea>& records, std::int16_t days, std::chrono::sys_days today) {
    Preview preview;
    preview.today = today;
    preview.days = days;
    std::int32_t position = 0;
    for (const RecordArea& record : records) {
        ++position;
        std::optional<std::int16_t> age = maintenance::AgeInDays(userfiles::LastDateText(record), today);
        // A day count of 0 touches no file: everyone stays as numbered.
        if (days != 0 && !maintenance::Survives(age, days)) {
            ++preview.removed;
            preview.removed_users.push_back(MakeRow(position, record, today, days));
            continue;
        }
        ++preview.kept;
        if (!age) ++preview.undated;
        std::int16_t number = userfiles::UserNumber(record);
        preview.kept_users.push_back(
            {position, number, days == 0 ? number : static_cast<std::int16_t>(preview.kept)});
    }
    return preview;
}

FateCounts CountFates(const std::vector<RecordArea>& records, std::int16_t days, std::chrono::sys_days today) {
    FateCounts counts;
    for (const RecordArea& record : records) {
        bool stays = days == 0 || maintenance::Survives(maintenance::AgeInDays(userfiles::LastDateText(record), today), days);
        ++(stays ? counts.kept : counts.removed);
    }
    return counts;
}

std::string FormatPreview(const Preview& preview, Format format) {
    std::optional<std::string> cutoff;
    if (preview.days != 0) cutoff = DateOf(preview.today - std::chrono::days{preview.days});
    if (format == Format::kJson) {
        Json j;
        j["today"] = DateOf(preview.today);
        j["days"] = preview.days;
        j["cutoff"] = cutoff ? Json(*cutoff) : Json(nullptr);
        j["kept"] = preview.kept;
        j["removed"] = preview.removed;
        j["undated"] = preview.undated;
        Json removed = Json::array();
        for (const Row& row : preview.removed_users) removed.push_back(RowJson(row));
        j["removed_users"] = std::move(removed);
        Json kept = Json::array();
        for (const Preview::Kept& k : preview.kept_users) {
            kept.push_back({{"position", k.position}, {"number", k.number}, {"new_number", k.new_number}});
        }
        j["kept_users"] = std::move(kept);
        return Dump(j);
    }
    if (format == Format::kCsv) {
        // One row per user in file order: the removed with their fate, the
        // kept with the number each would get.
        std::string out = "position,number,last_date,age,fate,data,new_number\n";
        std::size_t r = 0;
        std::size_t k = 0;
        while (r < preview.removed_users.size() || k < preview.kept_users.size()) {
            bool take_removed = k == preview.kept_users.size() ||
                                (r < preview.removed_users.size() &&
                                 preview.removed_users[r].position < preview.kept_users[k].position);
            if (take_removed) {
                // A removed user's line with the empty new number: the
                // line without its end, then the field and the end.
                std::string line = CsvLine(preview.removed_users[r++]);
                out.append(line, 0, line.size() - 1);
                out += ",\n";
            } else {
                const Preview::Kept& kept = preview.kept_users[k++];
                out += std::to_string(kept.position) + "," + std::to_string(kept.number) + ",,,keep,," +
                       std::to_string(kept.new_number) + "\n";
            }
        }
        return out;
    }
    std::string out;
    out += "today:    " + DateOf(preview.today) + "\n";
    out += "days:     " + std::to_string(preview.days) + "\n";
    if (cutoff) {
        out += "cutoff:   " + *cutoff + " (users last seen on or before it go)\n";
    } else {
        out += "cutoff:   none (a day count of 0 changes nothing)\n";
    }
    out += "kept:     " + std::to_string(preview.kept) + " (" + std::to_string(preview.undated) +
           " of them because their date cannot be read)\n";
    out += "removed:  " + std::to_string(preview.removed) + "\n";
    out += "\nWould be removed:\n";
    out += FormatList(preview.removed_users, Format::kText, false);
    out += "\nWould be kept, with their new numbers:\n";
    out += Pad("position", 8, true) + " " + Pad("number", 6, true) + " " + "new_number\n";
    for (const Preview::Kept& k : preview.kept_users) {
        out += Pad(std::to_string(k.position), 8, true) + " " + Pad(std::to_string(k.number), 6, true) + " " +
               Pad(std::to_string(k.new_number), 10, true) + "\n";
    }
    return out;
}

const char* const kBandNames[kBandCount] = {"0-7",     "8-30",     "31-60",  "61-90",  "91-180",
                                            "181-365", "366-730", "over 730", "future", "unreadable"};

int BandOf(std::optional<std::int16_t> age) {
    if (!age) return 9;
    if (*age < 0) return 8;
    static constexpr int kUpper[] = {7, 30, 60, 90, 180, 365, 730};
    for (int band = 0; band < 7; ++band) {
        if (*age <= kUpper[band]) return band;
    }
    return 7;
}

Ages MakeAges(const std::vector<RecordArea>& records, std::chrono::sys_days today) {
    Ages ages;
    ages.today = today;
    std::vector<std::optional<std::int16_t>> each;
    each.reserve(records.size());
    for (const RecordArea& record : records) {
        each.push_back(maintenance::AgeInDays(userfiles::LastDateText(record), today));
        ++ages.bands[BandOf(each.back())];
    }
    for (int days : kSurveyDays) {
        Ages::Line line{days, 0, 0};
        for (const auto& age : each) {
            if (maintenance::Survives(age, static_cast<std::int16_t>(days))) {
                ++line.kept;
            } else {
                ++line.removed;
            }
        }
        ages.table.push_back(line);
    }
    return ages;
}

std::string FormatAges(const Ages& ages, Format format) {
    if (format == Format::kJson) {
        Json j;
        j["today"] = DateOf(ages.today);
        Json bands = Json::array();
        for (int b = 0; b < kBandCount; ++b) bands.push_back({{"band", kBandNames[b]}, {"count", ages.bands[b]}});
        j["bands"] = std::move(bands);
        Json table = Json::array();
        for (const Ages::Line& line : ages.table) {
            table.push_back({{"days", line.days}, {"kept", line.kept}, {"removed", line.removed}});
        }
        j["table"] = std::move(table);
        return Dump(j);
    }
    if (format == Format::kCsv) {
        std::string out = "table,key,count,kept,removed\n";
        for (int b = 0; b < kBandCount; ++b) {
            out += std::string("band,") + kBandNames[b] + "," + std::to_string(ages.bands[b]) + ",,\n";
        }
        for (const Ages::Line& line : ages.table) {
            out += "days," + std::to_string(line.days) + ",," + std::to_string(line.kept) + "," +
                   std::to_string(line.removed) + "\n";
        }
        return out;
    }
    long most = *std::max_element(std::begin(ages.bands), std::end(ages.bands));
    std::string out = "today: " + DateOf(ages.today) + "\n\nage in days  users\n";
    for (int b = 0; b < kBandCount; ++b) {
        long count = ages.bands[b];
        long width = most == 0 ? 0 : (count * 50 + most - 1) / most;
        out += Pad(kBandNames[b], 11, false) + " " + Pad(std::to_string(count), 6, true) + " " +
               std::string(static_cast<std::size_t>(width), '#');
        while (out.back() == ' ') out.pop_back();
        out += "\n";
    }
    out += "\n";
    out += Pad("days", 5, true) + " " + Pad("kept", 6, true) + " " + Pad("removed", 7, true) + "\n";
    for (const Ages::Line& line : ages.table) {
        out += Pad(std::to_string(line.days), 5, true) + " " + Pad(std::to_string(line.kept), 6, true) + " " +
               Pad(std::to_string(line.removed), 7, true) + "\n";
    }
    return out;
}

bool GuardStops(long removed, long total, int percent) {
    return static_cast<long long>(removed) * 100 > static_cast<long long>(percent) * total;
}

}  // namespace users
