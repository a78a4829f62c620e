#include "app/server/http_answers.hpp"

#include <memory>

namespace qm::app {

// The body goes out as its writer made it: a record's key order and float text are its form. It
// goes out uncompressed, through a sized provider (the library compresses only a body it holds):
// on the loopback there is no network to spare, and the library's Brotli, at its highest quality,
// took 0.75 s over the 580 kB of a million-photo library's memories (the query itself 0.1 s).
void json_answer(httplib::Response& res, int status, const json::Text& body) {
    res.status = status;
    if (body.str().empty()) {
        res.set_content("", "application/json");  // nothing to compress
        return;
    }
    auto text = std::make_shared<const std::string>(body.str());
    res.set_content_provider(text->size(), "application/json",
                             [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(text->data() + offset, length);
                             });
}

void json_answer(httplib::Response& res, int status, std::string_view error) {
    // The codec's writer: never throws, whatever the text holds.
    json_answer(res, status, json::Text(nlohmann::json(std::string(error))));
}

// A command's error: its text as the body, and its kind in a header, so that the page can tell
// apart what it must answer differently (no file manager to show a file in) without reading
// the text.
void error_answer(httplib::Response& res, const Error& error) {
    res.set_header("X-Error-Kind", std::string(error_code_name(error.code)));
    json_answer(res, 422, error.message);
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return {};
}

}  // namespace qm::app
