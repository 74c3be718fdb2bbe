/*
 * Turns the user file's fixed-length records into display rows and writes them as aligned text,
 * CSV or JSON, along with purge previews, age surveys, clock warnings and one-line summaries.
 * ReadUsers takes the folder's maintenance plan, reads each record with its 1-based position and
 * raises the plan's stop at the point the Reading mode calls for. MakeRow derives every shown
 * field of a Row from one record and today's date. ListWriter appends rows to a string the caller
 * owns: it writes the header or '[' when built, takes rows through Add, and closes JSON in Finish.
 * Output::Flush converts its buffer to host line endings and writes it out.
 */
#include <algorithm>
#include <span>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "datelib/format_date.hpp"
#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

using Json = nlohmann::ordered_json;
using userfiles::RecordArea;

// The printable ASCII range; ShownDate turns every byte outside it, including bytes above 0x7E,
// into '.'.
bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// An absent age becomes an empty cell, so text and CSV leave the column blank where JSON writes
// null.
std::string AgeText(const std::optional<std::int16_t>& age) { return age ? std::to_string(*age) : ""; }
// An absent fate, meaning no day count was given, gives an empty cell rather than a word.
std::string FateText(const std::optional<bool>& keep) {
    if (!keep) return "";
    return *keep ? "keep" : "remove";
}

// JSON is written by hand, record by record, in the layout nlohmann's
// dump(2) gives, so that it streams like CSV.
void Key(std::string& out, int indent, std::string_view key, bool first) {
    // Every key but the first closes the previous value with a comma and newline, which matches
    // where dump(2) puts them.
    if (!first) out += ",\n";
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '"';
    out += key;
    out += "\": ";
}

// Writes one object with its keys two spaces deeper than its braces and no newline after the
// closing brace, so the caller decides what separates rows. last_seen, age and fate become null
// when absent.
void AppendRowJson(std::string& out, const Row& row, int indent) {
    const int inner = indent + 2;
    out.append(static_cast<std::size_t>(indent), ' ');
    out += "{\n";
    Key(out, inner, "position", true);
    out += std::to_string(row.position);
    Key(out, inner, "number", false);
    out += std::to_string(row.number);
    Key(out, inner, "last_date", false);
    textout::AppendJsonString(out, row.last_date);
    Key(out, inner, "last_seen", false);
    if (row.last_seen) {
        textout::AppendJsonString(out, *row.last_seen);
    } else {
        out += "null";
    }
    Key(out, inner, "age", false);
    out += row.age ? std::to_string(*row.age) : "null";
    Key(out, inner, "fate", false);
    if (row.keep) {
        out += '"';
        out += FateText(row.keep);
        out += '"';
    } else {
        out += "null";
    }
    Key(out, inner, "data", false);
    textout::AppendJsonString(out, row.data);
    // data_hex holds only hex digits, so it goes between quotes without escaping.
    Key(out, inner, "data_hex", false);
    out += '"';
    out += row.data_hex;
    out += "\"\n";
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '}';
}

// These widths must match AppendTextLine: position 8 and number 6 right-aligned, last_date 10
// left, age 6 right, fate 6 left and only when shown, then data unpadded.
std::string TextHeader(bool fate) {
    return Pad("position", 8, true) + " " + Pad("number", 6, true) + " " + Pad("last_date", 10, false) + " " +
           Pad("age", 6, true) + " " + (fate ? Pad("fate", 6, false) + " " : "") + "data\n";
}

void AppendTextLine(std::string& out, const Row& row, bool fate) {
    // start marks where this row begins, so trimming trailing blanks stops there and never eats
    // into earlier rows; a row with empty data ends in padding that gets stripped.
    const std::size_t start = out.size();
    out += Pad(std::to_string(row.position), 8, true) + " " + Pad(std::to_string(row.number), 6, true) + " " +
           Pad(row.last_date, 10, false) + " " + Pad(AgeText(row.age), 6, true) + " ";
    if (fate) out += Pad(FateText(row.keep), 6, false) + " ";
    out += row.data;
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
}

