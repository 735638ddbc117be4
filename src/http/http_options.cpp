// The two option documents of the Umi-OCR interface. Only "data.format" (image
// route) and "ocr.language" (upload) are read by the routes; "tbpu.parser" is
// offered for the clients that ask for it and has no effect.

#include "http/http.h"

#include <initializer_list>
#include <utility>

namespace kelpa {

namespace {

Json option_spec(std::string_view title, std::string_view fallback,
    std::initializer_list<std::pair<std::string_view, std::string_view>> choices)
{
    Json list = Json::array();
    for (auto const& [value, label] : choices)
        list.push_back(Json::array({ std::string(value), std::string(label) }));
    Json option = Json::object();
    option["default"] = std::string(fallback);
    option["optionsList"] = std::move(list);
    option["title"] = std::string(title);
    option["type"] = "enum";
    return option;
}

Json language_option()
{
    return option_spec("语言/模型库", "tibetan", { { "tibetan", "藏文 / Tibetan" }, { "vl", "多语言 / 混排" } });
}

} // namespace

Json ocr_options_document()
{
    Json document = Json::object();
    document["ocr.language"] = language_option();
    document["data.format"] = option_spec("数据返回格式", "dict", { { "dict", "含有位置等信息的原始字典" }, { "text", "纯文本" } });
    document["tbpu.parser"] = option_spec("排版解析方案", "multi_para",
        {
            { "multi_para", "多栏-按自然段换行" },
            { "multi_line", "多栏-总是换行" },
            { "multi_none", "多栏-无换行" },
            { "single_para", "单栏-按自然段换行" },
            { "single_none", "单栏-无换行" },
            { "none", "不做处理" },
        });
    return document;
}

Json doc_options_document()
{
    Json document = Json::object();
    document["ocr.language"] = language_option();
    document["tbpu.parser"] = option_spec("排版解析方案", "multi_para",
        {
            { "multi_para", "多栏-按自然段换行" },
            { "multi_line", "多栏-总是换行" },
            { "none", "不做处理" },
        });
    return document;
}

} // namespace kelpa
