/*
 * Turns text into rows of vocabulary ids for the text encoder. load_vocab reads the vocabulary
 * file into a map and hands it to a Tokenizer; encode_text lower-cases the text with ICU, splits
 * it into letter runs and single ideographs and looks each one up; encode_batch lays such rows end
 * to end.
 */
#include "ml/engine/tokenizer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/log/logger.hpp"
#include "core/unicode_text.hpp"
#include "records/json_writer.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::tokenizer";

bool is_kept_ideograph(UChar32 c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Vocabulary keys are UTF-8 while the text is walked as UTF-16, so an ideograph is converted back
// before its lookup.
std::string utf8_of(UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
    return error ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string system_error_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every way out of load_vocab; copying is deleted because two owners
// would close it twice.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

}  // namespace

std::vector<std::uint32_t> Tokenizer::encode_text(std::string_view text, std::size_t length) const {
    // Full case mapping (root locale, so the result never depends on the user's locale);
    // invalid UTF-8 becomes U+FFFD, which is dropped like any other non-kept character.
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(
                                                                          text.size(), INT32_MAX / 4))));
    lowered.toLower(icu::Locale::getRoot());

    std::vector<std::uint32_t> ids;
    ids.reserve(length + 2);
    ids.push_back(kStartTokenId);

    auto id_of = [&](const std::string& token) -> std::uint32_t {
        auto it = vocab_.find(token);
        return it == vocab_.end() ? kUnknownTokenId : it->second;
    };
    // A run found whole gives one id, otherwise one id per letter. Runs hold ASCII only, so each
    // char is a complete character. The run is cleared for the next word.
    auto emit_run = [&](std::string& run) {
        if (run.empty()) return;
        if (auto it = vocab_.find(run); it != vocab_.end()) {
            ids.push_back(it->second);
        } else {
            for (char ch : run) ids.push_back(id_of(std::string(1, ch)));
        }
        run.clear();
    };

    std::string run;
    // Stops reading once more than length ids are collected, so a very long text is not looked up
    // to its end.
    for (int32_t i = 0; i < lowered.length() && ids.size() <= length;) {
        UChar32 c = lowered.char32At(i);
        // Characters beyond U+FFFF take two UTF-16 units; stepping by one would land inside the
        // pair.
        i += U16_LENGTH(c);
        if (is_ascii_letter(c)) {
            run.push_back(static_cast<char>(c));
            continue;
        }
        // Anything but a letter ends the run, even if it yields no id itself: "a1b" gives the
        // words "a" and "b".
        emit_run(run);
        if (is_kept_ideograph(c)) ids.push_back(id_of(utf8_of(c)));
    }
    emit_run(run);
    ids.push_back(kEndTokenId);
    // Pads or cuts to exactly length. With length 8, "cat 猫" becomes 101, cat, 猫, 102 and four
    // zeros if both words are known; without "cat" its three letters take three places and two
    // zeros remain.
    ids.resize(length, kPadTokenId);
    return ids;
}

std::vector<std::int64_t> Tokenizer::encode_batch(std::span<const std::string> texts) const {
    std::vector<std::int64_t> out;
    out.reserve(texts.size() * kTextSequenceLength);
    for (const auto& text : texts) {
        for (std::uint32_t id : encode_text(text, kTextSequenceLength)) out.push_back(id);
    }
    return out;
}

Result<Tokenizer> load_vocab(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open vocab file {}: {}", path.string(), system_error_text(errno));
    FdCloser closer(fd);

    Tokenizer::Vocab vocab;
    std::uint32_t line_no = 0;
    std::string line;
    auto store_line = [&]() -> Result<void> {
        // Checked on whole lines, since a read may end in the middle of a character.
        if (!json::is_valid_utf8(line)) return fail("Failed to read vocab line: stream did not contain valid UTF-8");
        std::string_view token = core::trim_unicode_whitespace(line);
        if (!token.empty()) vocab.insert_or_assign(std::string(token), line_no);
        // Blank lines count too, as ids are line positions: "a", an empty line and "b" give a = 0
        // and b = 2.
        ++line_no;
        line.clear();
        return {};
    };

    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Failed to read vocab line: {}", system_error_text(errno));
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (auto r = store_line(); !r) return std::unexpected(r.error());
            } else {
                line.push_back(buf[i]);
            }
        }
    }
    // The last line may lack a newline; a file that ends with one adds no extra line.
    if (!line.empty()) {
        if (auto r = store_line(); !r) return std::unexpected(r.error());
    }
    log::info(kLog, "[Tokenizer] Loaded {} tokens from {}", vocab.size(), path.string());
    return Tokenizer(std::move(vocab));
}

}  // namespace qm::ml