// A path need not be UTF-8: bytes that are not come out as U+FFFD.
std::string Dump(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

// Pad never cuts text: text at or beyond the width comes back unchanged and pushes later columns
// right. Pad("42", 6, true) gives "    42".
std::string Pad(std::string text, std::size_t width, bool right) {
    if (text.size() >= width) return text;
    std::string blanks(width - text.size(), ' ');
    return right ? blanks + text : text + blanks;
}

// Formats as YYYY-MM-DD; the 16-byte buffer leaves room for a negative or five-digit year.
std::string IsoDate(std::chrono::sys_days day) {
    std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

// Accepts 1 to 32767. "0" and everything StrictCount rejects both give nullopt, so a zero day
// count never comes through here.
std::optional<std::int16_t> StrictDays(std::string_view text) {
    std::optional<int> days = StrictCount(text, 32767);
    if (!days || *days == 0) return std::nullopt;
    return static_cast<std::int16_t>(*days);
}

// Only plain decimal digits count, 1 to 9 of them, with no sign or spaces. Nine digits at most
// keeps value within int before the limit check. "00012" with limit 100 gives 12, and "101" gives
// nullopt.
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

// The copy keeps the date's length, so a damaged date still fills its column, with a dot for each
// unprintable byte.
std::string ShownDate(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        if (!Printable(static_cast<unsigned char>(c))) c = '.';
    }
    return text;
}

// Decodes the data bytes, from offset 2 up to but not including kLastDateOffset, in the given code
// page.
std::string ShownData(const RecordArea& record, textout::CodePage page) {
    return textout::DecodeText(std::span<const unsigned char>(record.data() + 2, userfiles::kLastDateOffset - 2), page);
}


// nullopt when the stored date does not read as a calendar day; otherwise the day in ISO form.
std::optional<std::string> LastSeen(std::string_view last_date) {
    const std::optional<std::chrono::sys_days> day = datelib::CalendarDay(datelib::ReadDate(last_date));
    if (!day) return std::nullopt;
    return IsoDate(*day);
}

// Lower-case hex of the same bytes ShownData decodes, two digits per byte, so bytes lost in
// decoding still show. A byte 0x4A becomes "4a".
std::string DataHex(const RecordArea& record) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(2 * (userfiles::kLastDateOffset - 2), '0');
    for (std::size_t i = 2; i < userfiles::kLastDateOffset; ++i) {
        hex[2 * (i - 2)] = kDigits[record[i] >> 4];
        hex[2 * (i - 2) + 1] = kDigits[record[i] & 15];
    }
    return hex;
}

void RaiseStop(const maintenance::Stop& stop) { failure::Raise(stop.number, stop.context); }

namespace {

// The stops a run meets before its pass: the user file's entry, the
// leftovers, the new file's owner.
bool BeforeThePass(failure::Step step) {
    // Any stop at another step is raised only after the records have been read.
    return step == failure::Step::kOpenUserFile || step == failure::Step::kLeftoverScratch ||
           step == failure::Step::kOpenScratchFile;
}

}  // namespace

// Gathers every record into users.records, with the record at position n stored at index n-1.
Users ReadUsers(userfiles::Folder& folder, Reading reading) {
    Users users;
    // The run's own count can be one beyond the whole records (a partial
    // record read as zeros): placed by position, never by arrival.
    Users read = ReadUsers(
        folder,
        [&users](std::int32_t position, const RecordArea& record) {
            // Resizing to the position before writing back() makes the vector's size equal the
            // latest position.
            users.records.resize(static_cast<std::size_t>(position));
            users.records.back() = record;
        },
        reading);
    // Only source, length and plan come from the other overload; the callback has already filled
    // records.
    users.source = std::move(read.source);
    users.length = read.length;
    users.plan = std::move(read.plan);
    return users;
}

