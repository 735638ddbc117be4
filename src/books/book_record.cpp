/*
 * Turns books and their tables of contents into JSON and back, and defines which book ids are
 * accepted. Reading goes key by key through a RecordReader, and TRY leaves at the first missing or
 * wrong value, so a caller gets a whole record or an error text. Types and mode words are checked
 * here, but the id's form and a blank title are not; load_entry in the store checks those
 * afterwards. The stored table of contents and the one passed as a command argument share one
 * entry reader, so both follow the same rules.
 */
#include "books/books_internal.h"

#include "base/ids.h"

#include <array>
#include <fmt/format.h>

namespace kelpa {

namespace {

// The order matters, since read_mode works with the position: 0 is Tibetan, while "books" at 1 and
// "paddle" at 2 both become OcrMode::Books.
constexpr std::array<std::string_view, 3> book_mode_words { "tibetan", "books", "paddle" };

Result<OcrMode> read_mode(const RecordReader& reader)
{
    auto index = TRY(reader.required_enum("mode", book_mode_words));
    return index == 0 ? OcrMode::Tibetan : OcrMode::Books;
}

// The key is required and null is refused, but an empty array is a valid book without files. Order
// and duplicates are kept as stored.
Result<std::vector<std::string>> read_job_ids(const RecordReader& reader)
{
    auto const* value = reader.find("jobIds");
    if (!value)
        return fail(reader.missing("jobIds"));
    if (!value->is_array())
        return fail(reader.invalid("jobIds", "an array of strings"));
    std::vector<std::string> ids;
    ids.reserve(value->size());
    for (size_t i = 0; i < value->size(); ++i) {
        auto const& element = (*value)[i];
        // The index in the message counts from 0, so a wrong third element is reported as 2.
        if (!element.is_string())
            return fail(fmt::format("invalid value at {}/{}: expected a string", reader.pointer_of("jobIds"), i));
        ids.push_back(element.get<std::string>());
    }
    return ids;
}

// Checks types only: a blank title, level 0 or page number 0 is accepted, and whether the page
// exists in the book is not looked at.
Result<TocNode> read_toc_node(const RecordReader& reader)
{
    TRY_VOID(reader.check_object());
    TocNode node;
    node.title = TRY(reader.required_string("title"));
    node.level = TRY(reader.required_u32("level"));
    node.page_number = TRY(reader.required_u32("pageNumber"));
    return node;
}

// The caller must have made sure that `array` is an array; both callers do so first, each with its
// own message. One bad entry fails the whole list.
Result<std::vector<TocNode>> read_toc_nodes(const RecordReader& reader, const Json& array)
{
    std::vector<TocNode> nodes;
    nodes.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i)
        nodes.push_back(TRY(read_toc_node(reader.element(i, array[i]))));
    return nodes;
}

// A stored cover name is trusted only when it is one of the two names the
// program writes; anything else would let the record point at another file.
std::optional<std::string> known_cover_name(std::optional<std::string> name)
{
    if (name && (*name == cover_jpg_name || *name == cover_png_name))
        return name;
    return std::nullopt;
}

void write_toc_node(JsonWriter& w, const TocNode& node)
{
    w.begin_object();
    w.key("title").string(node.title);
    w.key("level").u64(node.level);
    w.key("pageNumber").u64(node.page_number);
    w.end_object();
}

} // namespace

void write_toc_list(JsonWriter& w, const std::vector<TocNode>& nodes)
{
    w.begin_array();
    for (auto const& node : nodes)
        write_toc_node(w, node);
    w.end_array();
}

std::string book_record_to_json(const BookRecord& r)
{
    JsonWriter w(JsonStyle::Pretty);
    w.begin_object();
    w.key("id").string(r.id);
    w.key("title").string(r.title);
    w.key("mode").string(to_word(r.mode));
    w.key("createdAt").string(r.created_at);
    w.key("updatedAt").string(r.updated_at);
    w.key("jobIds").begin_array();
    for (auto const& id : r.job_ids)
        w.string(id);
    w.end_array();
    w.key("version").u64(r.version);
    write_catalog_members(w, r);
    w.end_object();
    return w.take();
}

