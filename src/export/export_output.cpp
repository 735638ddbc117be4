#include "export/export.h"

#include <sys/stat.h>

#include <system_error>

namespace kelpa {

void write_export_file(JsonWriter& writer, const ExportFile& file)
{
    writer.begin_object();
    writer.key("path").string(file.path);
    writer.key("filename").string(file.filename);
    writer.key("bytes").u64(file.bytes);
    writer.end_object();
}

std::string export_file_to_json(const ExportFile& file)
{
    JsonWriter writer(JsonStyle::Compact);
    write_export_file(writer, file);
    return writer.take();
}

std::string export_file_name(std::string_view path, std::string_view stem, std::string_view extension)
{
    // The last component as a path reader sees it: "." components and trailing
    // separators do not count ("a/b/" and "a/b/." name b), while a path that ends
    // in "..", a root alone, "." alone and the empty path have no name.
    fs::path last;
    bool leading = true;
    for (auto const& part : fs::path(std::string(path))) {
        auto const& text = part.native();
        bool current = text == ".";
        if (text.empty() || (current && !leading)) {
            leading = false;
            continue;
        }
        leading = false;
        last = part;
    }
    auto const& text = last.native();
    if (text.empty() || text == "." || text == ".." || text == "/")
        return std::string(stem) + "." + std::string(extension);
    return path_text(last);
}

Result<void> create_export_folder(std::string_view path)
{
    if (has_nul(path))
        return fail("无法写入文件：路径含有空字符");
    auto parent = fs::path(std::string(path)).parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return fail("无法创建导出目录：" + os_error_text(error));
    return {};
}

Result<void> write_export_bytes(std::string_view path, std::string_view bytes)
{
    auto written = replace_file(fs::path(std::string(path)), bytes);
    if (!written.ok())
        return fail("无法写入文件：" + written.error());
    return {};
}

uint64_t exported_file_size(std::string_view path)
{
    struct stat status {};
    if (::stat(std::string(path).c_str(), &status) != 0)
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

} // namespace kelpa