Users ReadUsers(userfiles::Folder& folder, const std::function<void(std::int32_t, const RecordArea&)>& each,
                Reading reading) {
    Users users;
    users.plan = maintenance::Plan(maintenance::LookAt(folder));
    const std::optional<maintenance::Stop>& stop = users.plan.stop;
    // A stop the plan has not settled is raised at once, whatever the reading mode, before any
    // file is opened.
    if (stop && !users.plan.settled) RaiseStop(*stop);
    users.source = users.plan.reads;
    if (users.source) {
        // The open comes before the new file's owner is judged, as in the run.
        userfiles::UserFile file(folder, users.source, std::vector<unsigned char>(userfiles::kChunkBytes));
        // In kAsRun mode an early stop is raised here, after the open, so failures of the open
        // itself surface first.
        if (stop && reading == Reading::kAsRun && BeforeThePass(stop->step)) RaiseStop(*stop);
        users.length = file.Length();
        // The run's own count, partial record included; beyond 32767
        // records the run stops with 6.
        if (userfiles::RecordsIn(users.length) > userfiles::kMostRecords) {
            // Raised when the record count, a partial record included, goes beyond kMostRecords.
            failure::Raise(failure::error::kOverflow,
                           failure::Because(failure::Operation::kRead, failure::Cause::kTooManyRecords, *users.source));
        }
        // maintenance::ToInt16 converts the exact quotient, which is how a trailing partial record
        // can add one to the count.
        const std::int16_t count =
            maintenance::ToInt16(static_cast<double>(users.length) / static_cast<double>(userfiles::kRecordLength));
        // One buffer is reused for every read and each callback gets it by const reference, so a
        // callback must copy whatever it keeps.
        RecordArea record{};
        for (std::int32_t n = 1; n <= count; ++n) {
            file.ReadRecord(n, record);
            each(n, record);
        }
        file.Close();
    }
    // In kAsRun mode any stop still pending is raised after the pass, even when there was no file
    // to read; in other modes the users are returned.
    if (stop && reading == Reading::kAsRun) RaiseStop(*stop);
    return users;
}

// Every field comes from the record except age, which is counted against today. keep is set only
// when a day count is given, so plain listings carry no fate.
Row MakeRow(std::int32_t position, const RecordArea& record, std::chrono::sys_days today,
            std::optional<std::int16_t> keep_days, textout::CodePage page) {
    Row row;
    row.position = position;
    row.number = userfiles::UserNumber(record);
    row.last_date = ShownDate(userfiles::LastDateText(record));
    row.last_seen = LastSeen(userfiles::LastDateText(record));
    row.age = maintenance::AgeInDays(userfiles::LastDateText(record), today);
    if (keep_days) row.keep = maintenance::Survives(row.age, *keep_days);
    row.data = ShownData(record, page);
    row.data_hex = DataHex(record);
    return row;
}

// CSV always has a fate column, left empty when a row has no fate.
std::string CsvHeader() { return "position,number,last_date,age,fate,data\n"; }

// The line ends in "\n"; WritePreview depends on this and replaces that newline with a comma.
std::string CsvLine(const Row& row) {
    return textout::CsvNumber(row.position) + "," + textout::CsvNumber(row.number) + "," +
           textout::CsvCell(row.last_date) + "," + AgeText(row.age) + "," + FateText(row.keep) + "," +
           textout::CsvCell(row.data) + "\n";
}

// WriteOutput may write only part of the text, hence the loop. A failure or a zero-byte write ends
// it, since repeating a write that makes no progress would never finish, and the buffer is cleared
// either way.
void Output::Flush() {
    // Lines end the host's way, as everything else morvane-users writes.
    const std::string lines = platform::HostLines(buffer_);
    std::string_view text = lines;
    while (!text.empty()) {
        std::size_t wrote = 0;
        if (!platform::Host().WriteOutput(text.data(), text.size(), &wrote).ok() || wrote == 0) break;
        text.remove_prefix(wrote);
    }
    buffer_.clear();
}

// The header or '[' is written as soon as the writer is built, so it must be built where the list
// begins, and Finish called after the last Add.
ListWriter::ListWriter(std::string& out, Format format, bool fate, int indent)
    : out_(out), format_(format), fate_(fate), indent_(indent) {
    switch (format_) {
        case Format::kText: out_ += TextHeader(fate_); break;
        case Format::kCsv: out_ += CsvHeader(); break;
        case Format::kJson: out_ += '['; break;
    }
}

void ListWriter::Add(const Row& row) {
    switch (format_) {
        case Format::kText: AppendTextLine(out_, row, fate_); break;
        case Format::kCsv: out_ += CsvLine(row); break;
        case Format::kJson:
            // The first row starts on a new line after '['; each later row follows a comma, so no
            // comma trails the last.
            out_ += empty_ ? "\n" : ",\n";
            AppendRowJson(out_, row, indent_ + 2);
            break;
    }
    empty_ = false;
}

