#pragma once

// Shared by the files of src/http; other folders include only http.h.

#include "http/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// The head of one part of a multipart/form-data body.
struct MultipartPart {
    std::optional<std::string> name;      // the form-field name
    std::optional<std::string> file_name; // the filename (or filename*) parameter
    std::string content_type;             // empty when the part has none
};

// Reads a multipart/form-data body as it arrives, in pieces of any size: the
// head of each part, then its data in pieces, then its end. What it keeps
// between pieces is bounded (a part's head, a delimiter's length), whatever
// the size of the parts.
class MultipartStream {
public:
    explicit MultipartStream(std::string_view boundary);

    // What the reader reports; an error ends the reading with that error.
    class Events {
    public:
        virtual ~Events() = default;
        virtual Result<void> part(MultipartPart head) = 0;
        virtual Result<void> data(std::string_view bytes) = 0;
        virtual Result<void> part_end() = 0;
    };

    struct Error {
        // True for the reader's own text (a malformed body), false for an error of `Events`.
        bool malformed;
        std::string text;
    };

    // Takes the next bytes of the body.
    Result<void, Error> feed(std::string_view bytes, Events& events);
    // The body has ended: an error when it ended before the closing delimiter.
    Result<void, Error> finish() const;
    // Inside the data of a part.
    bool in_data() const { return m_state == State::Data; }

private:
    enum class State { Preamble, AfterDelimiter, Head, Data, Finished };

    Result<void, Error> step(Events& events, bool& progressed);

    std::string m_delimiter;      // "--" + boundary
    std::string m_next_delimiter; // CRLF + "--" + boundary
    std::string m_pending;        // bytes not yet taken
    State m_state { State::Preamble };
    bool m_at_start { true };
    MultipartPart m_part;
};

// The text of a part, decoded by the charset of its content type (UTF-8 when
// there is none or it is unknown); a byte-order mark selects UTF-8 or UTF-16.
std::string decode_part_text(std::string_view bytes, std::string_view content_type);

// A parameter of a header value such as `form-data; name="file"` (names compare
// without case; quoted values are taken literally, backslashes included).
std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

// The body sink of POST /api/doc/upload: the multipart body read as it
// arrives, a "file" part written straight to a file of the uploads folder, a
// "json" part kept in memory (it is small), other parts skipped. A failure
// (a malformed body, the size limit, a file that cannot be written) is the
// route's JSON answer at once; the files it wrote are removed with it.
class UploadBody final : public BodySink, private MultipartStream::Events {
public:
    UploadBody(std::shared_ptr<const ApiState> state, std::string boundary);
    ~UploadBody() override;

    std::optional<HttpAnswer> write(std::string_view piece) override;
    std::optional<HttpAnswer> finish() override;

    // After the body: the stored upload file, its size, and what the request said.
    const std::optional<fs::path>& stored() const { return m_stored; }
    uint64_t stored_size() const { return m_stored_size; }
    const std::string& job_name() const { return m_job_name; }
    const Json& options() const { return m_options; }
    // Removes every file of the upload now. A refusal, and the job creation once
    // it has its own copy, call it before answering: the sink itself may live on
    // until the connection lets it go.
    void discard();

private:
    Result<void> part(MultipartPart head) override;
    Result<void> data(std::string_view bytes) override;
    Result<void> part_end() override;
    HttpAnswer failure(const MultipartStream::Error& error);
    void close_writing();

    enum class Part { None, File, Json, Other };

    std::shared_ptr<const ApiState> m_state;
    MultipartStream m_reader;
    uint64_t m_received { 0 };
    Part m_part { Part::None };
    int m_descriptor { -1 };
    fs::path m_writing;
    std::string m_writing_name;
    uint64_t m_writing_size { 0 };
    std::string m_json;
    std::string m_json_type;
    std::optional<fs::path> m_stored;
    uint64_t m_stored_size { 0 };
    std::string m_job_name;
    Json m_options = nullptr;
};

} // namespace kelpa
