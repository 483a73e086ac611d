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

// ---- bug trackers --------------------------------------------------------------
//
// A tracker is driven through its ordinary pages: one connection keeps its
// cookies (the login) from page to page, follows 301-303 and "Refresh"
// redirects, and copies values from the last page's form into the next
// request.

struct THTTPResponse {
    int StatusCode = 0;
    std::string StatusText, Headers, Body, PageName;
    int ErrorCode = 0;  // transport failure in the historical numbering; 0: none
    std::string ErrorText;
};

enum class TRequestMethod { Get, PostUrlEncoded, PostMultipart };

// Letters and digits kept, every other byte "%XX".
std::string UrlEncode(std::string_view text);
// "&amp;" "&quot;" "&lt;" "&gt;" "&nbsp;" "&apos;" and "&#NN;" decoded.
std::string DecodeEntities(std::string_view text);

// Form values of a page; empty optional-like results are "not found".
bool FindInputValue(std::string_view page, std::string_view name, std::string& value);
bool FindTextArea(std::string_view page, std::string_view name, std::string& value);
bool FindSelectedOption(std::string_view page, std::string_view name, std::string& value);
bool FindOptionByText(std::string_view page, std::string_view name, std::string_view text,
                      std::string& value);

class THTTPConnectionBase {
  public:
    THTTPConnectionBase(const TWebAddress& address, const TProxyRecord& proxy, std::string login,
                        std::string password, std::string caFile = {}, int timeoutMs = 30000);
    virtual ~THTTPConnectionBase();
    THTTPConnectionBase(const THTTPConnectionBase&) = delete;
    THTTPConnectionBase& operator=(const THTTPConnectionBase&) = delete;

    virtual bool Connect();
    virtual void Disconnect();
    // 0 connecting ... 9 disconnected; `value` the percentage for 6.
    virtual void Status(int code, int value) {
        if (OnStatus) OnStatus(code, value);
    }
    std::function<void(int code, int value)> OnStatus;

    // The page relative to the base path; clears fields and files.
    void SetPage(std::string page, TRequestMethod method);
    // Replaces a field of the same name.
    void AddField(const std::string& name, const std::string& value);
    void AddFile(const std::string& name, const std::string& path);
    // Copies from the last page; false (nothing added) when not found.
    bool CopyInput(const std::string& name);
    bool CopyText(const std::string& name);
    bool CopySelected(const std::string& name);
    bool CopyOptionByText(const std::string& name, const std::string& text);
    // The value the next request will send; empty when none.
    std::string Field(const std::string& name) const;
    void SetField(const std::string& name, const std::string& value) { AddField(name, value); }
    // Runs the request and its redirects; false on a transport failure.
    bool Run();
    bool PageIs(std::string_view page) const { return response_.PageName == page; }
    bool Holds(std::string_view text) const;
    const THTTPResponse& Response() const { return response_; }
    const std::string& BasePath() const { return basePath_; }
    const std::string& Host() const { return host_; }
    int Port() const { return port_; }
    bool Https() const { return https_; }

  private:
    bool Exchange(const std::string& url, TRequestMethod method, std::string& finalUrl);
    std::string host_, basePath_, login_, password_, caFile_;
    int port_;
    bool https_;
    TProxyRecord proxy_;
    int timeoutMs_;
    void* curl_ = nullptr;
    std::string page_;
    TRequestMethod method_ = TRequestMethod::Get;
    std::vector<std::pair<std::string, std::string>> fields_, files_;
    THTTPResponse response_;
};

struct TTrackerRequest {
    std::string version, bugType, bugText, bugId;
    std::string address;  // the tracker's web address
    TProxyRecord proxy;   // server empty: none
    std::string login, password, project, category, assignee;
    std::string archive;  // the attached file; empty: none
    // "name=value" lines; the last four are the fixed extras.
    std::vector<std::string> customFields;
    std::string reproduceText;
    std::string caFile;
    int timeoutMs = 30000;
    // The connection's status codes (0 connecting ... 9 disconnected).
    std::function<void(int code, int value)> status;
};
enum TTrackerResult : int {
    trSuccess = 0,
    trClosed = 1,
    trUnknown = 2,
    trLogin = 3,
    trSelection = 4,
    trSearch = 5,
    trInsert = 6,
    trModify = 7,
};
// "[v1.2 - 7]: ..." with the counter one higher; unchanged at 9999 or when
// the title carries no counter of this version.
std::string IncreaseCounter(const std::string& title, const std::string& version);
// WebMode 4 (Bugzilla), 5 (FogBugz) or 6 (Mantis); another mode gives trUnknown.
int SubmitToTracker(int webMode, const TTrackerRequest& request, THTTPResponse& response);
// WebMode 6.  `connection` may be given (tests, progress); else one is made.
int SubmitToMantis(const TTrackerRequest& request, THTTPResponse& response,
                   THTTPConnectionBase* connection = nullptr);
// "Invalid login request.\r\n\r\nError Code: 0\r\nError Message: \"\"".
std::string TrackerFailureText(int result, const THTTPResponse& response);

}  // namespace crashlog