// Text and CSV need no closing. JSON with no rows gives "[]"; otherwise ']' sits on its own line
// at the writer's indent. Only a top-level list, at indent 0, ends with a newline.
void ListWriter::Finish() {
    if (format_ != Format::kJson) return;
    if (!empty_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_), ' ');
    }
    out_ += ']';
    if (indent_ == 0) out_ += '\n';
}

// Two rows in JSON come out as "[\n  {...},\n  {...}\n]\n".
std::string FormatList(const std::vector<Row>& rows, Format format, bool fate) {
    std::string out;
    ListWriter writer(out, format, fate);
    for (const Row& row : rows) writer.Add(row);
    writer.Finish();
    return out;
}

FateCounts CountFates(const std::vector<RecordArea>& records, std::int16_t days, std::chrono::sys_days today) {
    FateCounts counts;
    for (const RecordArea& record : records) {
        // A day count of 0 keeps everyone; otherwise Survives decides from the age.
        bool stays = days == 0 || maintenance::Survives(maintenance::AgeInDays(userfiles::LastDateText(record), today), days);
        ++(stays ? counts.kept : counts.removed);
    }
    return counts;
}

void WritePreview(Output& out, const std::vector<RecordArea>& records, std::int16_t days, std::chrono::sys_days today,
                  Format format, textout::CodePage page) {
    // A day count of 0 touches no file: everyone stays as numbered.
    auto removes = [&](const std::optional<std::int16_t>& age) { return days != 0 && !maintenance::Survives(age, days); };
    // undated counts the kept users whose age cannot be read, so it is always part of kept.
    long kept = 0, removed = 0, undated = 0;
    for (const RecordArea& record : records) {
        const std::optional<std::int16_t> age = maintenance::AgeInDays(userfiles::LastDateText(record), today);
        if (removes(age)) {
            ++removed;
        } else {
            ++kept;
            if (!age) ++undated;
        }
    }
    // Each pass below hands over the records of one fate, in file order,
    // with the number each kept user gets.
    auto each = [&](bool want_removed, const auto& take) {
        // next counts the kept users up to and including the current one, giving 1-based new
        // numbers in file order. Fates keep, remove, keep give positions 1 and 3 new numbers 1 and
        // 2.
        std::int16_t next = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const bool gone = removes(maintenance::AgeInDays(userfiles::LastDateText(records[i]), today));
            if (!gone) ++next;
            if (want_removed != gone) continue;
            const Row row = MakeRow(static_cast<std::int32_t>(i + 1), records[i], today,
                                    days == 0 ? std::optional<std::int16_t>() : days, page);
            // Removed users get 0; with a day count of 0 each kept user keeps its current number.
            take(row, gone ? std::int16_t{0} : days == 0 ? row.number : next);
            out.Done();
        }
    };
    std::optional<std::string> cutoff;
    // The cutoff is today minus the day count; it stays unset when the day count is 0.
    if (days != 0) cutoff = IsoDate(today - std::chrono::days{days});
    std::string& text = out.text();

    if (format == Format::kCsv) {
        // One row per user in file order, each complete, the kept with the
        // number each would get.
        text += "position,number,last_date,age,fate,data,new_number\n";
        std::int16_t next = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            Row row = MakeRow(static_cast<std::int32_t>(i + 1), records[i], today, days, page);
            // Overrides the fate MakeRow set with removes, so a day count of 0 marks everyone as
            // kept.
            row.keep = !removes(row.age);
            std::string line = CsvLine(row);
            // Swaps CsvLine's final newline for a comma so new_number follows; removed users leave
            // that cell empty.
            line.back() = ',';
            text += line;
            // ++next advances only on kept rows, which numbers them the same way as `each`.
            if (*row.keep) text += textout::CsvNumber(days == 0 ? row.number : ++next);
            text += '\n';
            out.Done();
        }
        return;
    }
    if (format == Format::kJson) {
        // A null cutoff means the day count was 0.
        text += "{\n  \"today\": \"" + IsoDate(today) + "\",\n  \"days\": " + std::to_string(days) +
                ",\n  \"cutoff\": " + (cutoff ? "\"" + *cutoff + "\"" : std::string("null")) +
                ",\n  \"kept\": " + std::to_string(kept) + ",\n  \"removed\": " + std::to_string(removed) +
                ",\n  \"undated\": " + std::to_string(undated) + ",\n  \"removed_users\": ";
        // At indent 2 the removed list's closing bracket lines up under its key and gets no
        // newline, so the following ",\n" continues the object.
        ListWriter gone(text, Format::kJson, true, 2);
        each(true, [&](const Row& row, std::int16_t) { gone.Add(row); });
        gone.Finish();
        text += ",\n  \"kept_users\": [";
        bool first = true;
        // Kept users carry only position, number and new_number, not full rows.
        each(false, [&](const Row& row, std::int16_t new_number) {
            text += first ? "\n    {\n" : ",\n    {\n";
            first = false;
            text += "      \"position\": " + std::to_string(row.position) + ",\n      \"number\": " +
                    std::to_string(row.number) + ",\n      \"new_number\": " + std::to_string(new_number) +
                    "\n    }";
        });
        // An empty kept list closes as "[]".
        text += first ? "]\n}\n" : "\n  ]\n}\n";
        return;
    }
    text += "today:    " + IsoDate(today) + "\n";
    text += "days:     " + std::to_string(days) + "\n";
    if (cutoff) {
        text += "cutoff:   " + *cutoff + " (users last seen on or before it go)\n";
    } else {
        text += "cutoff:   none (a day count of 0 changes nothing)\n";
    }
    text += "kept:     " + std::to_string(kept) + " (" + std::to_string(undated) +
            " of them because their date cannot be read)\n";
    text += "removed:  " + std::to_string(removed) + "\n";
    text += "\nWould be removed:\n";
    ListWriter gone(text, Format::kText, false);
    each(true, [&](const Row& row, std::int16_t) { gone.Add(row); });
    gone.Finish();
    text += "\nWould be kept, with their new numbers:\n";
    text += Pad("position", 8, true) + " " + Pad("number", 6, true) + " " + "new_number\n";
    each(false, [&](const Row& row, std::int16_t new_number) {
        text += Pad(std::to_string(row.position), 8, true) + " " + Pad(std::to_string(row.number), 6, true) + " " +
                Pad(std::to_string(new_number), 10, true) + "\n";
    });
}

