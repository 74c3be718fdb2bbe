// The day count of morvane-maint: the command line, joined and cut as the
// platform gives it, read as a number and made a 16-bit count, against a
// plain model of the documented rules. The model works on the text as a
// person would: it picks out the sign, the digits, the point and the
// exponent, writes the number out in full and lets strtod round it, and
// rounds to the count by comparing with the halfway point.
//
// Input: the arguments, separated by NUL bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"

namespace {

constexpr int kOverflow = 6;
constexpr int kTypeMismatch = 13;

// What reading gives: a value, or an error number. `mark_free` is set where
// the rules leave a type mark's effect open: the value, or 13.
struct Outcome {
    double value = 0.0;
    int error = 0;
    bool mark_free = false;
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The tail as the reader gets it: the arguments joined with single blanks,
// up to the first carriage return, leading blanks gone, letters upper case.
std::string Tail(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    joined = joined.substr(0, joined.find('\r'));
    std::size_t start = 0;
    while (start < joined.size() && joined[start] == ' ') ++start;
    std::string tail;
    for (char c : joined.substr(start)) tail += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return tail;
}

Outcome ReadRadix(const std::string& t, std::size_t i) {
    ++i;  // the ampersand
    unsigned base = 8;
    if (i < t.size() && t[i] == 'H') {
        base = 16;
        ++i;
    } else if (i < t.size() && t[i] == 'O') {
        ++i;
    }
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::uint64_t value = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        unsigned d = 99;
        if (Digit(c)) d = static_cast<unsigned>(c - '0');
        if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        if (d >= base || value * base + d > 0xFFFFFFFFull) break;
        value = value * base + d;
    }
    double v = value < 0x10000 ? (value >= 0x8000 ? static_cast<double>(value) - 65536.0 : static_cast<double>(value))
                               : (value >= 0x80000000ull ? static_cast<double>(value) - 4294967296.0
                                                         : static_cast<double>(value));
    if (negative) v = -v;
    Outcome out;
    out.value = v == 0.0 ? 0.0 : v;
    while (i < t.size() && Blank(t[i])) ++i;
    out.mark_free = i < t.size() && (t[i] == '%' || t[i] == '&');
    return out;
}

Outcome Read(const std::string& t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) ++i;
    if (i < t.size() && t[i] == '&') return ReadRadix(t, i);

    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::string whole, fraction;  // every digit, either side of the point
    bool point = false;
    for (; i < t.size(); ++i) {
        if (Blank(t[i])) continue;
        if (Digit(t[i])) {
            (point ? fraction : whole) += t[i];
        } else if (t[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    bool exponent = false;
    bool exponent_negative = false;
    std::string exponent_digits;
    if (i < t.size() && (t[i] == 'E' || t[i] == 'D' || t[i] == 'e' || t[i] == 'd')) {
        exponent = true;
        ++i;
        while (i < t.size() && Blank(t[i])) ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponent_negative = t[i++] == '-';
        for (; i < t.size() && (Blank(t[i]) || Digit(t[i])); ++i) {
            if (Digit(t[i])) exponent_digits += t[i];
        }
    }
    while (i < t.size() && Blank(t[i])) ++i;
    const char mark = i < t.size() ? t[i] : '\0';

    // Only the first 18 significant digits count: later ones before the
    // point stand as zeros, later ones after it are dropped.
    int significant = 0;
    auto keep = [&significant](std::string& digits, bool after_point) {
        std::string kept;
        for (char c : digits) {
            if (significant == 0 && c == '0') {
                kept += c;
            } else if (significant < 18) {
                ++significant;
                kept += c;
            } else if (!after_point) {
                kept += '0';
            }
        }
        digits = kept;
    };
    keep(whole, false);
    keep(fraction, true);
    std::string number = (whole.empty() ? "0" : whole) + "." + fraction + "e" + (exponent_negative ? "-" : "+") +
                         (exponent_digits.empty() ? "0" : exponent_digits);
    Outcome out;
    double v = std::strtod(number.c_str(), nullptr);
    if (std::isinf(v)) {
        out.error = kOverflow;
        return out;
    }
    if (negative) v = -v;
    out.value = v == 0.0 ? 0.0 : v;

    const bool any_digit = !whole.empty() || !fraction.empty();
    const bool plain = any_digit && !point && !exponent;
    if (mark == '%' && !(plain && v >= -32768.0 && v <= 32767.0)) out.error = kTypeMismatch;
    if (mark == '&' && !(plain && v >= -2147483648.0 && v <= 2147483647.0)) out.error = kTypeMismatch;
    return out;
}

// To the nearest whole number, a half to the even one; 6 outside 16 bits.
Outcome Count(double v) {
    double below = std::floor(v);
    double part = v - below;
    double r = part > 0.5 ? below + 1 : part < 0.5 ? below : (std::fmod(below, 2.0) == 0.0 ? below : below + 1);
    Outcome out;
    if (r < -32768.0 || r > 32767.0) out.error = kOverflow;
    out.value = r;
    return out;
}

[[noreturn]] void Mismatch(const std::string& tail, const char* what, double got, double want) {
    std::fprintf(stderr, "tail \"%s\": %s: program %.17g, model %.17g\n", tail.c_str(), what, got, want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"morvane-maint"};
    std::string arg;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    args.push_back(arg);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());

    const std::string raw = platform::CommandTail(static_cast<int>(argv.size()), argv.data());
    const std::string tail = maintenance::NormalizeTail(raw);
    const std::string model_tail = Tail(std::vector<std::string>(args.begin() + 1, args.end()));
    if (tail != model_tail) {
        std::fprintf(stderr, "tail \"%s\", model \"%s\"\n", tail.c_str(), model_tail.c_str());
        std::abort();
    }

    Outcome model = Read(tail);
    int error = 0;
    double value = 0;
    try {
        value = maintenance::LeadingNumber(tail);
    } catch (const failure::NumberedError& e) {
        error = e.number();
    }
    if (model.mark_free && error == kTypeMismatch) return 0;  // either is right
    if (error != model.error) Mismatch(tail, "reading's error", error, model.error);
    if (error != 0) return 0;
    if (std::signbit(value) != std::signbit(model.value) || !(value == model.value)) {
        Mismatch(tail, "value", value, model.value);
    }

    Outcome count = Count(value);
    int count_error = 0;
    std::int16_t days = 0;
    try {
        days = maintenance::ToInt16(value);
    } catch (const failure::NumberedError& e) {
        count_error = e.number();
    }
    if (count_error != count.error) Mismatch(tail, "count's error", count_error, count.error);
    if (count_error == 0 && days != count.value) Mismatch(tail, "count", days, count.value);
    return 0;
}
