#pragma once
// An HTTP reply whose status is not a success, raised by callers that treat such a reply as a failure
// (the HTTP client itself answers it as a response). Callers that care catch it and read the status.

#include <stdexcept>
#include <string>

#include "utils/text.h"

namespace tovalin::net {

class HttpStatusError : public std::runtime_error {
public:
    // The address is kept without any "user:password@" part: this error's text reaches logs.
    HttpStatusError(int status, std::string url, std::string body)
        : HttpStatusError(status, utils::without_url_credentials(url), std::move(body), 0) {}

    int status() const { return status_; }
    const std::string& url() const { return url_; }
    const std::string& body() const { return body_; }

private:
    HttpStatusError(int status, std::string shown_url, std::string body, int)
        : std::runtime_error("HTTP status " + std::to_string(status) + " for url '" + shown_url + "'"),
          status_(status),
          url_(std::move(shown_url)),
          body_(std::move(body)) {}

    int status_;
    std::string url_;
    std::string body_;
};

}  // namespace tovalin::net