// The order of the reads decides which error is reported when several values are wrong.
Result<BookRecord> book_record_from_json(std::string_view bytes)
{
    auto document = TRY(parse_json_strict(bytes));
    RecordReader reader(document, document.value, "");
    TRY_VOID(reader.check_object());
    BookRecord r;
    r.id = TRY(reader.required_string("id"));
    r.title = TRY(reader.required_string("title"));
    r.mode = TRY(read_mode(reader));
    r.created_at = TRY(reader.required_string("createdAt"));
    r.updated_at = TRY(reader.required_string("updatedAt"));
    r.job_ids = TRY(read_job_ids(reader));
    // A record without a version keeps 0, which touch_book raises to 2 at the next change.
    if (reader.find("version"))
        r.version = TRY(reader.required_u32("version"));
    r.archived_at = TRY(reader.optional_string("archivedAt"));
    r.author = TRY(reader.optional_string("author"));
    r.publisher = TRY(reader.optional_string("publisher"));
    r.published_at = TRY(reader.optional_string("publishedAt"));
    r.language = TRY(reader.optional_string("language"));
    // An unknown cover name does not fail the record; the book loads without a cover, and the next
    // save leaves the name out.
    r.cover = known_cover_name(TRY(reader.optional_string("cover")));
    // A missing or null `toc` leaves the optional unset, which means the automatic table. An empty
    // array sets it to an empty list, which build_book_review still reports as "edited".
    if (auto const* toc = reader.find("toc"); toc && !toc->is_null()) {
        if (!toc->is_array())
            return fail(reader.invalid("toc", "an array of table-of-contents entries or null"));
        r.toc = TRY(read_toc_nodes(reader.child("toc", *toc), *toc));
    }
    return r;
}

// A full copy that shares nothing with the original. update_book relies on this: it changes the
// copy, and the book in the map stays as it was if the change or the save fails.
BookRecord clone_book_record(const BookRecord& record) { return record; }

Json toc_node_to_value(const TocNode& node)
{
    return Json { { "level", node.level }, { "pageNumber", node.page_number }, { "title", node.title } };
}

// Starts from an explicit array so that an empty list gives [] and not null.
Json toc_list_value(const std::vector<TocNode>& nodes)
{
    Json list = Json::array();
    for (auto const& node : nodes)
        list.push_back(toc_node_to_value(node));
    return list;
}

// Looser than is_book_record_id, and the first filter on folder names. "book_a1" passes; "book_"
// alone fails on its length, and "book_a1.deleting" fails at the dot, so folders set aside for
// deletion are not loaded as books.
bool is_book_id(std::string_view text)
{
    constexpr std::string_view prefix = "book_";
    if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : text.substr(prefix.size())) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum)
            return false;
    }
    return true;
}

// load_entry applies this stricter form to the id inside the record, so a folder that passed
// is_book_id can still be set aside here.
bool is_book_record_id(std::string_view text) { return is_record_id(text, "book_"); }

std::string new_book_id() { return new_record_id("book_"); }

Result<BookCatalogArgs> read_book_catalog_args(const Json& value)
{
    // The value is already parsed, so the reader gets an empty document beside it.
    JsonDocument document;
    RecordReader reader(document, value, "");
    TRY_VOID(reader.check_object());
    BookCatalogArgs args;
    args.id = TRY(reader.required_string("id"));
    args.author = TRY(reader.optional_string("author"));
    args.publisher = TRY(reader.optional_string("publisher"));
    args.published_at = TRY(reader.optional_string("publishedAt"));
    args.language = TRY(reader.optional_string("language"));
    return args;
}

// Success without a value (null) and failure are different answers, hence the optional inside the
// Result. An empty array is a third case: a list that is set but has no entries.
Result<std::optional<std::vector<TocNode>>> read_toc_argument(const Json& value)
{
    if (value.is_null())
        return std::optional<std::vector<TocNode>> {};
    if (!value.is_array())
        return fail(fmt::format("expected an array of table-of-contents entries or null, found {}", describe_type(value)));
    JsonDocument document;
    RecordReader reader(document, value, "");
    return std::optional<std::vector<TocNode>>(TRY(read_toc_nodes(reader, value)));
}

} // namespace kelpa
