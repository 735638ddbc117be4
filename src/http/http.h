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
// The server (http_server.h) is Boost.Beast on Boost.Asio: each request is
// decided from its head before any body byte is read (Host, Origin, route,
// method, declared size), document uploads stream to a file as they arrive,
// and every message has a deadline of its own. Handlers that wait on the
// engine or the disk run on the shared task pool.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "http/http_server.h"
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

// The largest JSON request body accepted.
inline constexpr size_t api_body_limit = 2'097'152;
// The largest document upload accepted: scanned documents of hundreds of pages.
inline constexpr uint64_t upload_body_limit = uint64_t { 1 } << 30;

// The API's server bound to 127.0.0.1 that serves once `serve` is called.
class HttpApi {
public:
    // Binds 127.0.0.1:`port` (0 lets the system choose). The error is the system's text.
    static Result<std::unique_ptr<HttpApi>> bind(
        std::shared_ptr<const ApiState> state, uint16_t port, ConnectionLimits limits = {});
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // The port actually bound.
    uint16_t port() const { return m_server->port(); }
    // Accepts and serves connections until `stop`; answers at once after a stop.
    void serve() { m_server->serve(); }
    // Ends `serve` (tests; the application never stops its server).
    void stop() { m_server->stop(); }
    // Connections open now (tests).
    size_t open_connections() const { return m_server->open_connections(); }
    size_t connection_cap() const { return m_server->connection_cap(); }

private:
    explicit HttpApi(std::unique_ptr<HttpServer> server);
    std::unique_ptr<HttpServer> m_server;
};

// Binds, logs INFO "Umi 兼容 HTTP API 已启动" with the port it was given, and
// serves for ever; answers only with an error of binding.
Result<void> start_http_api(std::shared_ptr<const ApiState> state, uint16_t port);
// The server's task: `start_http_api`, and on its error WARN "HTTP API 未启动"
// with `error` and `port`. Never retries a failed bind.
void run_http_api(std::shared_ptr<const ApiState> state, uint16_t port);
// What set-up calls: binds and logs as `run_http_api` does, then serves on a
// detached thread of its own; answers once the port is bound or refused.
void spawn_http_api(std::shared_ptr<const ApiState> state, uint16_t port);

// ---- Answers and routing --------------------------------------------------

// Compact JSON (keys sorted, floats with a fraction part), status 200.
HttpAnswer json_answer(const Json& value);
// {"code": 100, "data": data}
Json umi_success(Json data);
// {"code": 902, "data": message}
Json umi_failure(std::string_view message);

enum class ApiRoute { Ocr, OcrOptions, DocUpload, DocResult, DocDownload, DownloadFile, DocClear, DocOptions };

struct RouteMatch {
    ApiRoute route;
    std::string parameter; // percent-decoded, for the routes with one
};

// Finds the route of `method` (HEAD counts as GET) and the raw request path (no
// query): a match, or the server's answer (404 unknown path, 405 other method,
// 400 a parameter that does not decode to UTF-8).
Result<RouteMatch, HttpAnswer> match_route(std::string_view method, std::string_view raw_path);
// The methods a path takes ("POST", or "GET, HEAD"); empty for a path of no route.
std::string route_methods(std::string_view raw_path);
// Whether a route changes what is stored; such a route never runs for HEAD.
bool route_changes_state(ApiRoute route);

// What the API does with a request, from its head: the server's refusal
// (404, 405, 415, 413, 400, a CORS preflight's answer) or the request taken
// with the body sink and the handler of its route.
HeadDecision decide_api_request(const std::shared_ptr<const ApiState>& state, uint16_t port, const RequestHead& head);

// The refusal of a JSON route's Content-Type: none for JSON ("application/json"
// with or without parameters, or an application type with the "+json" suffix).
std::optional<HttpAnswer> refuse_json_content_type(std::string_view content_type);
// A JSON body read strictly, or the 400 refusal.
Result<JsonDocument, HttpAnswer> parse_json_body(std::string_view body);
// The 413 refusal of a JSON body over `api_body_limit`.
HttpAnswer json_body_too_long();

// ---- Image recognition ----------------------------------------------------

struct OcrRequest {
    std::string base64;
    Json options; // null when missing
    std::optional<std::string> image;
};

// Reads the body of POST /api/ocr (an object, or an array of up to three fields
// by position), taking its strings out of the document; the error is
// "<field path>: <what was wrong>" for the 422 answer.
Result<OcrRequest> read_ocr_request(JsonDocument&& document);
// The image bytes: `base64`, else `image`, taken out of the request and decoded
// in place; a data-URL prefix and every Unicode white space are dropped;
// strict standard Base64 with canonical padding.
Result<std::string> decode_image_base64(OcrRequest& request);
// Strict standard Base64: padding required and canonical, unused bits zero.
std::optional<std::string> decode_base64_strict(std::string_view text);
// The same, decoding `text` into itself; false (and `text` undefined) when it is not Base64.
bool decode_base64_in_place(std::string& text);
// One {box, end, score, text} item per line of `lines_with_text`.
Json umi_text_items(const std::vector<const Json*>& lines);
// The whole answer of POST /api/ocr. The request's image is taken out of it;
// its temporary file is gone when this answers.
Json handle_ocr(const ApiState& state, OcrRequest&& request);

// ---- Option documents -----------------------------------------------------

Json ocr_options_document();
Json doc_options_document();

// ---- Document routes ------------------------------------------------------

// The boundary of a "multipart/form-data" content type; none when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Job name of an upload's file name: the text after its last "/" or "\",
// without control characters (NUL, line breaks) and with invalid UTF-8
// replaced; "upload" when the part has none.
std::string upload_job_name(const std::optional<std::string>& file_name);
// Mode from the upload options: books for "ocr.language" "books" or "paddle".
OcrMode upload_mode(const Json& options);

class UploadBody;
// A body sink that reads a multipart upload as it arrives, the "file" part
// straight into a file of the uploads folder.
std::shared_ptr<UploadBody> new_upload_body(std::shared_ptr<const ApiState> state, std::string boundary);
Json handle_doc_upload(const ApiState& state, UploadBody& body);
Json handle_doc_result(const ApiState& state, const Json& request);
Json handle_doc_clear(const ApiState& state, std::string_view id);

// ---- Export and download --------------------------------------------------

// The longest export stem in bytes. A file name may have 255 bytes; the longest
// ending (".one-layer.pdf") and the temporary name a writer puts around a file name
// while it writes (the engine's ".<name>.<process id>.tmp") must fit beside it.
inline constexpr size_t longest_export_stem = 255 - 14 - 24;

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
