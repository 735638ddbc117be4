// The download registry and GET /api/doc/download/{key}: the file behind a key
// made by the document export, as an attachment sent from the open file.

#include "http/http.h"

#include "base/ids.h"

#include <map>
#include <mutex>

namespace kelpa {

namespace {

struct DownloadRegistry {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> entries;
};

DownloadRegistry& download_registry()
{
    static DownloadRegistry registry;
    return registry;
}

} // namespace

std::string register_download(std::string path, std::string name)
{
    // The 32 hexadecimal digits of a random version-4 UUID; the keys are the
    // only thing between a local client and the files, so they are not guessable.
    auto key = new_record_id("");
    auto& registry = download_registry();
    std::lock_guard lock(registry.mutex);
    registry.entries.insert_or_assign(key, std::pair { std::move(path), std::move(name) });
    return key;
}

std::optional<std::pair<std::string, std::string>> find_download(std::string_view key)
{
    auto& registry = download_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(key);
    if (found == registry.entries.end())
        return std::nullopt;
    return found->second;
}

std::string encode_filename_star(std::string_view name)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    return out;
}

HttpAnswer handle_download_file(std::string_view key)
{
    // Only registered keys lead to a file: the key is never turned into a path.
    auto entry = find_download(key);
    if (!entry)
        return plain_answer(404, "下载链接不存在或已过期");
    // Sent from the open file as the client takes it: a large archive is never whole in memory.
    auto file = AnswerFile::open(entry->first);
    if (!file.ok())
        return plain_answer(404, "文件读取失败：" + file.error());
    HttpAnswer answer;
    answer.content_type = "application/octet-stream";
    // Ranges are never served: the answer is always the whole file.
    answer.headers = {
        { "Content-Disposition", "attachment; filename*=UTF-8''" + encode_filename_star(entry->second) },
        { "Accept-Ranges", "none" },
    };
    answer.file = std::move(file).value();
    return answer;
}

} // namespace kelpa
