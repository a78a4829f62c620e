#include "ml/runtime/device_lost.hpp"

#include <cctype>
#include <string>

namespace qm::ml {
namespace {

// True for characters that end a word in an error text (ASCII blanks, quotes, brackets, and
// the CJK punctuation our own messages use).
bool is_separator(std::string_view text, std::size_t i, std::size_t& width) {
    width = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' || c == ']' || c == '<' ||
        c == '>' || c == ',' || c == ';' || c == '{' || c == '}')
        return true;
    for (std::string_view p : {"（", "）", "：", "，", "；", "「", "」"}) {
        if (text.substr(i, p.size()) == p) {
            width = p.size();
            return true;
        }
    }
    return false;
}

// A word that names a file: a path, or a name ending in an extension ("image_encoder_dml.onnx").
bool is_file_name(std::string_view word) {
    while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.remove_suffix(1);
    if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
    const auto dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= word.size() || word.size() - dot - 1 > 8) return false;
    for (char ch : word.substr(dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
    return std::isalpha(static_cast<unsigned char>(word[dot + 1]));
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_device_lost_error(std::string_view error) {
    // File names are blanked first: "image_encoder_dml.onnx" or ".../DirectML.dll" say nothing
    // about the device.
    std::string masked;
    masked.reserve(error.size());
    std::size_t i = 0;
    while (i < error.size()) {
        std::size_t width = 1;
        if (is_separator(error, i, width)) {
            masked.push_back(' ');
            i += width;
            continue;
        }
        std::size_t j = i;
        while (j < error.size() && !is_separator(error, j, width)) ++j;
        const std::string_view word = error.substr(i, j - i);
        masked.append(is_file_name(word) ? std::string(word.size(), ' ') : std::string(word));
        i = j;
    }
    const std::string t = ascii_lowered(masked);
    for (std::string_view k : {"887a0005", "887a0006", "887a0007", "device_hung", "device-lost", "device removed", "dxgi",
                               "dml", "directml"}) {
        if (t.find(k) != std::string::npos) return true;
    }
    if (t.find("gpu") != std::string::npos) {
        for (std::string_view k : {"hung", "reset", "lost"})
            if (t.find(k) != std::string::npos) return true;
    }
    return false;
}

ErrorCode ort_error_kind(std::string_view ort_text) {
    return is_device_lost_error(ort_text) ? ErrorCode::device_lost : ErrorCode::io;
}

}  // namespace qm::ml
