// Web delivery of a report: the web address, the HTTP/HTTPS form upload and
// the FTP upload.  Built on libcurl; error codes and texts follow the
// historical numbering (12002 time-out, 12029 cannot connect, 12045 unknown
// certificate authority ...) that programs and logs already know.
//
// HTTPS always verifies the server's certificate chain and host name
// against the system's trust store; `caFile` adds one private authority.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace crashlog {

struct TWebAddress {
    std::string scheme, login, password, host, path;
    int port = 0;  // 0: none given
};
// scheme://login:password@host:port/path; the text is trimmed and gets a
// trailing "/" first.
TWebAddress ParseWebAddress(std::string_view text);

struct TProxyRecord {
    std::string server;
    int port = 8080;
    std::string login, password;
};

// The fixed text of an error code; empty for a code without one.
std::string WebErrorText(int code);

struct TWebUpload {
    std::string host;
    int port = 0;      // 0: 80 for HTTP, 443 for HTTPS, 21 for FTP
    std::string path;  // HTTP: the page; FTP: the remote folder
    std::string login, password;
    bool https = false;
    TProxyRecord proxy;                     // server empty: none
    std::string caFile;                     // an extra trusted authority (PEM); empty: none
    std::vector<std::string> customFields;  // "name=value" lines
    std::vector<std::string> displayNames;
    std::vector<std::string> paths;
    int timeoutMs = 30000;
    // 0 (starting, value = total bytes), 1 (connected), 2 (value = bytes sent).
    std::function<void(int status, long long value)> progress;
};

struct TWebResult {
    // 0 success; an error code of the table above; or the HTTP status when
    // the server answered with another one (2147483647 when unreadable).
    int code = 0;
    std::string errorText;
};

// The multipart body and its boundary, as the upload sends them.
std::string BuildUploadBody(const TWebUpload& upload, const std::string& boundary);
std::string MakeBoundary();

TWebResult HttpUpload(const TWebUpload& upload);
TWebResult FtpUpload(const TWebUpload& upload);
// "HTTP error code: 404 (Not Found)".
std::string WebFailureText(const std::string& route, const TWebResult& result);

}  // namespace crashlog
