// http_answers: how the loopback server answers: a JSON body sent as its writer made it, an error
// text, a command's error with its kind; and the token cookie read from a request.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "platform/error.hpp"
#include "records/json_text.hpp"

namespace qm::app {

// `body` with `status`, uncompressed and byte for byte.
void json_answer(httplib::Response& res, int status, const json::Text& body);
// An error text as a JSON string.
void json_answer(httplib::Response& res, int status, std::string_view error);
// A command's error: 422 with its text, its kind in X-Error-Kind.
void error_answer(httplib::Response& res, const Error& error);

// The value of cookie `name`, empty when the request has none.
std::string cookie_value(const httplib::Request& req, std::string_view name);

}  // namespace qm::app