// The names follow BandOf's indexes: the age bands in order, then future, then unreadable.
const char* const kBandNames[kBandCount] = {"0-6",    "7-13",    "14-29",   "30-59",        "60-89",  "90-179",
                                            "180-364", "365-729", "730 and over", "future", "unreadable"};

// The band is the index of the first survey day count the age is below; an age at or beyond all of
// them lands one past the last.
int BandOf(std::optional<std::int16_t> age) {
    if (!age) return kUnreadableBand;
    if (*age < 0) return kFutureBand;
    int band = 0;
    for (int days : kSurveyDays) {
        if (*age < days) return band;
        ++band;
    }
    return band;
}

// Only dates that read as calendar days count, and newest starts at today so it is never earlier.
// Doubt is reported only when more than half the dated users are in the future: 3 of 5 gives a
// doubt, 2 of 4 does not, and none dated gives nothing.
std::optional<ClockDoubt> DoubtTheClock(const std::vector<RecordArea>& records, std::chrono::sys_days today) {
    ClockDoubt doubt;
    doubt.today = today;
    doubt.newest = today;
    for (const RecordArea& record : records) {
        std::optional<std::chrono::sys_days> day =
            datelib::CalendarDay(datelib::ReadDate(userfiles::LastDateText(record)));
        if (!day) continue;
        ++doubt.dated;
        if (*day > today) ++doubt.future;
        doubt.newest = std::max(doubt.newest, *day);
    }
    if (doubt.future * 2 <= doubt.dated) return std::nullopt;
    return doubt;
}

std::string ClockWarning(const ClockDoubt& doubt) {
    return "the clock looks wrong: today is " + IsoDate(doubt.today) + ", yet " + std::to_string(doubt.future) +
           " of " + std::to_string(doubt.dated) + " dated users are dated after it, the newest on " +
           IsoDate(doubt.newest) + "; set the clock right (a purge keeps users dated after today)";
}

