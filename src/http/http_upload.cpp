// POST /api/doc/upload: a multipart body read as it arrives, its "file" part
// written straight to a file of the uploads folder, then a queued job made
// from that file.

#include "http/http_internal.h"

#include "base/ids.h"
#include "base/text.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelpa {

namespace {

// The most bytes of a "json" part: the limit of every JSON body of the API.
constexpr size_t json_part_limit = api_body_limit;
constexpr std::string_view limit_exceeded = "length limit exceeded";

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

Result<void> write_all(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

} // namespace

std::string upload_job_name(const std::optional<std::string>& file_name)
{
    if (!file_name)
        return "upload";
    // Control characters are dropped: a NUL would cut every path and export
    // name made from the job's name, and line breaks have no place in a name.
    std::string name;
    for (char c : to_valid_utf8(*file_name)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            name.push_back(c);
    }
    auto separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

OcrMode upload_mode(const Json& options)
{
    if (!options.is_object())
        return OcrMode::Tibetan;
    auto language = options.find("ocr.language");
    if (language == options.end() || !language->is_string())
        return OcrMode::Tibetan;
    auto const& word = language->get_ref<const std::string&>();
    return word == "books" || word == "paddle" ? OcrMode::Books : OcrMode::Tibetan;
}

UploadBody::UploadBody(std::shared_ptr<const ApiState> state, std::string boundary)
    : m_state(std::move(state))
    , m_reader(boundary)
{
}

UploadBody::~UploadBody()
{
    // Whatever was not handed to the job creation goes: a refused or broken
    // upload leaves nothing in the uploads folder.
    discard();
}

void UploadBody::discard()
{
    close_writing();
    if (!m_writing.empty())
        remove_quietly(std::exchange(m_writing, {}));
    if (m_stored)
        remove_quietly(*std::exchange(m_stored, std::nullopt));
}

void UploadBody::close_writing()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

HttpAnswer UploadBody::failure(const MultipartStream::Error& error)
{
    discard();
    if (!error.malformed)
        return json_answer(umi_failure(error.text));
    // The reader failed inside the data of a "file" part: that file could not be read.
    bool in_file = m_part == Part::File && m_reader.in_data();
    return json_answer(umi_failure((in_file ? "读取文件失败：" : "解析上传内容失败：") + error.text));
}

std::optional<HttpAnswer> UploadBody::write(std::string_view piece)
{
    m_received += piece.size();
    if (m_received > upload_body_limit)
        return failure(MultipartStream::Error { true, std::string(limit_exceeded) });
    auto fed = m_reader.feed(piece, *this);
    if (!fed.ok())
        return failure(fed.error());
    return std::nullopt;
}

std::optional<HttpAnswer> UploadBody::finish()
{
    auto finished = m_reader.finish();
    if (!finished.ok())
        return failure(finished.error());
    return std::nullopt;
}

Result<void> UploadBody::part(MultipartPart head)
{
    if (head.name == "file") {
        m_writing_name = upload_job_name(head.file_name);
        std::error_code ec;
        fs::create_directories(m_state->uploads_dir, ec);
        if (ec)
            return fail("无法创建上传目录：" + os_error_text(ec));
        m_writing = m_state->uploads_dir / new_record_id("upload-");
        m_writing_size = 0;
        m_descriptor = ::open(m_writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_descriptor < 0) {
            auto error = os_error_text(errno);
            m_writing.clear();
            return fail("保存文件失败：" + error);
        }
        m_part = Part::File;
    } else if (head.name == "json") {
        m_json.clear();
        m_json_type = head.content_type;
        m_part = Part::Json;
    } else {
        m_part = Part::Other;
    }
    return {};
}

Result<void> UploadBody::data(std::string_view bytes)
{
    switch (m_part) {
    case Part::File:
        m_writing_size += bytes.size();
        if (auto written = write_all(m_descriptor, bytes); !written.ok())
            return fail("保存文件失败：" + written.error());
        return {};
    case Part::Json:
        if (bytes.size() > json_part_limit - m_json.size())
            return fail("解析上传内容失败：" + std::string(limit_exceeded));
        m_json.append(bytes);
        return {};
    default:
        return {};
    }
}

Result<void> UploadBody::part_end()
{
    if (m_part == Part::File) {
        int descriptor = m_descriptor;
        m_descriptor = -1;
        if (::close(descriptor) != 0 && errno != EINTR)
            return fail("保存文件失败：" + os_error_text(errno));
        // A later "file" part replaces an earlier one, whose copy is not needed.
        if (m_stored)
            remove_quietly(*m_stored);
        m_stored = std::exchange(m_writing, {});
        m_stored_size = m_writing_size;
        m_job_name = std::move(m_writing_name);
    } else if (m_part == Part::Json) {
        auto text = decode_part_text(m_json, m_json_type);
        auto trimmed = trim_unicode(text);
        if (!trimmed.empty()) {
            auto parsed = parse_json_strict(trimmed);
            m_options = parsed.ok() ? std::move(parsed->value) : Json(nullptr);
        }
        std::string().swap(m_json);
    }
    m_part = Part::None;
    return {};
}

std::shared_ptr<UploadBody> new_upload_body(std::shared_ptr<const ApiState> state, std::string boundary)
{
    return std::make_shared<UploadBody>(std::move(state), std::move(boundary));
}

Json handle_doc_upload(const ApiState& state, UploadBody& body)
{
    if (!body.stored())
        return umi_failure("缺少 file 字段");
    // An empty document can never be recognised: refused now, by the name it was sent under.
    if (body.stored_size() == 0) {
        body.discard();
        return umi_failure("文件为空：" + body.job_name());
    }

    auto const& name = body.job_name();
    auto kind = ends_with_ignore_ascii_case(name, ".pdf") ? SourceKind::Pdf : SourceKind::Image;
    JobContext context {
        .owner = state.owner,
        .jobs = state.jobs,
        .engine = state.engine,
    };
    auto created = create_job(context, name, *body.stored(), kind, upload_mode(body.options()));
    body.discard();
    if (!created.ok())
        return umi_failure(created.error());
    return umi_success(created->id);
}

} // namespace kelpa
