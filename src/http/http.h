#pragma once

// The local HTTP API: a loopback server that speaks the Umi-OCR HTTP interface,
// so that other programs on this machine can recognise an image at once, or
// upload a document, follow its progress, download its text and clear it.
//
// Every JSON answer goes out with status 200, compact, with the keys of every
// object in ascending byte order; failures are `{"code": 902, "data": message}`.
// Only the server's own refusals of malformed requests and the file download
// use other status codes.
//
// Threads: the server accepts on one thread and serves each connection as its
// own task on the shared task pool, which grows while tasks wait on the engine,
// so a request queued behind a long recognition never holds up the others.
// Open connections are capped, and a request's head and body must arrive
// within deadlines (http_connections.h), so that slow or idle clients cannot
// use up the process's descriptors and threads. The server reads and writes
// HTTP/1.1 itself (http_wire.h): no ranges, no compression, raw bodies.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "jobs/job_record.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpa {

class ConnectionServer;
class JobReferences;
class JobStore;
class Sidecar;

// What the handlers work on; the application builds it at start.
struct ApiState {
    // The profile whose jobs the API serves and creates.
    std::string owner;
    fs::path uploads_dir;
    std::shared_ptr<JobStore> jobs;
    // Clearing a job takes it out of the books that list it, as deleting it in the window does.
    std::shared_ptr<JobReferences> books;
    std::shared_ptr<Sidecar> engine;
};

// ---- Server ---------------------------------------------------------------

// The largest request body accepted, multipart uploads included.
inline constexpr size_t api_body_limit = 2'097'152;

// How many connections the server keeps open and how long a request may take
// to arrive. Local programs send a request at once and hold few connections;
// slow or idle clients must not use up the process's descriptors and threads.
struct ConnectionLimits {
    // Open connections at most. At the cap, a new connection closes the one
    // that has waited longest for a request head; when every connection is in
    // a request, the new one is answered 503 and closed.
    size_t connections { 128 };
    // From the first byte of a request to the end of its head (request line and headers).
    std::chrono::milliseconds head_deadline { std::chrono::seconds(10) };
    // From the end of the head to the end of the body.
    std::chrono::milliseconds body_deadline { std::chrono::seconds(60) };
    // The most bytes a head may take.
    size_t head_bytes { 64 * 1024 };
};

// A server bound to 127.0.0.1 that serves once `serve` is called. The listening
// socket is close-on-exec, so a restart by re-exec frees the port.
class HttpApi {
public:
    // Binds 127.0.0.1:`port` (0 lets the system choose). The error is the system's text.
    static Result<std::unique_ptr<HttpApi>> bind(
        std::shared_ptr<const ApiState> state, uint16_t port, ConnectionLimits limits = {});
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // The port actually bound.
    uint16_t port() const { return m_port; }
    // Accepts and serves connections until `stop`, or until accepting fails
    // for good (the listener is closed then); answers at once after a stop.
    void serve();
    // Ends `serve` (tests; the application never stops its server).
    void stop();
    // Connections open now (tests).
    size_t open_connections() const;

private:
    HttpApi(std::unique_ptr<ConnectionServer> server, std::shared_ptr<const ApiState> state);

    std::unique_ptr<ConnectionServer> m_server;
    std::shared_ptr<const ApiState> m_state;
    uint16_t m_port { 0 };
};

// Binds, logs INFO "Umi 兼容 HTTP API 已启动" with the port it was given, and
// serves for ever (listening again should the accept loop fail); answers only
// with an error of binding.
Result<void> start_http_api(std::shared_ptr<const ApiState> state, uint16_t port);
// The server's task: `start_http_api`, and on its error WARN "HTTP API 未启动"
// with `error` and `port`. Never retries a failed bind.
void run_http_api(std::shared_ptr<const ApiState> state, uint16_t port);
// What set-up calls: binds and logs as `run_http_api` does, then serves on a
// detached thread of its own; answers once the port is bound or refused.
void spawn_http_api(std::shared_ptr<const ApiState> state, uint16_t port);

// ---- Answers and routing --------------------------------------------------