// Each age is worked out once, then reused for every survey day count's kept and removed tally.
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
        j["today"] = IsoDate(ages.today);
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
            out += "band," + textout::CsvCell(kBandNames[b]) + "," + std::to_string(ages.bands[b]) + ",,\n";
        }
        for (const Ages::Line& line : ages.table) {
            out += "days," + std::to_string(line.days) + ",," + std::to_string(line.kept) + "," +
                   std::to_string(line.removed) + "\n";
        }
        return out;
    }
    // Bars scale so the largest band gets 50 '#', rounding up so any nonzero band shows at least
    // one: with most 200, a count of 3 gives (150+199)/200 = 1. An empty bar's trailing blank is
    // then trimmed.
    long most = *std::max_element(std::begin(ages.bands), std::end(ages.bands));
    std::string out = "today: " + IsoDate(ages.today) + "\n\n" + Pad("age in days", 12, false) + " " + Pad("users", 6, true) + "\n";
    for (int b = 0; b < kBandCount; ++b) {
        long count = ages.bands[b];
        long width = most == 0 ? 0 : (count * 50 + most - 1) / most;
        out += Pad(kBandNames[b], 12, false) + " " + Pad(std::to_string(count), 6, true) + " " +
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

std::vector<long> KeptByDays(const std::vector<RecordArea>& records, std::chrono::sys_days today, int last) {
    // A record stays while its age is below the day count: counted by age,
    // each day count keeps those younger than it, and every one whose age
    // cannot be known.
    std::vector<long> at_age(static_cast<std::size_t>(std::max(last, 0)), 0);
    long always = 0;
    for (const RecordArea& record : records) {
        const std::optional<std::int16_t> age = maintenance::AgeInDays(userfiles::LastDateText(record), today);
        // Unreadable and future ages stay under every day count.
        if (!age || *age < 0) {
            ++always;
        } else if (*age < last) {
            ++at_age[static_cast<std::size_t>(*age)];
        }
    }
    std::vector<long> kept(at_age.size());
    long younger = always;
    // A running sum: ages 0, 0 and 2, one undated user and last 3 give at_age {2,0,1} and kept
    // {3,3,4}.
    for (std::size_t d = 1; d <= kept.size(); ++d) {
        younger += at_age[d - 1];
        kept[d - 1] = younger;
    }
    return kept;
}

// The products are taken in 64 bits. With 10 percent, 11 of 100 removed stops the purge and 10
// does not; a total of 0 stops it only if something is removed.
bool GuardStops(long removed, long total, int percent) {
    return static_cast<long long>(removed) * 100 > static_cast<long long>(percent) * total;
}

}  // namespace users

namespace users {

std::string FormatSummary(const std::vector<SummaryField>& fields, Format format) {
    auto text_of = [](const SummaryField& field) {
        // A number wins over text, and a field with neither shows as "none".
        if (field.number) return std::to_string(*field.number);
        return field.text.value_or("none");
    };
    if (format == Format::kJson) {
        Json j = Json::object();
        for (const SummaryField& field : fields) {
            // A field with neither a number nor text becomes null; dump(-1) puts the whole object
            // on one line.
            j[field.key] = field.number ? Json(*field.number) : field.text ? Json(*field.text) : Json(nullptr);
        }
        return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    std::string out;
    if (format == Format::kCsv) {
        // One header row of keys and one row of values, in field order.
        std::string header;
        for (const SummaryField& field : fields) {
            if (!header.empty()) header += ',';
            header += field.key;
            if (!out.empty()) out += ',';
            out += textout::CsvCell(text_of(field));
        }
        return header + "\n" + out + "\n";
    }
    // The time first, bare, as a log line starts; then key=value pairs.
    for (const SummaryField& field : fields) {
        // The first field's value goes in bare, with no key; every later field is written as
        // key=value through LogfmtValue.
        if (out.empty()) {
            out = text_of(field);
        } else {
            out += ' ';
            out += field.key;
            out += '=';
            out += LogfmtValue(text_of(field));
        }
    }
    return out + "\n";
}

}  // namespace users
