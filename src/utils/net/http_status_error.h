#pragma once
// An HTTP reply whose status is not a success, raised by callers that treat such a reply as a failure
// (the HTTP client itself answers it as a response). Callers that care catch it and read the status.

#include <stdexcept>
#include <string>

namespace tovalin::net {

class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, std::string url, std::string body)
        : std::runtime_error("HTTP status " + std::to_string(status) + " for url '" + url + "'"),
          status_(status),
          url_(std::move(url)),
          body_(std::move(body)) {}

    int status() const { return status_; }
    const std::string& url() const { return url_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string url_;
    std::string body_;
};

}  // namespace tovalin::net
