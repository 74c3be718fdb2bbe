#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "maintenance/maintenance.hpp"

namespace maintenance {
namespace {

namespace error = failure::error;

// More significant digits than a double can tell apart are not kept.
constexpr int kSignificantDigits = 18;
// A written exponent saturates here: far beyond any that gives a finite,
// non-zero double, yet far from the range of a long even with the scale that
// the longest tail's digits add, so that the two can be added without loss
// and only the final magnitude decides.
constexpr long kExponentCap = 1'000'000'000'000'000L;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    return value < base ? value : -1;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    double Read() {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n') ++at_;
        if (Peek() == '&') return Radix();
        return Decimal();
    }

private:
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool AtEnd() const { return at_ >= text_.size(); }

    // Blanks may stand between the characters of a decimal number.
    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
    }

    bool TakeSign() {
        if (Peek() == '+' || Peek() == '-') return text_[at_++] == '-';
        return false;
    }

    double Decimal() {
        bool negative = TakeSign();
        std::string digits;
        long scale = 0;  // power of ten that the kept digits are multiplied by
        bool any_digit = false;
        bool point = false;
        for (;;) {
            SkipBlanks();
            char c = Peek();
            if (IsDigit(c)) {
                any_digit = true;
                if (digits.empty() && c == '0') {
                    if (point) --scale;
                } else if (static_cast<int>(digits.size()) < kSignificantDigits) {
                    digits += c;
                    if (point) --scale;
                } else if (!point) {
                    ++scale;
                }
                ++at_;
            } else if (c == '.' && !point) {
                point = true;
                ++at_;
            } else {
                break;
            }
        }
        bool exponent = false;
        char letter = Peek();
        if (letter == 'E' || letter == 'D' || letter == 'e' || letter == 'd') {
            exponent = true;
            ++at_;
            SkipBlanks();
            bool exponent_negative = TakeSign();
            long value = 0;
            for (;;) {
                SkipBlanks();
                if (!IsDigit(Peek())) break;
                value = std::min(kExponentCap, value * 10 + (text_[at_++] - '0'));
            }
            scale += exponent_negative ? -value : value;
        }
        double result = 0.0;
        if (!digits.empty()) {
            std::string literal = digits + "e" + std::to_string(scale);
            result = std::strtod(literal.c_str(), nullptr);
            if (std::isinf(result)) failure::Raise(error::kOverflow);
        }
        if (negative) result = -result;
        if (result == 0.0) result = 0.0;  // no negative zero
        TypeMark(result, any_digit && !point && !exponent);
        return result;
    }

    // &H hexadecimal, &O or a bare & octal; up to 32 bits of digits.
    double Radix() {
        ++at_;
        int base = 8;
        if (Peek() == 'H' || Peek() == 'h') {
            base = 16;
            ++at_;
        } else if (Peek() == 'O' || Peek() == 'o') {
            ++at_;
        }
        bool negative = TakeSign();
        std::uint64_t value = 0;
        bool any_digit = false;
        for (int digit; !AtEnd() && (digit = DigitValue(Peek(), base)) >= 0; ++at_) {
            std::uint64_t next = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            if (next > 0xFFFFFFFFu) break;  // the reading ends at the digit that overflows
            value = next;
            any_digit = true;
        }
        // Four hex digits are a 16-bit value, eight a 32-bit one, both two's
        // complement: &HFFFF and &HFFFFFFFF are -1, &H10000 is 65536.
        double result = value <= 0xFFFF ? static_cast<std::int16_t>(value)
                                        : static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        if (negative) result = -result;
        if (result == 0.0) result = 0.0;
        TypeMark(result, any_digit);
        return result;
    }

    // A type mark directly behind the number: # and ! always fit; % wants a
    // plain integer of 16 bits, & one of 32 bits.
    void TypeMark(double value, bool plain_integer) {
        SkipBlanks();
        char mark = Peek();
        if (mark == '#' || mark == '!') {
            ++at_;
        } else if (mark == '%') {
            if (!plain_integer || value < -32768.0 || value > 32767.0) failure::Raise(error::kTypeMismatch);
            ++at_;
        } else if (mark == '&') {
            if (!plain_integer || value < -2147483648.0 || value > 2147483647.0) {
                failure::Raise(error::kTypeMismatch);
            }
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string NormalizeTail(std::string_view tail) {
    std::size_t first = tail.find_first_not_of(' ');
    std::string out(first == std::string_view::npos ? std::string_view{} : tail.substr(first));
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

double LeadingNumber(std::string_view text) { return Reader(text).Read(); }

std::int16_t ToInt16(double value) {
    // nearbyint honours the rounding mode, which is to nearest, ties to even.
    double rounded = std::nearbyint(value);
    if (!(rounded >= -32768.0 && rounded <= 32767.0)) failure::Raise(error::kOverflow);
    return static_cast<std::int16_t>(rounded);
}

}  // namespace maintenance
