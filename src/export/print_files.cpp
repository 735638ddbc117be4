/*
 * Serves the print page with two independent calls: one reads the Tibetan font and answers it as
 * Base64, the other checks a finished HTML page and writes it to the chosen path.
 */
#include "export/export.h"

#include "base/base64.h"

#include <system_error>

namespace kelpa {

Result<std::string> pecha_font_base64(const fs::path& engine_dir, std::span<const fs::path> fallbacks)
{
    auto font = read_file(engine_dir / "fonts" / std::string(pecha_font_file_name));
    if (font.ok())
        return base64_encode(font.value());
    for (auto const& fallback : fallbacks) {
        auto copy = read_file(fallback);
        if (copy.ok())
            return base64_encode(copy.value());
    }
    return fail("无法读取藏文字体：" + font.error());
}

Result<std::string> save_print_html(std::string_view path, std::string_view html)
{
    // Size and path are checked before any folder is created, so a refused page leaves the disk
    // unchanged.
    if (html.size() > print_html_limit)
        return fail("打印文件超出大小限制");
    // Cut at the NUL, the path would name another file.
    if (has_nul(path))
        return fail("无法写入打印文件：路径含有空字符");
    auto parent = fs::path(std::string(path)).parent_path();
    // A bare file name has no parent, and asking to create an empty path would be reported as an
    // error.
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            return fail("无法创建目录：" + os_error_text(error));
    }
    auto written = replace_file(fs::path(std::string(path)), html);
    if (!written.ok())
        return fail("无法写入打印文件：" + written.error());
    return std::string(path);
}

} // namespace kelpa
