/*
 * Turns the JSON arguments of a console call into one line of text. ConsoleText parses each
 * argument on its own and hands the tree to AppendValue, which calls itself for nested lists and
 * objects and leaves numbers to AppendNumber. They all append to the same output string.
 */
#include "console_text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tolm {

namespace {

// The scientific form is made first to learn the decimal exponent. 1500000 gives "1.5e+06", whose
// exponent 6 keeps that form; 1500 gives "1.5e+03", so it is written again as "1500".
void AppendNumber(std::string& out, double value) {
    char scientific[64];
    const auto written =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const std::string_view digits(scientific, static_cast<std::size_t>(written.ptr - scientific));
    const std::size_t e = digits.find('e');
    const int exponent = std::atoi(std::string(digits.substr(e + 1)).c_str());
    if (exponent < -4 || exponent >= 6) {
        out += digits;
        return;
    }
    char fixed[400];
    const auto fixedWritten = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
    out.append(fixed, fixedWritten.ptr);
}

void AppendValue(std::string& out, const rapidjson::Value& value) {
    if (value.IsNull())
        out += "<nil>";
    else if (value.IsBool())
        out += value.GetBool() ? "true" : "false";
    else if (value.IsNumber())
        AppendNumber(out, value.GetDouble());
    else if (value.IsString())
        out.append(value.GetString(), value.GetStringLength());
    else if (value.IsArray()) {
        out += '[';
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            if (i != 0) out += ' ';
            AppendValue(out, value[i]);
        }
        out += ']';
    } else {
        // Views and pointers into the parsed document are sorted, so the document itself stays
        // untouched. The stable sort keeps duplicate keys in their incoming order.
        std::vector<std::pair<std::string_view, const rapidjson::Value*>> members;
        for (const auto& member : value.GetObject())
            members.emplace_back(std::string_view(member.name.GetString(), member.name.GetStringLength()),
                                 &member.value);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "map[";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0) out += ' ';
            out += members[i].first;
            out += ':';
            AppendValue(out, *members[i].second);
        }
        out += ']';
    }
}

}  // namespace

std::string ConsoleText(const std::vector<webview::Json>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ' ';
        rapidjson::Document document;
        // The iterative flag keeps the parser from using the call stack for nested input. Text
        // that does not parse is shown raw instead of being dropped.
        document.Parse<rapidjson::kParseIterativeFlag>(values[i].text.data(), values[i].text.size());
        if (document.HasParseError())
            out += values[i].text;
        else
            AppendValue(out, document);
    }
    out += ']';
    return out;
}

}  // namespace tolm