// One HTTP answer as the handlers build it.
struct HttpAnswer {
    int status { 200 };
    std::string content_type; // none for an empty body
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Compact JSON (keys sorted, floats with a fraction part), status 200.
HttpAnswer json_answer(const Json& value);
// {"code": 100, "data": data}
Json umi_success(Json data);
// {"code": 902, "data": message}
Json umi_failure(std::string_view message);
// A plain-text refusal of the server itself.
HttpAnswer plain_answer(int status, std::string_view text);

enum class ApiRoute { Ocr, OcrOptions, DocUpload, DocResult, DocDownload, DownloadFile, DocClear, DocOptions };

struct RouteMatch {
    ApiRoute route;
    std::string parameter; // percent-decoded, for the routes with one
};

// Who may be answered: the request's Host headers must be exactly one, naming
// this server by a loopback name and its port ("127.0.0.1:<port>",
// "localhost:<port>" or "[::1]:<port>"), so that a web page reaching the port
// under a name of its own (DNS rebinding) is not served; and a request with an
// Origin header comes from a web page, which is never served. None when the
// request may go on, else the 403 answer.
std::optional<HttpAnswer> refuse_foreign_request(
    const std::vector<std::string>& hosts, bool has_origin, uint16_t port);

// Finds the route of `method` (HEAD counts as GET) and the raw request path (no
// query): a match, or the server's answer (404 unknown path, 405 other method,
// 400 a parameter that does not decode to UTF-8).
Result<RouteMatch, HttpAnswer> match_route(std::string_view method, std::string_view raw_path);


// How a request body is checked before a JSON route sees it: the parsed value,
// or the server's refusal (415, 413, 400).
Result<JsonDocument, HttpAnswer> read_json_body(std::string_view content_type, std::string_view body, bool too_long);

// ---- Image recognition ----------------------------------------------------

struct OcrRequest {
    std::string base64;
    Json options; // null when missing
    std::optional<std::string> image;
};

// Reads the body of POST /api/ocr (an object, or an array of up to three fields
// by position); the error is "<field path>: <what was wrong>" for the 422 answer.
Result<OcrRequest> read_ocr_request(const JsonDocument& document);
// The image bytes: `base64`, else `image`; a data-URL prefix and every Unicode
// white space are dropped; strict standard Base64 with canonical padding.
Result<std::string> decode_image_base64(const OcrRequest& request);
// Strict standard Base64: padding required and canonical, unused bits zero.
std::optional<std::string> decode_base64_strict(std::string_view text);
// One {box, end, score, text} item per line of `lines_with_text`.
Json umi_text_items(const std::vector<const Json*>& lines);
// The whole answer of POST /api/ocr.
Json handle_ocr(const ApiState& state, const OcrRequest& request);

// ---- Option documents -----------------------------------------------------

Json ocr_options_document();
Json doc_options_document();

// ---- Document routes ------------------------------------------------------

// The boundary of a "multipart/form-data" content type; none when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The upload body as received: at most `api_body_limit` bytes, and whether more came.
struct UploadBody {
    std::string_view bytes;
    bool too_long { false };
};

// Job name of an upload's file name: the text after its last "/" or "\",
// without control characters (NUL, line breaks) and with invalid UTF-8
// replaced; "upload" when the part has none.
std::string upload_job_name(const std::optional<std::string>& file_name);
// Mode from the upload options: books for "ocr.language" "books" or "paddle".
OcrMode upload_mode(const Json& options);

Json handle_doc_upload(const ApiState& state, std::string_view boundary, const UploadBody& body);
Json handle_doc_result(const ApiState& state, const Json& request);
Json handle_doc_clear(const ApiState& state, std::string_view id);

// ---- Export and download --------------------------------------------------

// The longest export stem in bytes. A file name may have 255 bytes; the longest
// extension (".jsonl") and the temporary name a writer puts around a file name
// while it writes (the engine's ".<name>.<process id>.tmp") must fit beside it.
inline constexpr size_t longest_export_stem = 255 - 6 - 24;

// The base of export file names: the job name's last path component ("/" and
// "\" both separate) without its final extension; "ocr" when there is none.
// A longer stem is cut to `longest_export_stem` bytes between two characters.
std::string export_stem(std::string_view job_name);
// Text renderings of a job's pages for the download route.
std::string render_page_blocks(const std::vector<PageResult>& pages);
std::string render_pages_csv(const std::vector<PageResult>& pages);
std::string render_pages_jsonl(const std::vector<PageResult>& pages);

// `link_origin` is "http://127.0.0.1:<port>" of the port the request came to:
// the answer's link is a whole address that a client can fetch as it is.
Json handle_doc_download(const ApiState& state, const Json& request, std::string_view link_origin);

// The process-wide download registry: key -> (file path, download name).
// Entries live as long as the process.
std::string register_download(std::string path, std::string name);
std::optional<std::pair<std::string, std::string>> find_download(std::string_view key);

// RFC 5987 encoding of a download name for `filename*`.
std::string encode_filename_star(std::string_view name);
HttpAnswer handle_download_file(std::string_view key);

} // namespace kelpa
