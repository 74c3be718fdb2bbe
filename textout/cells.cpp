#include <cstdio>

#include "textout/textout.hpp"

namespace textout {

std::string CsvCell(std::string_view text) {
    std::string cell;
    // A spreadsheet reads these as the start of a formula; a leading
    // apostrophe makes the cell text to it (and is shown as part of it by
    // any other reader, which can see where it came from).
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell.push_back('\'');
    cell += text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvNumber(long long value) { return std::to_string(value); }

void AppendJsonString(std::string& out, std::string_view text) {
    const std::string valid = ValidUtf8(text);
    out += '"';
    for (char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string ShellWord(std::string_view word) {
    if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/:\\") ==
                             std::string_view::npos) {
        return std::string(word);
    }
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string HtmlText(std::string_view text) {
    std::string out;
    for (char c : ValidUtf8(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // A control character has no place in a page.
                out += static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' ? '.' : c;
        }
    }
    return out;
}

}  // namespace textout
